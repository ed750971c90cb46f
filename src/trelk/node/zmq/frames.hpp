// The frames of a remote-object message on ZeroMQ: two per message, the destination node
// id as decimal text, then the message's binary form (message_codec.hpp).
#pragma once

#include "trelk/node/message_types.hpp"

#include <zmq.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace trelk {

zmq::message_t messageHeader(std::uint64_t nodeId);
zmq::message_t messageBody(Message msg);
// The body as two frames to be sent as one, where its payload is in two parts
// (Payload::split): its fields with the first part, then the second, each without a copy;
// otherwise messageBody's frame and an empty one.
std::pair<zmq::message_t, zmq::message_t> messageBodyParts(Message msg);
// Whether its payload is in two parts.
bool hasSplitPayload(const Message& msg);
// Throws cereal::Exception on a malformed frame.
Message deserializeZMQMessage(zmq::message_t frame);

// Bytes of message bodies made by messageBody and not yet released by ZeroMQ, and their
// count.
std::size_t queuedBodyBytes();
std::size_t queuedBodyCount();
// Those bytes with TransportLimits::messageOverhead for each of those bodies, the entries of
// ZeroMQ's subscriber queues that the bound publishers count (addQueuedEntries), and the
// bodies released on ZeroMQ's threads that wait to be freed.
std::size_t queuedCost();
// Adds to (or, negative, takes from) the bytes of ZeroMQ's subscriber queues' entries.
void addQueuedEntries(std::ptrdiff_t bytes);
// Bodies larger than TransportLimits::smallMessage let go so far, whether sent or not.
std::uint64_t largeBodiesLetGo();

// Readies the freeing of the large bodies that ZeroMQ's threads let go and the spare buffers
// do not keep, so that those threads never wait for a large queue's freeing: a thread (at
// most one a process) that runs only while there is something to free.
void startBodyFreeing();
// Asks that thread to give the allocator's free blocks back to the system, if they are
// many, once no body was made for a while (a cut let a large queue go).
void returnFreedMemory();

// Throws std::length_error naming both sizes when a body is above the size limit.
void checkBodySize(std::size_t size);

}  // namespace trelk
