// Queue and size limits shared by the frames and the sockets of every node.
#pragma once

#include <cstddef>

namespace trelk {

// Queue and size limits of every node socket.
//
// A PUSH socket whose peer does not take its messages holds the sender back for at most
// sendTimeout, after which the send fails with an error instead of waiting for ever; it
// refuses a message that would take the process's queued bytes past the bound. A hub's
// publisher (publisher.hpp) never waits: it keeps what it holds for its subscribers within
// maxQueuedBytes, each body counted once with messageOverhead, and each entry of a
// subscriber's queue with subscriberEntryOverhead.
struct TransportLimits {
    static constexpr int highWaterMark = 100000;
    // What a queued message costs beside its body (its frames in ZeroMQ's queues, its
    // body's bookkeeping), so that many tiny ones are bounded too.
    static constexpr std::size_t messageOverhead = 256;
    // What a message costs in each subscriber's queue it waits in (its entry, and its share
    // of the queue's blocks).
    static constexpr std::size_t subscriberEntryOverhead = 64;
    // A receiving socket holds few messages, so that a peer pushing large ones faster
    // than they are handled waits on its own queue instead of filling this process.
    static constexpr int receiveHighWaterMark = 64;
    static constexpr int sendTimeoutMs = 2000;
    // Time a closing sender keeps trying to hand over frames already sent.
    static constexpr int closingLingerMs = 200;
    // A publisher's subscriber that took nothing for this long while it had something to
    // take is cut when room is needed for it or beside it. Its socket connects again by
    // itself.
    static constexpr int quietSubscriberMs = 3000;
    // One that was seen to take bytes again after a gap is quiet only after twice its longest
    // such gap, this long at most: a reader of small messages over tcp is seen to take bytes
    // seconds apart, in its system's window updates.
    static constexpr int quietResumedSubscriberMs = 10000;
    // Messages up to this size a pusher may send into the quarter above the byte bound.
    static constexpr std::size_t smallMessage = 64 * 1024;

    // The largest message body a node sends or takes (receiving sockets drop the
    // connection of a peer that sends more). Applies to sockets made afterwards.
    static std::size_t maxMessageSize();
    static std::size_t maxQueuedBytes();
    static void set(std::size_t maxMessageSize, std::size_t maxQueuedBytes);
    static void reset();
    // The bytes that may be queued when a message of `size` bytes joins them.
    static std::size_t queuedBytesFor(std::size_t size);

    static constexpr std::size_t defaultMaxMessageSize = std::size_t(256) << 20;
    static constexpr std::size_t defaultMaxQueuedBytes = std::size_t(1) << 30;
};

}  // namespace trelk
