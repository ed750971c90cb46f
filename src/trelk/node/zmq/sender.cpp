/*
 * Sends one- and two-frame messages over a ZeroMQ socket that is configured first and attached
 * afterwards. A two-frame message is checked against the queued-byte limit before either frame is
 * handed over, so a refusal leaves nothing half sent. No lock is taken here: ZMQMessageForwarder
 * holds its mutex around sendMultipart and takeCommands.
 */
#include "trelk/node/zmq/sender.hpp"

#include "trelk/node/zmq/transport_limits.hpp"
#include "trelk/node/zmq/uninterrupted.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace trelk {

ZMQSender::ZMQSender(zmq::context_t& context, const std::string& endpoint, SocketProperties properties)
    : socket_(context, properties.socketType), endpoint_(endpoint) {
    startBodyFreeing();
    // If attaching throws, the destructor does not run, and the socket closes without waiting.
    setUninterrupted(socket_, zmq::sockopt::linger, 0);
    // ZeroMQ applies a high-water mark only to connections made after it is set.
    setUninterrupted(socket_, zmq::sockopt::sndhwm, TransportLimits::highWaterMark);
    setUninterrupted(socket_, zmq::sockopt::sndtimeo, TransportLimits::sendTimeoutMs);
    boundFile_ = attachSocket(socket_, endpoint, properties.role);
    endpoint_ = lastEndpoint();
}

ZMQSender::~ZMQSender() {
    // Frames already handed over get a short, bounded time to leave.
    try {
        socket_.set(zmq::sockopt::linger, TransportLimits::closingLingerMs);
    } catch (...) {
    }
}

std::uint64_t ZMQSender::send(zmq::message_t frame) {
    const auto sent = uninterrupted([&] { return socket_.send(frame, zmq::send_flags::none); });
    // An empty result means the send timed out; error_t picks up ZeroMQ's current errno.
    if (!sent) throw zmq::error_t();
    return *sent;
}

// The body is counted already: it was made before it is sent.
std::uint64_t ZMQSender::sendMultipart(zmq::message_t first, zmq::message_t second) {
    constexpr std::size_t overhead = TransportLimits::messageOverhead;
    const std::size_t queued = queuedCost();
    const std::size_t own = second.size() + overhead;
    // Other messages' bytes alone count against the limit; min keeps the unsigned difference from
    // wrapping: 500 queued and 700 own give 0.
    if (queued - std::min(queued, own) > TransportLimits::queuedBytesFor(second.size()))
        throw std::runtime_error("Not sent to " + endpoint_ + ": " + std::to_string(queued) +
                                 " bytes already queued (limit " + std::to_string(TransportLimits::queuedBytesFor(second.size())) +
                                 ")");
    const auto a = uninterrupted([&] { return socket_.send(first, zmq::send_flags::sndmore); });
    if (!a) throw zmq::error_t();
    const auto b = uninterrupted([&] { return socket_.send(second, zmq::send_flags::none); });
    if (!b) throw zmq::error_t();
    return *a + *b;
}

// Reading the events option makes ZeroMQ process pending commands; its value is not needed.
void ZMQSender::takeCommands() { (void)getUninterrupted(socket_, zmq::sockopt::events); }

}  // namespace trelk
