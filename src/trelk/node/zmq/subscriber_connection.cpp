#include "trelk/node/zmq/subscriber_connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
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
constexpr int gatherMost = 64;  // entries
// Over tcp, a stream of messages under this is written in buffers of this many bytes (see write).
constexpr std::size_t segmentBytes = 2048;
// Messages are written several at a time only to a connection that keeps up: this much was
// written to it whole since it was accepted or since a write last left bytes behind; or to
// one whose system's buffers are full, which takes them as its window opens. Until then each
// message goes in a write of its own: over tcp the first fill of a reader's system's buffers
// is made of small segments, whose overhead each block its library reads gives back, so that
// its window reopens and its reads show (see look). Dense writes would fill them densely,
// and a reader of small messages would be seen to take bytes seldom, and look quiet.
constexpr std::size_t keepUpBytes = 256 * 1024;
// What one connection is written before the others' turn (and its peer's PINGs are read).
constexpr std::size_t turnBytes = 512 * 1024;

}  // namespace

// The control bytes go between two messages, never within one.
//
// Over tcp, while the message at the head of its queue is under segmentBytes, a connection's
// stream is cut at every segmentBytes of it: the write that reaches a mark goes with MSG_EOR,
// which keeps the system from adding later writes to its buffer, and what a write gathers
// past its first message stops at the mark. A subscriber's system opens its shut window once
// its library's reads freed a segment and a sixteenth of its receive buffer, and frees what
// it received in a buffer only once all of it was read: a reader of small messages that fell
// behind is sent buffers of 2 KB and a message at most, and nearly each block of 8 KB its
// library takes shows (look). Larger messages go in the system's full-size segments.
SubscriberConnection::Wrote SubscriberConnection::write(QueueRules& rules, bool tcp, Clock::time_point now,
                                                        std::unique_lock<std::mutex>* lock) {
    const bool batch = keptUp >= keepUpBytes || watchingOut;
    SharedOutgoing writing[gatherMost];  // what a write made without the lock refers to
    std::size_t turn = 0;
    for (;;) {
        iovec parts[2 * gatherMost + 1];
        int count = 0;
        std::size_t total = 0;
        const bool small = tcp && (entries.empty() || entries.front()->size() < segmentBytes);
        // Past a write's first message, what it gathers stops at the next mark.
        const std::size_t room = segmentBytes - std::min(segmentFill, segmentBytes);
        std::size_t limit = SIZE_MAX;
        std::size_t taken = 0;  // entries the write refers to
        const auto add = [&](const void* data, std::size_t size) {
            const std::size_t take = std::min(size, limit - std::min(limit, total));
            if (take == 0) return;
            parts[count++] = {const_cast<char*>(static_cast<const char*>(data)), take};
            total += take;
        };
        const bool controlFirst = offset == 0 && !control.empty();
        if (controlFirst) add(control.data(), control.size());
        if (!controlFirst || reader.ready()) {
            std::size_t skip = offset;
            for (std::size_t i = 0; i < entries.size() && i < std::size_t(gatherMost) &&
                                    (i == 0 ? total < writeMost : batch && total < std::min(limit, gatherBytes));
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
                // Past the first message a write holds gatherBytes, the last message in part,
                // or over tcp behind a small one up to its next mark.
                limit = small ? room : gatherBytes;
                // PONGs owed wait for the end of the message under way only.
                if (!controlFirst && !control.empty()) break;
            }
        }
        if (count == 0) return Wrote::all;
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = std::size_t(count);
        // Written one by one, each message is a segment of its own, however fast they come:
        // the system adds no later write to its buffer.
        const bool ends = small && (total >= room || !batch);
        ssize_t n = 0;
        if (lock != nullptr) {
            for (std::size_t i = 0; i < taken; ++i) writing[i] = entries[i];
            inFlight = taken;
            lock->unlock();
            n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL | (ends ? MSG_EOR : 0));
            const int error = errno;
            lock->lock();
            inFlight = 0;
            for (std::size_t i = 0; i < taken; ++i) writing[i].reset();
            errno = error;
            // Cut meanwhile: what it held was given back, and its thread closes it.
            if (closing) return Wrote::all;
        } else {
            n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL | (ends ? MSG_EOR : 0));
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            keptUp = 0;
            return Wrote::blocked;
        }
        if (n < 0) return Wrote::failed;
        // A write the system took part of is not marked.
        segmentFill = small && !(ends && std::size_t(n) == total) ? segmentFill + std::size_t(n) : 0;
        keptUp = std::size_t(n) < total ? 0 : std::min(keptUp + std::size_t(n), keepUpBytes);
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
