#include "trelk/node/zmq/receiver.hpp"

#include "trelk/node/thread_end.hpp"
#include "trelk/node/zmq/transport_limits.hpp"
#include "trelk/node/zmq/uninterrupted.hpp"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <exception>
#include <string>

namespace trelk {

std::optional<MonitorEvent> takeMonitorEvent(zmq::socket_t& monitor) {
    for (;;) {
        zmq::message_t event;
        if (!monitor.recv(event, zmq::recv_flags::dontwait)) return std::nullopt;
        zmq::message_t endpoint;
        if (event.more() && !monitor.recv(endpoint, zmq::recv_flags::none)) return std::nullopt;
        if (event.size() < sizeof(MonitorEvent::number)) continue;
        MonitorEvent taken;
        std::memcpy(&taken.number, event.data(), sizeof taken.number);
        if (event.size() >= sizeof taken.number + sizeof taken.value)
            std::memcpy(&taken.value, static_cast<const char*>(event.data()) + sizeof taken.number,
                        sizeof taken.value);
        return taken;
    }
}

ZMQReceiver::ZMQReceiver(zmq::context_t& context, ZMQMessageParserInterface& parser, const std::string& endpoint,
                         SocketProperties properties, const std::string& topic)
    : parser_(parser), context_(context), properties_(properties), topic_(topic), requestedEndpoint_(endpoint) {
    Sockets sockets = open(context, endpoint, properties, topic);
    socket_ = std::move(sockets.socket);
    monitor_ = std::move(sockets.monitor);
    boundFile_ = std::move(sockets.boundFile);
    if (monitor_) link_.setEndpoint(endpoint);
    endpoint_ = getUninterrupted(socket_, zmq::sockopt::last_endpoint);
    socketFd_ = getUninterrupted(socket_, zmq::sockopt::fd);
    if (monitor_) monitorFd_ = getUninterrupted(*monitor_, zmq::sockopt::fd);
}

void ZMQReceiver::startPolling(std::chrono::milliseconds timeout) {
    thread_ = std::thread([this, timeout] { poll(timeout); });
}

void ZMQReceiver::stopPolling() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

ZMQReceiver::Sockets ZMQReceiver::open(zmq::context_t& context, const std::string& endpoint,
                                       SocketProperties properties, const std::string& topic) const {
    Sockets made{zmq::socket_t(context, properties.socketType), std::nullopt, {}};
    zmq::socket_t& socket = made.socket;
    setUninterrupted(socket, zmq::sockopt::linger, 0);
    setUninterrupted(socket, zmq::sockopt::rcvhwm, TransportLimits::receiveHighWaterMark);
    // Room for the destination frame too, when a peer sends both.
    setUninterrupted(socket, zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(TransportLimits::maxMessageSize() + 64));
    if (properties.role == SocketRole::connect) {
        // Watched from before the connect, so that the first connection is seen too. The link
        // is up once the peer answers the handshake: the system alone completes a connection
        // to the listening socket of a process that is being killed or is stopped.
        static std::atomic<std::uint64_t> monitors{0};
        const std::string address = "inproc://velto-link-" + std::to_string(monitors.fetch_add(1));
        monitorUninterrupted(socket, address.c_str(), ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED);
        made.monitor.emplace(context, ZMQ_PAIR);
        setUninterrupted(*made.monitor, zmq::sockopt::linger, 0);
        uninterrupted([&] { made.monitor->connect(address); });
    }
    made.boundFile = attachSocket(socket, endpoint, properties.role);
    if (properties.role == SocketRole::connect && properties.socketType == ZMQ_SUB)
        setUninterrupted(socket, zmq::sockopt::subscribe, std::string(topic.c_str()));
    return made;
}

ZMQReceiver::~ZMQReceiver() {
    stopPolling();
    if (monitor_) zmq_socket_monitor(socket_.handle(), nullptr, 0);
}

void ZMQReceiver::renew() {
    if (!monitor_) return;
    Sockets fresh = open(context_, requestedEndpoint_, properties_, topic_);
    zmq_socket_monitor(socket_.handle(), nullptr, 0);
    // The old ones close as the fresh ones take their places.
    socket_ = std::move(fresh.socket);
    monitor_ = std::move(fresh.monitor);
    socketFd_ = getUninterrupted(socket_, zmq::sockopt::fd);
    monitorFd_ = getUninterrupted(*monitor_, zmq::sockopt::fd);
    renewDue_ = false;
    renewals_.fetch_add(1);
    takeLinkEvents();
}

int ZMQReceiver::pollItems(zmq::pollitem_t* items) {
    items[0] = {static_cast<void*>(socket_), 0, ZMQ_POLLIN, 0};
    if (!monitor_) return 1;
    items[1] = {static_cast<void*>(*monitor_), 0, ZMQ_POLLIN, 0};
    return 2;
}

// What is received is handled here, by code that may end the thread (the interpreter ends a
// thread that takes its lock back while it finalizes): that unwind passes.
int ZMQReceiver::receive(int limit) {
    int taken = 0;
    const std::exception_ptr failure = failureOf([&] { taken = receiveReady(limit); });
    if (!failure) return taken;
    try {
        std::rethrow_exception(failure);
    } catch (const zmq::error_t&) {
        failures_.fetch_add(1);
    } catch (const std::exception& error) {
        dropped(error.what());
    } catch (...) {
        failures_.fetch_add(1);
    }
    return taken;
}

bool ZMQReceiver::readable() {
    try {
        return getUninterrupted(socket_, zmq::sockopt::events) & ZMQ_POLLIN;
    } catch (const zmq::error_t&) {
        failures_.fetch_add(1);
        return false;
    }
}

void ZMQReceiver::takeLinkEvents() {
    if (!monitor_) return;
    try {
        linkEvents();
    } catch (const zmq::error_t&) {
        failures_.fetch_add(1);
    }
}

// Sleeps in poll for up to `timeout` between messages; the monitor's events come in
// through the same poll.
void ZMQReceiver::poll(std::chrono::milliseconds timeout) {
    zmq::pollitem_t items[2];
    int count = pollItems(items);
    while (running_.load()) {
        try {
            zmq::poll(items, count, timeout);
        } catch (const zmq::error_t& error) {
            if (error.num() == ETERM) return;
            failures_.fetch_add(1);
            continue;
        }
        if (items[0].revents & ZMQ_POLLIN) receive(1024);
        if (count == 2 && (items[1].revents & ZMQ_POLLIN)) takeLinkEvents();
        if (!renewDue_) continue;
        try {
            renew();
        } catch (const zmq::error_t&) {
            failures_.fetch_add(1);
        }
        count = pollItems(items);
    }
}

void ZMQReceiver::dropped(const char* why) {
    failures_.fetch_add(1);
    std::uint64_t skipped = 0;
    if (dropLog_.admit(skipped))
        std::fprintf(stderr, "velto: dropped a received message: %s%s\n", why, LogThrottle::skippedNote(skipped).c_str());
}

void ZMQReceiver::linkEvents() {
    while (const std::optional<MonitorEvent> event = takeMonitorEvent(*monitor_)) {
        if (renewDue_) continue;
        if (event->number == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) link_.changed(true);
        if (event->number == ZMQ_EVENT_DISCONNECTED) {
            link_.changed(false);
            renewDue_ = true;
        }
    }
}

// Takes the messages that are ready, a bounded number per wake-up so the running flag
// is seen. A message of more than two frames is dropped whole.
int ZMQReceiver::receiveReady(int limit) {
    int n = 0;
    for (; n < limit && running_.load(); ++n) {
        if (parser_.backlogged()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return n;
        }
        zmq::message_t first;
        if (!uninterrupted([&] { return socket_.recv(first, zmq::recv_flags::dontwait); })) return n;
        if (!first.more()) {
            parser_.parseMessageHeader(std::move(first));
            continue;
        }
        // The frames after the first are there already: a signal must not split the message.
        zmq::message_t second;
        if (!uninterrupted([&] { return socket_.recv(second, zmq::recv_flags::none); })) return n;
        if (second.more()) {
            zmq::message_t rest;
            do {
                if (!uninterrupted([&] { return socket_.recv(rest, zmq::recv_flags::none); })) break;
            } while (rest.more());
            failures_.fetch_add(1);
            continue;
        }
        parser_.parseMessageHeader(std::move(first));
        try {
            parser_.parseMessageBody(std::move(second));
        } catch (const std::exception& error) {
            dropped(error.what());
        }
    }
    return n;
}

}  // namespace trelk
