// What a hub's publisher holds for its subscribers, and for whom it drops or whom it cuts:
// the bound, the shares, the drops and the cuts, with no sockets and the clock passed in.
// The endpoint (publisher.cpp) asks; the rules answer through its Io.
#pragma once

#include "trelk/node/zmq/ring.hpp"

#include <zmq.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trelk {

using PublisherClock = std::chrono::steady_clock;

// A message as its subscribers are sent it: the frames before the last with every frame's
// flags and size, then the last frame, not copied.
struct Outgoing {
    std::string head;
    zmq::message_t body;
    std::unique_ptr<zmq::message_t> rest;  // where the body came in two parts, its bytes behind body's
    std::string topic;
    std::size_t bodyBytes = 0;  // body's and rest's size, or what they stand for where there are none
    bool notice = false;
    // A notice that tells of the loss of its message alone (a failed call's answer): that
    // message may make room for small ones, the notice taking its place.
    bool standsIn = false;
    // Under the publisher's lock: the queues that hold it, and what a look at the quiet
    // subscribers counted of them.
    mutable std::size_t queues = 0;
    mutable std::uint64_t lookMark = 0;
    mutable std::size_t lookCount = 0;
    std::size_t size() const { return head.size() + bodyBytes; }
};
using SharedOutgoing = std::shared_ptr<const Outgoing>;

// A subscriber's queue as the rules see it. Its entries leave from the front as they are
// written (QueueRules::written) and from behind the front where the rules make room.
struct SubscriberQueue {
    Ring<SharedOutgoing> entries;
    std::size_t offset = 0;  // of the first entry, written
    std::size_t held = 0;    // what its entries cost
    PublisherClock::time_point takenAt{};  // when it last took bytes, or its queue last filled from empty
    // The longest it took nothing, its queue holding something, before it took bytes.
    PublisherClock::duration longestGap{};
    std::size_t inFlight = 0;  // entries at its front being written with the lock released
    bool member = false;  // counted among the subscribers
    std::size_t slot = 0;  // its place among them
    // Its entries that a small message may take the place of (QueueRules::makeRoom): larger
    // than a small one, not notices. How many of them it was given in all; and, where
    // makeRoom last looked at all of them and they could not make room, that count, the
    // first place it looked at and what dropping them all would have given back.
    std::size_t large = 0;
    std::uint64_t largeGiven = 0, roomLookedAt = ~std::uint64_t(0);
    std::size_t roomLookedFrom = 0, roomMost = 0;
    bool empty() const { return entries.empty(); }
};

class QueueRules {
public:
    using Clock = PublisherClock;

    struct Limits {
        std::size_t bound;                // B: bodies once, each with messageOverhead, and every entry
        std::size_t smallMessage;         // may take the quarter above B
        std::size_t messageOverhead;      // a body's bookkeeping
        std::size_t entryOverhead;        // an entry of a queue
        Clock::duration quiet;            // a subscriber that took nothing this long is quiet
        Clock::duration quietResumedMost; // the longest quiet time one seen to resume gets
        // The bytes that may be held when a message of `size` bytes joins them.
        std::size_t mostFor(std::size_t size) const { return size <= smallMessage ? bound + bound / 4 : bound; }
    };
    // The project's limits (TransportLimits) as they are now.
    static Limits current();

    // Why a message is dropped for a subscriber: past its share, no room in the bound, or
    // too large for the bound on its own.
    enum class Drop { pastShare, noRoom, tooLarge };

    // What the rules ask of the endpoint.
    class Io {
    public:
        virtual ~Io() = default;
        // What the bound counts now: the bodies held (here and elsewhere in the process)
        // and the entries (entriesChanged, told once a call of the rules, as it returns).
        virtual std::size_t held() const = 0;
        virtual void entriesChanged(std::ptrdiff_t bytes) = 0;
        // A message joined the queue: it is to be written when its connection can take it.
        virtual void queued(SubscriberQueue& queue) = 0;
        // Brings takenAt up to date with what its connection shows it took.
        virtual void look(SubscriberQueue& queue, Clock::time_point now) = 0;
        // Closes it: its queue is given back through leave.
        virtual void cut(SubscriberQueue& queue) = 0;
        // The notice of a message dropped for `why` (sent in its place), if it has one.
        virtual std::optional<SharedOutgoing> notice(const Outgoing& message, Drop why) = 0;
        // A reference let go: the body it may be the last of is freed later.
        virtual void release(SharedOutgoing message) = 0;
        // A message was dropped for a subscriber past its share, or for want of room in the bound.
        virtual void dropped(bool /*pastShare*/) {}
        // A message of `size` bytes that the bound cannot hold by itself was dropped for a
        // subscriber; told as one for want of room unless the endpoint says more.
        virtual void droppedTooLarge(std::size_t /*size*/) { dropped(false); }
        virtual void cutQuiet(std::size_t /*count*/, Clock::duration /*quiet*/) {}
        virtual void cutForNotice() {}
    };

    QueueRules(Io& io, Limits limits) : io_(io), limits_(limits) {}

    // A subscriber whose handshake is done joins the shares; one closed leaves them, and what
    // its queue held is let go.
    void join(SubscriberQueue& queue);
    void leave(SubscriberQueue& queue);

    // Below half the bound a message goes to every recipient. Above, one that would take
    // what waits in a recipient's queue past its share (half the bound over the subscribers)
    // is dropped for it alone, unless its queue is empty; where a message would be dropped,
    // the quiet subscribers are cut first when that gives back enough (cutQuiet), and a
    // small one past its share takes the place of large ones waiting (makeRoom). One that
    // the bound cannot hold by itself is dropped for every recipient, and no one is cut for it.
    void offer(const SharedOutgoing& message, const std::vector<SubscriberQueue*>& recipients, Clock::time_point now);
    // Its connection took `bytes` of its queue (written to the system).
    void written(SubscriberQueue& queue, std::size_t bytes, Clock::time_point now);
    // It was seen to take bytes (its connection holds less unread than at the last look).
    void taken(SubscriberQueue& queue, Clock::time_point now);
    // Room stays needed for a while after a message did not fit: those quiet meanwhile are
    // cut too. Called now and then, published or not.
    void tick(Clock::time_point now);

    std::uint64_t droppedCount() const { return dropped_; }
    std::uint64_t cutCount() const { return cut_; }
    std::size_t members() const { return members_.size(); }
    // The entries of quiet subscribers' queues that looks walked, in all.
    std::uint64_t entriesWalked() const { return entriesWalked_; }
    const Limits& limits() const { return limits_; }
    // What the entries changed by within the call under way, told to the endpoint as it
    // returns: none between calls.
    std::ptrdiff_t entriesUntold() const { return entriesPending_; }

    // Whether a small message may take its place in a queue past its share.
    bool large(const Outgoing& m) const { return m.size() > limits_.smallMessage && !m.notice; }
    std::size_t cost(const Outgoing& m) const {
        return m.size() + limits_.messageOverhead + limits_.entryOverhead;
    }
    // Whether `m` is more than the bound holds with nothing else held: no queue takes it.
    bool tooLarge(const Outgoing& m) const {
        return m.bodyBytes + limits_.messageOverhead + limits_.entryOverhead > limits_.mostFor(m.size());
    }
    // What its queue holds behind the message it is being written: what a share counts.
    std::size_t waiting(const SubscriberQueue& q) const { return q.empty() ? 0 : q.held - cost(*q.entries.front()); }
    // Half the bound over the subscribers.
    std::size_t share(std::size_t subscribers) const {
        return limits_.bound / 2 / std::max<std::size_t>(subscribers, 1);
    }
    // How long it takes nothing before it is quiet: `least`, or twice the longest gap it was
    // seen to take bytes after, up to quietResumedMost.
    Clock::duration quietTime(const SubscriberQueue& q, Clock::duration least) const;

private:
    // The entries' bytes changed within a call, told to the endpoint once as it returns:
    // an offer to many recipients, or a write of many messages, changes them for each.
    class Flush {
    public:
        explicit Flush(QueueRules& rules) : rules_(rules) {}
        ~Flush() {
            if (rules_.entriesPending_ != 0) rules_.io_.entriesChanged(std::exchange(rules_.entriesPending_, 0));
        }
        Flush(const Flush&) = delete;
        Flush& operator=(const Flush&) = delete;

    private:
        QueueRules& rules_;
    };
    void entriesChanged(std::ptrdiff_t bytes) { entriesPending_ += bytes; }
    // What the bound counts, with the entries not told yet.
    std::size_t heldNow() const {
        const std::size_t told = io_.held();
        return entriesPending_ >= 0 ? told + std::size_t(entriesPending_)
                                    : told - std::min(told, std::size_t(-entriesPending_));
    }
    void enqueue(SubscriberQueue& q, const SharedOutgoing& m, Clock::time_point now);
    // Whether `m` would fit in `q` were `held` held and `subscribers` sharing.
    bool fits(const SubscriberQueue& q, const Outgoing& m, std::size_t held, std::size_t subscribers, bool* pastShare) const;
    // Cuts the subscribers quiet for their quiet time (at least `least`) that hold the most,
    // all at once, when they give back `worth` bytes; or those of them past their share never
    // seen to take bytes after a gap of half their quiet time, when what they free and what
    // their leaving adds to the others' shares come to `worth`, or give `forQueue` room for
    // `m`. True when it cut.
    bool cutQuiet(Clock::time_point now, std::size_t worth, Clock::duration least, const SubscriberQueue* forQueue,
                  const Outgoing* m);
    bool makeRoom(SubscriberQueue& q, const Outgoing& m, std::size_t share, Clock::time_point now);
    // The notice of an offer's message, made once for each reason it is dropped for.
    struct OfferNotice {
        std::optional<SharedOutgoing> made;
        std::optional<Drop> why;  // none: not made yet
    };
    void dropFor(SubscriberQueue& q, const Outgoing& m, OfferNotice& notice, Drop why, Clock::time_point now);
    void removeAt(SubscriberQueue& q, std::size_t index);
    // A queue lets go of its entry of `m`.
    void letGo(const Outgoing& m);
    // Whether cutting the silent ones the last look found would leave room in half the bound.
    bool silentLeaveRoom() const;

    Io& io_;
    Limits limits_;
    std::ptrdiff_t entriesPending_ = 0;
    std::vector<SubscriberQueue*> members_;
    std::uint64_t dropped_ = 0, cut_ = 0;
    std::uint64_t lookMark_ = 0;
    Clock::time_point lastCutLook_{};
    // What a look's walk of the quiet ones' queues is taken to cost an entry, and when one
    // that cut nobody may be made again.
    static constexpr Clock::duration walkCostPerEntry = std::chrono::nanoseconds(250);
    Clock::time_point walkAgainAt_{};
    std::uint64_t entriesWalked_ = 0;
    // What the silent ones the last look found and did not cut give back, and its mark on
    // the messages they hold (none: 0).
    std::size_t silentGive_ = 0;
    std::uint64_t silentMark_ = 0;
    std::optional<Clock::time_point> roomNeededAt_;  // when a message last did not fit
    std::size_t roomWorth_ = 0;                       // what a cut was to give back then
    Clock::duration roomQuiet_{};                     // and how long the cut ones were to be quiet
};

}  // namespace trelk
