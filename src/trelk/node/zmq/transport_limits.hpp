// Queue and size limits shared by the frames and the sockets of every node.
#pragma once

#include <cstddef>

namespace trelk {

// Queue and size limits of every node socket.
//
// A PUSH socket whose peer does not take its messages holds the sender back for at most
// sendTimeout, after which the send fails with an error instead of waiting for ever.
// A PUB socket never waits. Its subscribers' queues have no count of their own
// (subscriberHighWaterMark): ZeroMQ would drop what comes for a full one without telling.
// Queued bytes are bounded instead, each message counted with messageOverhead beside its
// body: beyond maxQueuedBytes held by the process's sending sockets, larger messages are
// refused (PUSH) or dropped (PUB); beyond a quarter more, messages of any size. A
// publisher first disconnects a subscriber that reads nothing (quietSubscriberMs).
struct TransportLimits {
    static constexpr int highWaterMark = 100000;
    static constexpr int subscriberHighWaterMark = 0;  // none
    // What a queued message costs beside its body (its frames in ZeroMQ's queues, its
    // body's bookkeeping), so that many tiny ones are bounded too.
    static constexpr std::size_t messageOverhead = 256;
    // What a message costs in each subscriber's queue it waits in (ZeroMQ's entries of its two
    // frames, and their share of the queue's blocks): a publisher counts it for every
    // subscriber that has not taken bytes since the message was published.
    static constexpr std::size_t subscriberEntryOverhead = 160;
    // A receiving socket holds few messages, so that a peer pushing large ones faster
    // than they are handled waits on its own queue instead of filling this process.
    static constexpr int receiveHighWaterMark = 64;
    static constexpr int sendTimeoutMs = 2000;
    // Time a closing sender keeps trying to hand over frames already sent.
    static constexpr int closingLingerMs = 200;
    // When a message to publish would pass the byte bound, a subscriber that has taken
    // nothing off its connection for at least this long (over ipc, 2 s; one seen to read,
    // 3 s: see SubscriberWatch) is disconnected, and what its queue held given back. Its
    // socket connects again by itself.
    static constexpr int quietSubscriberMs = 100;
    // Messages up to this size pass the byte bound into the quarter above it.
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
