#include "trelk/node/zmq/subscriber_connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

namespace trelk {

namespace {

constexpr std::size_t writeMost = std::size_t(16) << 20;  // bytes of one message in one write
// Messages after the first fill a write up to this, the last of them in part: a subscriber's
// library reads its connection in blocks of 8 KB, and the system counts what a write left
// unread until all of it was read, so that each of its reads, a write taken whole, shows
// (see look).
constexpr std::size_t gatherBytes = 8192;
constexpr int gatherMost = 128;  // entries
// The parts of one write: the control bytes, then each entry's head, body and rest.
constexpr int partsMost = 3 * gatherMost + 1;
// A message from this size on begins with a write of gatherBytes, as a library's PUB writes
// it: its peer takes that block while the rest is still copied in (in one write, a round
// trip of a megabyte took half as long again as between two libraries' sockets).
constexpr std::size_t splitFrom = 64 * 1024;
// Over tcp to a peer of ZMTP 3.0, which is sent no PINGs, a stream of messages under this is
// written in segments of this many bytes, from its first byte (see write).
constexpr std::size_t segmentBytes = 2048;
constexpr std::size_t segmentsAWrite = 8;
// PINGs to a tcp peer of ZMTP 3.1: between this many bytes of its stream and pingKept, the
// space doubled where it answers PINGs faster than fastPong each and halved where slower than
// slowPong, so that a slow reader is seen to take bytes every second or so, and a fast one
// answers little (a reader of 16 KB a second at most; one that slows down from faster may
// read what was written for the faster pace first).
constexpr std::size_t pingLeast = 2048, pingKept = 16384;
// Up to pingMost, doubled, only to a reader behind a flood (leftBehind) that answers faster
// than fastestPong each: each PONG is a write of its library's, and floods of 4 KB messages
// to libzmq readers went at 0.6 to 0.85 of a bare PUB's pace with PINGs 16 KB apart. A
// reader that keeps up goes back to pingKept at once: only one that slows down while behind
// a flood has PINGs up to pingMost apart to read before it is seen again.
constexpr std::size_t pingMost = 256 * 1024;
// Closer, from where `every` is: half of it, from pingKept at most.
std::size_t closer(std::size_t every) { return std::max(std::min(every, pingKept) / 2, pingLeast); }
// PINGs go ahead of messages under this only: a reader of larger ones frees its system's
// buffers with every message or few, and its window updates show its reads.
constexpr std::size_t pingBelow = 16384;
constexpr auto fastestPong = std::chrono::milliseconds(20), fastPong = std::chrono::milliseconds(250),
               slowPong = std::chrono::milliseconds(1000);
// Messages are written several at a time only to a connection that keeps up: this much was
// written to it whole since it was accepted or since a write last left bytes behind; or to
// one whose system's buffers are full, which takes them as its window opens. Until then
// messages go in writes of singleMost at most (over ipc, where each write is a buffer of its
// peer's that its reads free whole).
constexpr std::size_t keepUpBytes = 256 * 1024;
// What one connection is written before the others' turn (and its peer's PINGs are read).
constexpr std::size_t turnBytes = 512 * 1024;
// Over ipc to a connection that does not keep up, messages up to this size go in writes of
// whole messages of up to this size, several writes a call (sendmmsg): its system takes each
// write in one buffer, whole or not at all, at any size of its send buffer, and each block of
// 8 KB its library reads frees some. (A write a message cost both systems a buffer for every
// message: floods of 100 B to 100 readers went at 0.82 to 0.90 of a bare PUB's pace.)
constexpr std::size_t singleMost = 2048;

// Writes `parts` (the stream `fill` bytes past its last mark) cut at every segmentBytes of
// the stream, in one call: each segment that reaches a mark goes with MSG_EOR, which keeps the
// system from adding later writes to its buffer; the last, short of its mark, without, so
// that the next write completes it. The system stops at the first segment it took only part
// of. What it took, or -1 (errno).
ssize_t writeSegments(int fd, const iovec* parts, int count, std::size_t fill) {
    iovec cut[partsMost + segmentsAWrite];
    mmsghdr segments[segmentsAWrite + 1] = {};
    std::size_t made = 0, at = 0;            // segments begun, and the iovecs of `cut` used
    std::size_t left = segmentBytes - fill;  // to the next mark
    for (int i = 0; i < count; ++i) {
        const char* data = static_cast<const char*>(parts[i].iov_base);
        std::size_t size = parts[i].iov_len;
        while (size > 0) {
            msghdr& segment = segments[made].msg_hdr;
            if (segment.msg_iovlen == 0) segment.msg_iov = cut + at;
            const std::size_t take = std::min(size, left);
            cut[at++] = {const_cast<char*>(data), take};
            ++segment.msg_iovlen;
            data += take;
            size -= take;
            left -= take;
            if (left == 0) {
                segment.msg_flags = MSG_EOR;
                ++made;
                left = segmentBytes;
            }
        }
    }
    if (segments[made].msg_hdr.msg_iovlen > 0) ++made;
    const int n = ::sendmmsg(fd, segments, unsigned(made), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return -1;
    std::size_t sent = 0;
    for (int i = 0; i < n; ++i) sent += segments[i].msg_len;
    return ssize_t(sent);
}

// Writes the messages of `parts` (message i is parts[ends[i - 1]] up to parts[ends[i]]) in
// writes of whole messages up to singleMost each (one alone where larger), in one call. What
// it took, or -1 (errno); where it took part of a write and more after it, which the system
// does not do to writes this small, it fails with EIO.
ssize_t writeSingles(int fd, iovec* parts, const int* ends, int count) {
    mmsghdr writes[gatherMost] = {};
    std::size_t sizes[gatherMost] = {};
    int made = 0;
    for (int i = 0, from = 0; i < count; from = ends[i++]) {
        std::size_t size = 0;
        for (int k = from; k < ends[i]; ++k) size += parts[k].iov_len;
        if (made > 0 && sizes[made - 1] + size <= singleMost) {
            writes[made - 1].msg_hdr.msg_iovlen += std::size_t(ends[i] - from);
            sizes[made - 1] += size;
            continue;
        }
        writes[made].msg_hdr.msg_iov = parts + from;
        writes[made].msg_hdr.msg_iovlen = std::size_t(ends[i] - from);
        sizes[made++] = size;
    }
    const int n = ::sendmmsg(fd, writes, unsigned(made), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return -1;
    std::size_t sent = 0;
    for (int i = 0; i < n; ++i) {
        if (writes[i].msg_len < sizes[i] && i + 1 < n) {
            errno = EIO;
            return -1;
        }
        sent += writes[i].msg_len;
    }
    return ssize_t(sent);
}

}  // namespace

// The control bytes go between two messages, never within one.
//
// Over tcp to a peer of ZMTP 3.1, a PING goes between two messages every pingEvery bytes of
// its stream: its library answers each once its program read that far, however long its
// system holds what it was sent or how seldom it opens its window, and a PONG counts as
// taking bytes (publisher.cpp). Its stream goes in writes as full as they come.
//
// Over tcp to a peer of 3.0, while the message at the head of its queue is under
// segmentBytes, its stream is cut at every segmentBytes of it, from its first byte, and what
// a write gathers stops at a mark (writeSegments). A subscriber's system frees what it
// received in a buffer only once all of it was read, and opens its shut window once its
// library's reads freed a part of its receive buffer: a reader of small messages that fell
// behind is seen to take bytes every few blocks of 8 KB its library takes (look). Segments of
// one size from the start keep its system's count of what its buffer holds true: smaller
// ones after larger ones overfill it, it grows its buffer, and its reads show ever more
// seldom. Larger messages go in the system's full-size segments.
SubscriberConnection::Wrote SubscriberConnection::write(QueueRules& rules, bool tcp, Clock::time_point now,
                                                        std::unique_lock<std::mutex>* lock, bool* sending) {
    const bool pings = tcp && reader.ready() && reader.minorVersion() >= 1;
    const bool batch = keptUp >= keepUpBytes || watchingOut || pings;
    SharedOutgoing writing[gatherMost];  // what a write made without the lock refers to
    std::size_t turn = 0;
    for (;;) {
        iovec parts[partsMost];
        int count = 0;
        std::size_t total = 0;
        if (pings && offset == 0 && control.empty() && !entries.empty() && entries.front()->size() < pingBelow &&
            sincePing >= pingEvery) {
            // Unanswered for long, and the stream since the last PING taken slowly: it reads
            // slowly now, and later ones go closer. (Behind a flood it answers late but takes
            // its stream fast: the PINGs stay apart.)
            if (pongHeard != pingsSent && now - lastPong > slowPong && now - lastPing > fastPong)
                pingEvery = closer(pingEvery);
            control = zmtp::pingCommand(++pingsSent);
            sincePing = 0;
            lastPing = now;
        }
        const bool small = tcp && !pings && (entries.empty() || entries.front()->size() < segmentBytes);
        const bool gathers = batch || small;
        const bool singles = !tcp && !gathers && offset == 0 && control.empty() && entries.size() > 1 &&
                             entries.front()->size() <= singleMost;
        int ends[gatherMost];  // of each message's parts, where singles
        // Over tcp behind a small message, a write stops at the mark segmentsAWrite ahead;
        // to a peer sent PINGs, past its first message it holds whole messages up to the
        // next PING, which the next write begins with; else past its first message it holds
        // gatherBytes, the last message in part.
        std::size_t limit = small ? segmentBytes - std::min(segmentFill, segmentBytes) + (segmentsAWrite - 1) * segmentBytes
                                  : SIZE_MAX;
        const std::size_t gathered =
            pings ? std::clamp<std::size_t>(pingEvery - std::min(sincePing, pingEvery), 1, gatherBytes) : gatherBytes;
        std::size_t taken = 0;  // entries the write refers to
        const bool controlFirst = offset == 0 && !control.empty();
        const std::size_t most = offset == 0 && !entries.empty() && entries.front()->size() >= splitFrom
                                     ? (controlFirst ? control.size() : 0) + gatherBytes
                                     : SIZE_MAX;
        const auto add = [&](const void* data, std::size_t size) {
            const std::size_t take = std::min(pings ? size : std::min(size, limit - std::min(limit, total)),
                                              most - std::min(most, total));
            if (take == 0) return;
            parts[count++] = {const_cast<char*>(static_cast<const char*>(data)), take};
            total += take;
        };
        if (controlFirst) add(control.data(), control.size());
        if (!controlFirst || reader.ready()) {
            std::size_t skip = offset;
            for (std::size_t i = 0; i < entries.size() && i < std::size_t(gatherMost) && total < limit &&
                                    total < most &&
                                    (i == 0 ? total < writeMost : gathers || (singles && entries[i]->size() <= singleMost));
                 ++i) {
                const Outgoing& m = *entries[i];
                taken = i + 1;
                const auto addPart = [&](const std::string_view part) {
                    if (skip >= part.size()) {
                        skip -= part.size();
                        return;
                    }
                    add(part.data() + skip, part.size() - skip);
                    skip = 0;
                };
                addPart(m.head);
                addPart({static_cast<const char*>(m.body.data()), m.body.size()});
                if (m.rest) addPart({static_cast<const char*>(m.rest->data()), m.rest->size()});
                ends[i] = count;
                if (!small && !singles) limit = gathered;
                // PONGs owed wait for the end of the message under way only.
                if (!controlFirst && !control.empty()) break;
            }
        }
        if (count == 0) return Wrote::all;
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = std::size_t(count);
        const auto send = [&] {
            return small     ? writeSegments(fd, parts, count, segmentFill)
                   : singles ? writeSingles(fd, parts, ends, int(taken))
                             : ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        };
        ssize_t n = 0;
        if (lock != nullptr) {
            for (std::size_t i = 0; i < taken; ++i) writing[i] = entries[i];
            inFlight = taken;
            if (sending != nullptr) *sending = true;
            lock->unlock();
            n = send();
            const int error = errno;
            lock->lock();
            if (sending != nullptr) *sending = false;
            inFlight = 0;
            for (std::size_t i = 0; i < taken; ++i) writing[i].reset();
            errno = error;
            // Cut meanwhile: what it held was given back, and its thread closes it.
            if (closing) return Wrote::all;
        } else {
            n = send();
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            keptUp = 0;
            leftBehind = true;
            return Wrote::blocked;
        }
        if (n < 0) return Wrote::failed;
        segmentFill = small ? (segmentFill + std::size_t(n)) % segmentBytes : 0;
        sincePing += std::size_t(n);
        keptUp = std::size_t(n) < total ? 0 : std::min(keptUp + std::size_t(n), keepUpBytes);
        leftBehind = std::size_t(n) < total || (leftBehind && keptUp < keepUpBytes);
        std::size_t written = std::size_t(n);
        if (controlFirst) {
            const std::size_t k = std::min(written, control.size());
            control.erase(0, k);
            written -= k;
        }
        rules.written(*this, written, now);
        // A write that took all it was given needs no look: it counts as taking, and the look
        // after the one that leaves bytes behind compares against what was written.
        if (std::size_t(n) < total) {
            look(rules, now);
            return Wrote::blocked;
        }
        unread = int(std::min<std::size_t>(std::size_t(unread) + std::size_t(n), INT_MAX));
        turn += std::size_t(n);
        if (turn >= turnBytes && !(entries.empty() && control.empty())) return Wrote::more;
    }
}

SubscriberConnection::SubscriberConnection() : pingEvery(pingLeast) {}

void SubscriberConnection::startPings(std::uint32_t context) { pingsSent = pongHeard = context; }

bool SubscriberConnection::pong(std::uint32_t context, Clock::time_point now) {
    const std::uint32_t ahead = context - pongHeard, unanswered = pingsSent - pongHeard;
    if (ahead == 0 || ahead > unanswered) return false;
    pongHeard = context;
    // Its pace is that of each PING it answered since the last PONG heard: a read of this
    // thread's may find many, which came while it wrote to others.
    const auto each = (now - lastPong) / ahead;
    if (each > slowPong) pingEvery = closer(pingEvery);
    else if (leftBehind && each < fastestPong) pingEvery = std::min(pingEvery * 2, pingMost);
    else if (!leftBehind || pingEvery <= pingKept)
        pingEvery = std::min(each < fastPong ? pingEvery * 2 : pingEvery, pingKept);
    lastPong = now;
    return true;
}

// What its connection holds that its peer did not take (ipc), or that did not reach it
// (tcp): when that fell since the last look, the peer took bytes.
void SubscriberConnection::look(QueueRules& rules, Clock::time_point now) {
    int held = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &held) != 0) return;
    if (held < unread) rules.taken(*this, now);
    unread = held;
}

void SubscriptionIndex::add(std::string_view topic, SubscriberConnection& c) {
    auto it = topics_.find(topic);
    if (it == topics_.end()) {
        it = topics_.emplace(std::string(topic), std::vector<SubscriberConnection*>()).first;
        if (lengths_.size() <= topic.size()) lengths_.resize(topic.size() + 1);
        ++lengths_[topic.size()];
    }
    it->second.push_back(&c);
}

void SubscriptionIndex::remove(std::string_view topic, SubscriberConnection& c) {
    const auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    auto& subscribers = it->second;
    const auto found = std::find(subscribers.begin(), subscribers.end(), &c);
    if (found == subscribers.end()) return;
    *found = subscribers.back();
    subscribers.pop_back();
    if (!subscribers.empty()) return;
    --lengths_[topic.size()];
    topics_.erase(it);
    while (!lengths_.empty() && lengths_.back() == 0) lengths_.pop_back();
}

void SubscriptionIndex::collect(std::string_view topic, std::uint64_t mark, std::vector<SubscriberQueue*>& out) const {
    const std::size_t longest = std::min(topic.size() + 1, lengths_.size());
    for (std::size_t length = 0; length < longest; ++length) {
        if (lengths_[length] == 0) continue;
        const auto it = topics_.find(topic.substr(0, length));
        if (it == topics_.end()) continue;
        for (SubscriberConnection* c : it->second) {
            if (c->mark == mark || c->closing || c->fd < 0) continue;
            c->mark = mark;
            out.push_back(c);
        }
    }
}

}  // namespace trelk
