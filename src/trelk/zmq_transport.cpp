#include "trelk/zmq_transport.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace trelk {

zmq::message_t messageHeader(std::uint64_t nodeId) {
    const std::string text = std::to_string(nodeId);
    return zmq::message_t(text.data(), text.size());
}

zmq::message_t messageBody(Message msg) {
    const Buffer bytes = encodeMessage(msg);
    return zmq::message_t(bytes.data(), bytes.size());
}

Message deserializeZMQMessage(zmq::message_t frame) { return decodeMessage(frame.data(), frame.size()); }

EndpointError::EndpointError(int number, const std::string& endpoint)
    : zmq::error_t(number), text_(std::string(zmq_strerror(number)) + " (" + endpoint + ")") {}

void attachSocket(zmq::socket_t& socket, const std::string& endpoint, std::int32_t mode) {
    try {
        if (mode == 0)
            socket.connect(endpoint);
        else if (mode == 1)
            socket.bind(endpoint);
    } catch (const zmq::error_t& error) {
        throw EndpointError(error.num(), endpoint);
    }
}

ZMQSender::ZMQSender(zmq::context_t& context, const std::string& endpoint, SocketProperties properties)
    : socket_(context, properties.socketType) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::sndhwm, TransportLimits::highWaterMark);
    socket_.set(zmq::sockopt::sndtimeo, TransportLimits::sendTimeoutMs);
    // A publisher normally drops what a lagging subscriber cannot take; hold back instead.
    if (properties.socketType == ZMQ_PUB) socket_.set(zmq::sockopt::xpub_nodrop, 1);
    attachSocket(socket_, endpoint, properties.mode);
}

ZMQSender::~ZMQSender() {
    // Frames already handed over get a short, bounded time to leave.
    try {
        socket_.set(zmq::sockopt::linger, TransportLimits::closingLingerMs);
    } catch (...) {
    }
}

std::uint64_t ZMQSender::send(zmq::message_t frame) {
    const auto sent = socket_.send(frame, zmq::send_flags::none);
    if (!sent) throw zmq::error_t();
    return *sent;
}

std::uint64_t ZMQSender::sendMultipart(zmq::message_t first, zmq::message_t second) {
    const auto a = socket_.send(first, zmq::send_flags::sndmore);
    if (!a) throw zmq::error_t();
    const auto b = socket_.send(second, zmq::send_flags::none);
    if (!b) throw zmq::error_t();
    return *a + *b;
}

ZMQReceiver::ZMQReceiver(zmq::context_t& context, ZMQMessageParserInterface& parser, const std::string& endpoint,
                         std::chrono::milliseconds timeout, SocketProperties properties, const std::string& topic)
    : parser_(parser), socket_(context, properties.socketType) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::rcvhwm, TransportLimits::highWaterMark);
    if (properties.mode == 0) {
        // Watched from before the connect, so that the first connection is seen too.
        static std::atomic<std::uint64_t> monitors{0};
        const std::string address = "inproc://velto-link-" + std::to_string(monitors.fetch_add(1));
        if (zmq_socket_monitor(socket_.handle(), address.c_str(), ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) != 0)
            throw zmq::error_t();
        monitor_.emplace(context, ZMQ_PAIR);
        monitor_->set(zmq::sockopt::linger, 0);
        monitor_->connect(address);
        link_.setEndpoint(endpoint);
    }
    attachSocket(socket_, endpoint, properties.mode);
    if (properties.mode == 0 && properties.socketType == ZMQ_SUB)
        socket_.set(zmq::sockopt::subscribe, std::string(topic.c_str()));
    endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
    thread_ = std::thread([this, timeout] { poll(timeout); });
}

ZMQReceiver::~ZMQReceiver() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    if (monitor_) zmq_socket_monitor(socket_.handle(), nullptr, 0);
}

// Sleeps in poll for up to `timeout` between messages; the monitor's events come in
// through the same poll.
void ZMQReceiver::poll(std::chrono::milliseconds timeout) {
    zmq::pollitem_t items[] = {{static_cast<void*>(socket_), 0, ZMQ_POLLIN, 0},
                               {monitor_ ? static_cast<void*>(*monitor_) : nullptr, 0, ZMQ_POLLIN, 0}};
    const int count = monitor_ ? 2 : 1;
    while (running_.load()) {
        try {
            zmq::poll(items, count, timeout);
            if (items[0].revents & ZMQ_POLLIN) receiveReady();
            if (count == 2 && (items[1].revents & ZMQ_POLLIN)) linkEvents();
        } catch (const zmq::error_t& error) {
            if (error.num() == ETERM) return;
            failures_.fetch_add(1);
        } catch (const std::exception& error) {
            failures_.fetch_add(1);
            std::fprintf(stderr, "velto: dropped a received message: %s\n", error.what());
        } catch (...) {
            failures_.fetch_add(1);
        }
    }
}

// A monitor event is two frames: the event number (u16) and a value (u32), then the
// peer's address.
void ZMQReceiver::linkEvents() {
    for (;;) {
        zmq::message_t event;
        if (!monitor_->recv(event, zmq::recv_flags::dontwait)) return;
        zmq::message_t address;
        if (event.more() && !monitor_->recv(address, zmq::recv_flags::none)) return;
        if (event.size() < 2) continue;
        std::uint16_t number = 0;
        std::memcpy(&number, event.data(), sizeof number);
        if (number == ZMQ_EVENT_CONNECTED) link_.changed(true);
        if (number == ZMQ_EVENT_DISCONNECTED) link_.changed(false);
    }
}

// Takes the messages that are ready, a bounded number per wake-up so the running flag
// is seen. A message of more than two frames is dropped whole.
void ZMQReceiver::receiveReady() {
    for (int n = 0; n < 1024 && running_.load(); ++n) {
        zmq::message_t first;
        if (!socket_.recv(first, zmq::recv_flags::dontwait)) return;
        if (!first.more()) {
            parser_.parseMessageHeader(std::move(first));
            continue;
        }
        zmq::message_t second;
        if (!socket_.recv(second, zmq::recv_flags::none)) return;
        if (second.more()) {
            zmq::message_t rest;
            do {
                if (!socket_.recv(rest, zmq::recv_flags::none)) break;
            } while (rest.more());
            failures_.fetch_add(1);
            continue;
        }
        parser_.parseMessageHeader(std::move(first));
        try {
            parser_.parseMessageBody(std::move(second));
        } catch (const std::exception& error) {
            failures_.fetch_add(1);
            std::fprintf(stderr, "velto: dropped a received message: %s\n", error.what());
        }
    }
}

void DispatcherMessageParser::parseMessageHeader(zmq::message_t&& frame) {
    accepted_ = !exactTopic_ || (frame.size() == exactTopic_->size() &&
                                 std::equal(exactTopic_->begin(), exactTopic_->end(), frame.data<char>()));
}

void DispatcherMessageParser::parseMessageBody(zmq::message_t&& frame) {
    if (!accepted_) return;
    channel_.enqueue(decodeMessage(frame.data(), frame.size()));
}

}  // namespace trelk
