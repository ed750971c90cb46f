// ZeroMQ sockets that receive a node's messages: pullers and subscribers.
#pragma once

#include "trelk/node/link_status.hpp"
#include "trelk/node/log_throttle.hpp"
#include "trelk/node/message_source.hpp"
#include "trelk/node/zmq/endpoint_policy.hpp"
#include "trelk/node/zmq/message_parser.hpp"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace trelk {

// One event of a socket monitor: its number and its value (a descriptor for connection
// events), from its first frame; the endpoint frame is read and let go.
struct MonitorEvent {
    std::uint16_t number = 0;
    std::uint32_t value = 0;
};
// The next event waiting on `monitor`, or nothing; an event too short to hold a number is
// skipped.
std::optional<MonitorEvent> takeMonitorEvent(zmq::socket_t& monitor);

// Who polls a receiving socket: a thread of the receiver's own, or the receiver's owner
// through the socket's descriptors and receive().
enum class Polling { ownThread, byOwner };

// Owns a receiving socket and, unless its owner polls it, the thread that polls it and
// feeds each message's frames to the parser. A frame that fails to parse is dropped;
// reception goes on. An owner that polls reads it as a MessageSource.
class ZMQReceiver : public MessageSource {
public:
    // Polled by its owner.
    ZMQReceiver(zmq::context_t& context, ZMQMessageParserInterface& parser, const std::string& endpoint,
                SocketProperties properties, const std::string& topic);
    ~ZMQReceiver() override;
    ZMQReceiver(const ZMQReceiver&) = delete;
    ZMQReceiver& operator=(const ZMQReceiver&) = delete;

    // Messages dropped because a frame failed to parse or the message had too many frames.
    std::uint64_t failures() const { return failures_.load(); }

    // Set before the polling thread starts; read-only afterwards.
    const std::string& lastEndpoint() const { return endpoint_; }

    // The state of a connecting socket's connection; never down for a binding one.
    const LinkStatus& link() const { return link_; }

    ZMQMessageParserInterface& parser() { return parser_; }

    // For an owner that polls (see MessageSource). The parser delivers to the sink.
    void deliverTo(MessageSink& sink) override { parser_.deliverTo(sink); }
    int socketFd() const override { return socketFd_; }
    int monitorFd() const override { return monitorFd_; }
    // Hands up to `limit` messages that are ready to the parser.
    int receive(int limit) override;
    bool readable() override;
    // Takes the monitor's events into link().
    void takeLinkEvents() override;

    // A connecting socket's connection went away. Until renew() further events of the
    // monitor are read and ignored.
    bool renewDue() const override { return renewDue_; }
    // Closes the old socket and monitor: ZeroMQ keeps some state of every reconnection
    // until the socket closes. link() stays down until the fresh socket connects. Throws
    // zmq::error_t when no fresh socket can be made.
    void renew() override;
    // Renewals so far; any thread.
    std::uint64_t renewals() const { return renewals_.load(); }

protected:
    // The thread that polls calls the receiver's virtual members: it starts once the
    // receiver is whole, and is stopped before the receiver is unmade.
    void startPolling(std::chrono::milliseconds timeout);
    void stopPolling();

private:
    // The socket, and for a connecting one its monitor, set up and attached to endpoint.
    struct Sockets {
        zmq::socket_t socket;
        std::optional<zmq::socket_t> monitor;
        BoundSocketFile boundFile;
    };
    Sockets open(zmq::context_t& context, const std::string& endpoint, SocketProperties properties,
                 const std::string& topic) const;
    int pollItems(zmq::pollitem_t* items);
    void poll(std::chrono::milliseconds timeout);
    int receiveReady(int limit);
    void linkEvents();
    void dropped(const char* why);

    ZMQMessageParserInterface& parser_;
    zmq::context_t& context_;
    const SocketProperties properties_;
    const std::string topic_;
    const std::string requestedEndpoint_;
    zmq::socket_t socket_;
    BoundSocketFile boundFile_;
    // Events of a connecting socket's monitor (handshake succeeded, disconnected).
    std::optional<zmq::socket_t> monitor_;
    bool renewDue_ = false;  // touched by the socket's user only
    std::atomic<std::uint64_t> renewals_{0};
    LinkStatus link_;
    std::atomic<bool> running_{true};
    std::atomic<std::uint64_t> failures_{0};
    LogThrottle dropLog_;
    std::string endpoint_;
    int socketFd_ = -1;
    int monitorFd_ = -1;
    std::thread thread_;
};

// A receiver of one kind, which its own thread polls unless its owner does.
template <std::int32_t socketType, SocketRole role>
class ReceivingSocket final : public ZMQReceiver {
public:
    static constexpr SocketProperties socketProperty{socketType, role};
    // A subscriber takes the messages of its topic, a puller every message pushed to it.
    static constexpr bool filtersByTopic = socketType == ZMQ_SUB;
    ReceivingSocket(zmq::context_t& context, ZMQMessageParserInterface& parser, const std::string& endpoint,
                    std::chrono::milliseconds timeout, const std::string& topic,
                    Polling polling = Polling::ownThread)
        : ZMQReceiver(context, parser, endpoint, socketProperty, topic) {
        if (polling == Polling::ownThread) startPolling(timeout);
    }
    ~ReceivingSocket() override { stopPolling(); }
};

using Puller = ReceivingSocket<ZMQ_PULL, SocketRole::bind>;
using Subscriber = ReceivingSocket<ZMQ_SUB, SocketRole::connect>;

}  // namespace trelk
