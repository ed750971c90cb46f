// The frames of a remote-object message on ZeroMQ: two per message, the destination node
// id as decimal text, then the message's binary form.
#pragma once

#include "trelk/node/messages.hpp"

#include <zmq.hpp>

#include <cstddef>
#include <cstdint>

namespace trelk {

zmq::message_t messageHeader(std::uint64_t nodeId);
zmq::message_t messageBody(Message msg);
// Throws cereal::Exception on a malformed frame.
Message deserializeZMQMessage(zmq::message_t frame);

// Bytes of message bodies made by messageBody and not yet released by ZeroMQ.
std::size_t queuedBodyBytes();

// The size of a message's body frame.
std::size_t bodySize(const Message& message);

// Throws std::length_error naming both sizes when a body is above the size limit.
void checkBodySize(std::size_t size);

}  // namespace trelk
