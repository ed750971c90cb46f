#include "trelk/node/zmq/queue_rules.hpp"

#include "trelk/node/zmq/transport_limits.hpp"

#include <algorithm>
#include <cstring>

namespace trelk {

using namespace std::chrono_literals;

QueueRules::Limits QueueRules::current() {
    return Limits{TransportLimits::maxQueuedBytes(),
                  TransportLimits::smallMessage,
                  TransportLimits::messageOverhead,
                  TransportLimits::subscriberEntryOverhead,
                  std::chrono::milliseconds(TransportLimits::quietSubscriberMs),
                  std::chrono::milliseconds(TransportLimits::quietResumedSubscriberMs)};
}

void QueueRules::join(SubscriberQueue& queue) {
    if (queue.member) return;
    queue.member = true;
    queue.slot = members_.size();
    members_.push_back(&queue);
}

void QueueRules::leave(SubscriberQueue& q) {
    const Flush flush(*this);
    if (q.member) {
        members_[q.slot] = members_.back();
        members_[q.slot]->slot = q.slot;
        members_.pop_back();
        q.member = false;
    }
    entriesChanged(-std::ptrdiff_t(q.entries.size() * limits_.entryOverhead));
    for (SharedOutgoing& m : q.entries) {
        letGo(*m);
        io_.release(std::move(m));
    }
    q.entries.clear();
    q.held = 0;
    q.offset = 0;
    q.large = 0;
}

QueueRules::Clock::duration QueueRules::quietTime(const SubscriberQueue& q, Clock::duration least) const {
    return std::clamp<Clock::duration>(2 * q.longestGap, least, std::max(least, limits_.quietResumedMost));
}

void QueueRules::enqueue(SubscriberQueue& q, const SharedOutgoing& m, Clock::time_point now) {
    if (q.empty()) q.takenAt = now;
    q.entries.push_back(m);
    ++m->queues;
    q.held += cost(*m);
    if (large(*m)) {
        ++q.large;
        ++q.largeGiven;
    }
    entriesChanged(std::ptrdiff_t(limits_.entryOverhead));
    io_.queued(q);
}

void QueueRules::written(SubscriberQueue& q, std::size_t bytes, Clock::time_point now) {
    taken(q, now);
    // A handshake's writes, made without the endpoint's lock, touch no count the rules share.
    if (q.empty()) return;
    const Flush flush(*this);
    while (bytes > 0 && !q.empty()) {
        const std::size_t rest = q.entries.front()->size() - q.offset;
        if (bytes < rest) {
            q.offset += bytes;
            break;
        }
        bytes -= rest;
        q.offset = 0;
        q.held -= cost(*q.entries.front());
        q.large -= large(*q.entries.front()) ? 1 : 0;
        letGo(*q.entries.front());
        entriesChanged(-std::ptrdiff_t(limits_.entryOverhead));
        io_.release(std::move(q.entries.front()));
        q.entries.pop_front();
    }
}

void QueueRules::taken(SubscriberQueue& q, Clock::time_point now) {
    if (!q.empty()) q.longestGap = std::max(q.longestGap, now - q.takenAt);
    q.takenAt = now;
}

bool QueueRules::fits(const SubscriberQueue& q, const Outgoing& m, std::size_t held, std::size_t subscribers,
                      bool* pastShare) const {
    const bool past = held > limits_.bound / 2 && !q.empty() && waiting(q) + cost(m) > share(subscribers);
    if (pastShare != nullptr) *pastShare = past;
    return !past && held <= limits_.mostFor(m.size());
}

// One within its share needs room; a reader past its share, or a silent one, needs what quiet
// ones hold beyond what others hold too, a quarter of the bound at least, or room in its
// share, and them quiet for twice as long: readers of one stream behind a fast relay differ
// by less, and over tcp one of small messages is seen to take bytes only in its system's
// window updates, the first of them up to 5 s after it fell behind. They are not cut for one
// another.
void QueueRules::offer(const SharedOutgoing& message, const std::vector<SubscriberQueue*>& recipients,
                       Clock::time_point now) {
    const Flush flush(*this);
    const std::size_t most = limits_.mostFor(message->size());
    OfferNotice notice;
    bool looked = false;
    // With nothing else held it would still not fit: no cut nor room made lets it in.
    const bool tooLarge = this->tooLarge(*message);
    for (SubscriberQueue* q : recipients) {
        if (tooLarge) {
            if (q->member) dropFor(*q, *message, notice, Drop::tooLarge, now);
            continue;
        }
        for (;;) {
            if (!q->member) break;  // cut meanwhile
            const std::size_t held = heldNow() + limits_.entryOverhead;
            bool pastShare = false;
            if (fits(*q, *message, held, members_.size(), &pastShare)) {
                enqueue(*q, message, now);
                break;
            }
            const std::size_t worth = pastShare ? limits_.bound / 4 : limits_.bound / 16;
            const Clock::duration least = limits_.quiet * (pastShare ? 2 : 1);
            roomNeededAt_ = now;
            roomWorth_ = worth;
            roomQuiet_ = least;
            // One look an offer, and again where what the silent ones it found give back would
            // now leave room: other recipients' large ones made room for them meanwhile.
            if (!looked || silentLeaveRoom()) {
                // One quiet itself would be cut, not given room: the look is for the next that
                // needs room (the tick cuts for bytes alone).
                if (!q->empty() && now - q->takenAt >= quietTime(*q, least)) io_.look(*q, now);
                const bool itself = !q->empty() && now - q->takenAt >= quietTime(*q, least);
                if (!itself && (looked = true, cutQuiet(now, worth, least, q, message.get()))) continue;
            }
            if (pastShare && held <= most && makeRoom(*q, *message, share(members_.size()), now)) continue;
            dropFor(*q, *message, notice, pastShare ? Drop::pastShare : Drop::noRoom, now);
            break;
        }
    }
}

void QueueRules::tick(Clock::time_point now) {
    const Flush flush(*this);
    if (roomNeededAt_ && now - *roomNeededAt_ < limits_.quiet) cutQuiet(now, roomWorth_, roomQuiet_, nullptr, nullptr);
}

// The quiet ones holding the most come first, so that readers of small messages, whose
// library takes bytes off their connection seldom, are spared while others give back room.
// A message is given back with the last queue that holds it, its entries with it: readers of
// one stream, some seen to take bytes and some not yet, hold the same small messages, and are
// not cut for one another. Silent subscribers beside slow readers hold what the readers hold
// too, so that cutting them frees little, but each keeps every share small: for those past
// their share that were never seen to take bytes after a gap of half their quiet time, what
// their leaving adds to the others' shares counts too where they are half the subscribers or
// more (half the bound over the subscribers for each), and so does the room it gives
// `forQueue` in its own.
bool QueueRules::cutQuiet(Clock::time_point now, std::size_t worth, Clock::duration least,
                          const SubscriberQueue* forQueue, const Outgoing* m) {
    // A look that walked the quiet ones' queues and cut nobody waits as long as the walk is
    // worth (walkCostPerEntry), unless what the silent ones it found give back would now
    // leave room: however much they hold, the looks take a small part of the thread's time.
    if (now < walkAgainAt_ && !(silentGive_ > 0 && silentLeaveRoom())) return false;
    // An offer's look that cut nobody waits 10 ms for the next, unless what the silent ones it
    // found give back would now leave room (readers took bytes meanwhile); a tick's, every
    // tenth of a second, holds up none.
    if (m != nullptr) {
        if (now - lastCutLook_ < 10ms && !silentLeaveRoom()) return false;
        lastCutLook_ = now;
    }
    std::size_t walked = members_.size();
    const auto cutNone = [&] {
        walkAgainAt_ = now + walked * walkCostPerEntry;
        return false;
    };
    silentGive_ = 0;
    silentMark_ = 0;
    std::vector<SubscriberQueue*> quiet;
    for (SubscriberQueue* q : members_) {
        if (q->empty() || now - q->takenAt < quietTime(*q, least)) continue;
        io_.look(*q, now);
        if (!q->empty() && now - q->takenAt >= quietTime(*q, least)) quiet.push_back(q);
    }
    if (quiet.empty()) return cutNone();
    std::sort(quiet.begin(), quiet.end(), [](const SubscriberQueue* a, const SubscriberQueue* b) { return a->held > b->held; });
    const std::size_t held = heldNow() + limits_.entryOverhead, subscribers = members_.size();
    // How many of the first of `from` give back enough; none where all of them do not.
    // `shares`: counting what the leaving of those past their share adds to the others'
    // shares, and the room the recipient finds in its own.
    const std::size_t fair = share(subscribers);
    std::size_t freed = 0;  // by the last of `enough`, all of `from` where none are enough
    std::vector<std::size_t> freedBy;  // by each first few of the quiet ones, as the first walk found
    const auto enough = [&](const std::vector<SubscriberQueue*>& from, bool shares) -> std::size_t {
        // Where the silent ones are all the quiet ones, in the same order, what each first few
        // give back is known, and their entries keep the first walk's marks.
        const bool known = shares && from.size() == freedBy.size();
        const std::uint64_t mark = known ? lookMark_ : ++lookMark_;
        std::size_t past = 0;
        freed = 0;
        bool forCut = false;
        for (std::size_t count = 0; count < from.size();) {
            const SubscriberQueue& q = *from[count++];
            forCut = forCut || &q == forQueue;
            past += q.held > fair ? 1 : 0;
            if (known) {
                freed = freedBy[count - 1];
            } else {
                walked += q.entries.size();
                entriesWalked_ += q.entries.size();
                for (const SharedOutgoing& e : q.entries) {
                    if (e->lookMark != mark) {
                        e->lookMark = mark;
                        e->lookCount = 0;
                    }
                    if (++e->lookCount == e->queues)
                        freed += e->bodyBytes + limits_.messageOverhead + e->queues * limits_.entryOverhead;
                }
                if (!shares) freedBy.push_back(freed);
            }
            if (freed >= worth) return count;
            if (!shares) continue;
            // Their leaving widens the shares only where they are many: one of a few
            // subscribers that stopped a moment frees only what it holds.
            if (2 * past >= subscribers && freed + limits_.bound / 2 * past / subscribers >= worth) return count;
            if (forQueue != nullptr && m != nullptr && !forCut &&
                fits(*forQueue, *m, held - std::min(held, freed), subscribers - count, nullptr))
                return count;
        }
        return 0;
    };
    std::size_t count = enough(quiet, false);
    if (count == 0) {
        std::vector<SubscriberQueue*> silent;
        for (SubscriberQueue* q : quiet)
            if (2 * q->longestGap < least) silent.push_back(q);
        count = enough(silent, true);
        if (count == 0) {
            silentGive_ = freed;
            silentMark_ = lookMark_;
        }
        // Those past their share, the first of them, go together.
        if (count > 0)
            while (count < silent.size() && silent[count]->held > fair) ++count;
        quiet = std::move(silent);
    }
    if (count == 0) return cutNone();
    walkAgainAt_ = Clock::time_point{};
    if (m != nullptr) lastCutLook_ = Clock::time_point{};
    Clock::duration shortest = Clock::duration::max();
    for (std::size_t i = 0; i < count; ++i) shortest = std::min(shortest, now - quiet[i]->takenAt);
    cut_ += count;
    io_.cutQuiet(count, shortest);
    for (std::size_t i = 0; i < count; ++i) io_.cut(*quiet[i]);
    return true;
}

bool QueueRules::silentLeaveRoom() const {
    const std::size_t held = heldNow() + limits_.entryOverhead;
    return held - std::min(held, silentGive_) <= limits_.bound / 2;
}

// A message the silent ones of the last look held beside others that is theirs alone now is
// what cutting them gives back too.
void QueueRules::letGo(const Outgoing& m) {
    --m.queues;
    if (silentMark_ != 0 && m.lookMark == silentMark_ && m.queues > 0 && m.lookCount == m.queues)
        silentGive_ += m.bodyBytes + limits_.messageOverhead + m.queues * limits_.entryOverhead;
}

void QueueRules::removeAt(SubscriberQueue& q, std::size_t index) {
    SharedOutgoing& m = q.entries[index];
    q.held -= cost(*m);
    q.large -= large(*m) ? 1 : 0;
    letGo(*m);
    io_.release(std::move(m));
    q.entries.erase(q.entries.begin() + std::ptrdiff_t(index));
    entriesChanged(-std::ptrdiff_t(limits_.entryOverhead));
}

// A share shrinks as subscribers come: a reader flooded with large messages may hold one
// behind the message under way that fitted a larger share, and would lose its small ones
// (its calls' answers, its content updates) until it took that. Those large ones are
// dropped for it instead, the newest first, unless their loss would need a notice other
// than one that stands in for them alone, which then takes their place.
// A flood of small messages past a share visits no queue's small ones: the walk ends at the
// last large one, and where all of them could not make room, the queue is not walked again
// for as long as they still could not (what they give back is known at most), until it is
// given another or its first place looked at comes nearer its front (what lies behind it
// only leaves or moves forward).
bool QueueRules::makeRoom(SubscriberQueue& q, const Outgoing& m, std::size_t share, Clock::time_point now) {
    if (m.size() > limits_.smallMessage || q.large == 0 || q.entries.size() < std::max<std::size_t>(2, q.inFlight + 1))
        return false;
    const std::size_t first = std::max<std::size_t>(1, q.inFlight);
    if (q.roomLookedAt == q.largeGiven && first >= q.roomLookedFrom && q.roomMost + share < waiting(q) + cost(m))
        return false;
    std::size_t behind = q.large;  // the large ones from `first` on
    for (std::size_t i = 0; i < first; ++i) behind -= large(*q.entries[i]) ? 1 : 0;
    std::size_t need = waiting(q) + cost(m);
    std::size_t freed = 0;
    std::vector<std::size_t> taken;  // newest first
    std::vector<SharedOutgoing> told;  // the notices of those that have one
    for (std::size_t i = q.entries.size(); behind > 0 && i-- > first && freed + share < need;) {
        const Outgoing& e = *q.entries[i];
        if (!large(e)) continue;
        --behind;
        if (std::optional<SharedOutgoing> notice = io_.notice(e, Drop::pastShare)) {
            if (!(*notice)->standsIn) continue;
            need += cost(**notice);
            told.push_back(std::move(*notice));
        }
        taken.push_back(i);
        freed += cost(e);
    }
    if (taken.empty() || freed + share < need) {
        // All of them were looked at: what they give back beside their notices.
        q.roomLookedAt = q.largeGiven;
        q.roomLookedFrom = first;
        q.roomMost = freed - (need - waiting(q) - cost(m));
        return false;
    }
    for (const std::size_t i : taken) removeAt(q, i);
    dropped_ += taken.size();
    io_.dropped(true);
    for (const SharedOutgoing& notice : told) {
        if (heldNow() + limits_.entryOverhead > limits_.mostFor(notice->size())) {
            ++cut_;
            io_.cutForNotice();
            io_.cut(q);
            break;
        }
        enqueue(q, notice, now);
    }
    for (SharedOutgoing& notice : told) io_.release(std::move(notice));
    return true;
}

// The notice goes in the message's place unless the same notice waits among the last few
// queued, behind every message; one that finds no room within the bound cuts the subscriber
// instead, which tells a velto client as much. A message too large for the bound, which no
// queue holds, leaves with the publish: the notice's room is counted without it.
void QueueRules::dropFor(SubscriberQueue& q, const Outgoing& m, OfferNotice& notice, Drop why, Clock::time_point now) {
    ++dropped_;
    if (why == Drop::tooLarge)
        io_.droppedTooLarge(m.bodyBytes);
    else
        io_.dropped(why == Drop::pastShare);
    if (notice.why != why) {
        notice.made = io_.notice(m, why);
        notice.why = why;
    }
    if (!notice.made) return;
    const SharedOutgoing& made = *notice.made;
    // Among the last few: failed calls' answers, each of its own, are not walked at every drop.
    std::size_t looked = 0;
    for (auto it = q.entries.rbegin(); it != q.entries.rend() && (*it)->notice && looked++ < 8; ++it) {
        const Outgoing& last = **it;
        if (last.topic == made->topic && last.head == made->head && last.bodyBytes == made->bodyBytes &&
            (last.body.size() == 0 || std::memcmp(last.body.data(), made->body.data(), last.body.size()) == 0))
            return;
    }
    const std::size_t leaving = why == Drop::tooLarge ? m.bodyBytes + limits_.messageOverhead : 0;
    const std::size_t held = heldNow();
    if (held - std::min(held, leaving) + limits_.entryOverhead <= limits_.mostFor(made->size())) {
        enqueue(q, made, now);
        return;
    }
    ++cut_;
    io_.cutForNotice();
    io_.cut(q);
}

}  // namespace trelk
