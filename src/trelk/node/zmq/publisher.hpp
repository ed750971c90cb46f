// A hub's publishing endpoint: it accepts its subscribers' tcp and ipc connections itself,
// speaks ZMTP 3 to them as a ZeroMQ PUB socket does, and keeps each one's queue.
#pragma once

#include "trelk/node/message_types.hpp"
#include "trelk/node/zmq/endpoint_policy.hpp"

#include <zmq.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trelk {

// Each subscriber's queue holds references to one copy of each message it is to be sent,
// written with the others it holds in writes of up to 8 KB (a large one at once). What the
// publisher holds (each body once, queuedCost, and each queue's entries,
// TransportLimits::subscriberEntryOverhead apiece) stays within the byte bound B, small
// messages (up to TransportLimits::smallMessage) within a quarter more:
// - below half of B, a subscriber may hold any amount; above, what would take its queue
//   past its share (half of B over the subscribers) behind the message it is being written
//   is dropped for it alone, unless its queue is empty; a small one (up to
//   TransportLimits::smallMessage) takes the place of the large ones waiting there instead,
//   where that makes room (a share shrinks as subscribers come), but of none whose loss
//   needs a notice other than a failed call's answer (QueueRules::makeRoom);
// - a message that would be dropped first cuts the subscribers that took nothing for
//   TransportLimits::quietSubscriberMs (twice that where the message is for one past its
//   share) while their queues held something (one seen to take bytes again after a longer
//   gap: twice its longest, up to quietResumedSubscriberMs), all
//   at once, those holding the most first, when they give back a sixteenth of B (the
//   message is for one within its share) or a quarter (for one past it), counting the
//   messages that no other queue holds; what still does not fit is dropped for it alone.
// A message that the bound cannot hold by itself is dropped for every recipient, and no one
// is cut for it. Where a message is dropped for a subscriber, the drop notice (setDropNotice)
// goes in its place, or cuts it where the bound has no room for the notice. One thread of its
// own accepts, reads subscriptions and writes, woken by a publish where it sleeps. Below half
// of B, where no share applies, a publish that finds the lock free queues its message itself
// (after what was handed to the thread before it), and one that does not hands it to the
// thread, which finds the recipients and queues it; past half, so does one made while that
// thread writes with the lock released (queued once the rules know what was written), and
// otherwise, or where 4,096 wait, the publish queues those and then its own. Where the thread
// sleeps with nothing handed to it, a message to one subscriber of 64 KB or more, or the
// first smaller one since it began to wait, is written by its publish. To a subscriber that
// keeps up (256 KB written to it whole since it was accepted or a write last left bytes
// behind), or whose system's buffers are full, a write holds several messages, up to 8 KB
// past the first; to one that does not, each message is a write of its own. Over tcp, where the
// message at the head of a queue is under 2 KB, its writes end at every 2 KB of the stream
// and are marked, so that a slow reader's system gets its small messages in buffers of 2 KB;
// larger ones go in the system's own segments.
// Publishing never waits.
class Publisher {
public:
    static constexpr SocketProperties socketProperty{ZMQ_PUB, SocketRole::bind};
    // Why a message was dropped for a subscriber: past its share, no room in the bound beside
    // what is held, or larger than the bound by itself.
    struct DropCause {
        enum class Reason { pastShare, noRoom, tooLarge } reason;
        std::size_t bound;          // the byte bound
        std::string_view endpoint;  // the publisher's
        // The dropped body's size, where the notice is given its front alone (0: the body
        // it is given is whole).
        std::size_t bodyBytes = 0;
    };
    // What is sent in place of a message dropped for a subscriber (the body of the notice,
    // for the same node), if anything: a node must learn of some losses.
    using DropNotice = std::function<std::optional<Message>(const zmq::message_t& body, const DropCause& cause)>;

    // Binds `endpoint` (tcp or ipc; see attachSocket for what it refuses); throws
    // EndpointError. `context` is not used: the endpoint has no ZeroMQ socket.
    Publisher(zmq::context_t& context, const std::string& endpoint);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Publish a message of one or two frames; the first is its topic. The size of the
    // frames is returned.
    std::uint64_t send(zmq::message_t frame);
    std::uint64_t sendMultipart(zmq::message_t first, zmq::message_t second);
    // The same, the second frame's bytes followed by those of `rest` in one frame, as they lie.
    std::uint64_t sendMultipart(zmq::message_t first, zmq::message_t second, zmq::message_t rest);

    // The endpoint bound ("tcp://127.0.0.1:*" resolves its port).
    std::string lastEndpoint() const;
    // Messages dropped, counted once for each subscriber they were dropped for.
    std::uint64_t dropped() const;
    // Subscribers cut because they took nothing while room was needed.
    std::uint64_t subscribersCut() const;
    // Connections whose handshake is done.
    std::size_t subscribers() const;

    void setDropNotice(DropNotice notice);
    // Writes the log lines that the interval held back.
    void takeCommands();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace trelk
