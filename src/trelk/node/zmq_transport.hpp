// ZeroMQ transport of remote-object messages: two frames per message, the destination
// node id as decimal text, then the message's binary form.
#pragma once

#include "trelk/node/messages.hpp"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace trelk {

zmq::message_t messageHeader(std::uint64_t nodeId);
zmq::message_t messageBody(Message msg);
// Throws cereal::Exception on a malformed frame.
Message deserializeZMQMessage(zmq::message_t frame);

// A ZeroMQ error whose text names the endpoint it concerns: ZeroMQ's own text, then
// " (endpoint)". Caught as zmq::error_t, with the same error number.
class EndpointError : public zmq::error_t {
public:
    EndpointError(int number, const std::string& endpoint);
    EndpointError(int number, const std::string& endpoint, const std::string& reason);
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Throws EndpointError (EINVAL) for a tcp endpoint whose port is neither "*" nor 1 to 65535.
void checkEndpoint(const std::string& endpoint);

// Throws EndpointError for an ipc endpoint that binding would take from someone: its path
// names a file that is not a socket (EEXIST; binding would unlink it), or a socket that
// a live process listens on (EADDRINUSE, as a tcp port in use; the listener would lose
// it silently). A socket nobody listens on, left behind by a process that ended, may be
// replaced.
void checkBindEndpoint(const std::string& endpoint);

// Bind (mode 1, after checkBindEndpoint) or connect (mode 0) a socket; throws EndpointError.
void attachSocket(zmq::socket_t& socket, const std::string& endpoint, std::int32_t mode);

// The connection of a connecting socket to its peer, as the socket's monitor tells it.
// Written by the receive thread, read by any thread.
class LinkStatus {
public:
    // True after the connection went away, until it is made again.
    bool down() const { return down_.load(std::memory_order_acquire); }
    // Counts the drops, so that a reader sees one it came too late to see as down().
    std::uint64_t drops() const { return drops_.load(std::memory_order_acquire); }
    const std::string& endpoint() const { return endpoint_; }

    void setEndpoint(std::string endpoint) { endpoint_ = std::move(endpoint); }
    void changed(bool up) {
        down_.store(!up, std::memory_order_release);
        if (!up) drops_.fetch_add(1, std::memory_order_acq_rel);
    }

private:
    std::atomic<bool> down_{false};
    std::atomic<std::uint64_t> drops_{0};
    std::string endpoint_;
};

struct SocketProperties {
    std::int32_t socketType;  // ZMQ_PUB, ZMQ_SUB, ZMQ_PULL or ZMQ_PUSH
    std::int32_t mode;        // 0 connect, 1 bind, anything else: neither
};

// Queue and size limits of every node socket.
//
// A PUSH socket whose peer does not take its messages holds the sender back for at most
// sendTimeout, after which the send fails with an error instead of waiting for ever.
// A PUB socket never waits: a subscriber whose queue is full loses the messages for it,
// while every other subscriber still gets its own (the drops are counted and logged once
// per episode). Queued bytes are bounded as well: beyond maxQueuedBytes held by the
// process's sending sockets, larger messages are refused (PUSH) or dropped (PUB).
struct TransportLimits {
    static constexpr int highWaterMark = 100000;
    // A receiving socket holds few messages, so that a peer pushing large ones faster
    // than they are handled waits on its own queue instead of filling this process.
    static constexpr int receiveHighWaterMark = 64;
    static constexpr int sendTimeoutMs = 2000;
    // Time a closing sender keeps trying to hand over frames already sent.
    static constexpr int closingLingerMs = 200;
    // Messages up to this size pass the byte bound: the message bound holds them.
    static constexpr std::size_t smallMessage = 64 * 1024;

    // The largest message body a node sends or takes (receiving sockets drop the
    // connection of a peer that sends more). Applies to sockets made afterwards.
    static std::size_t maxMessageSize();
    static std::size_t maxQueuedBytes();
    static void set(std::size_t maxMessageSize, std::size_t maxQueuedBytes);
    static void reset();

    static constexpr std::size_t defaultMaxMessageSize = std::size_t(256) << 20;
    static constexpr std::size_t defaultMaxQueuedBytes = std::size_t(1) << 30;
};

// Bytes of message bodies made by messageBody and not yet released by ZeroMQ.
std::size_t queuedBodyBytes();

// The size of a message's body frame.
std::size_t bodySize(const Message& message);

class ZMQSender {
public:
    ZMQSender(zmq::context_t& context, const std::string& endpoint, SocketProperties properties);
    virtual ~ZMQSender();
    ZMQSender(const ZMQSender&) = delete;
    ZMQSender& operator=(const ZMQSender&) = delete;

    // Each throws zmq::error_t on failure, including a send that timed out.
    std::uint64_t send(zmq::message_t frame);
    std::uint64_t sendMultipart(zmq::message_t first, zmq::message_t second);

    // The endpoint actually bound or connected ("tcp://127.0.0.1:*" resolves its port).
    std::string lastEndpoint() const { return socket_.get(zmq::sockopt::last_endpoint); }

    // Messages a publisher dropped for a subscriber whose queue was full, or for the
    // byte bound.
    std::uint64_t dropped() const { return dropped_.load(); }

private:
    bool publishWithoutWaiting(zmq::message_t& first, zmq::message_t& second);
    void droppedOne(const char* why);

    zmq::socket_t socket_;
    const bool publisher_;
    std::string endpoint_;
    std::atomic<std::uint64_t> dropped_{0};
    // Drops less than a second apart are one episode, logged once.
    std::chrono::steady_clock::time_point lastDrop_{};
};

class ZMQMessageParserInterface {
public:
    virtual ~ZMQMessageParserInterface() = default;
    virtual void parseMessageHeader(zmq::message_t&& frame) = 0;
    virtual void parseMessageBody(zmq::message_t&& frame) = 0;
    // True while what the parser handed on is not taken fast enough: the receiver then
    // leaves messages in its socket, whose queue bound holds them back.
    virtual bool backlogged() const { return false; }
    // From now on, decoded messages go to the sink instead of wherever they went.
    virtual void deliverTo(MessageSink& sink) {}
};

// Who polls a receiving socket: a thread of the receiver's own, or the receiver's owner
// through the socket's descriptors and receive().
enum class Polling { ownThread, byOwner };

// Owns a receiving socket and, unless its owner polls it, the thread that polls it and
// feeds each message's frames to the parser. A frame that fails to parse is dropped;
// reception goes on.
class ZMQReceiver {
public:
    ZMQReceiver(zmq::context_t& context, ZMQMessageParserInterface& parser, const std::string& endpoint,
                std::chrono::milliseconds timeout, SocketProperties properties, const std::string& topic,
                Polling polling = Polling::ownThread);
    virtual ~ZMQReceiver();
    ZMQReceiver(const ZMQReceiver&) = delete;
    ZMQReceiver& operator=(const ZMQReceiver&) = delete;

    // Messages dropped because a frame failed to parse or the message had too many frames.
    std::uint64_t failures() const { return failures_.load(); }

    // Set before the receive thread starts; read-only afterwards.
    const std::string& lastEndpoint() const { return endpoint_; }

    // The state of a connecting socket's connection; never down for a binding one.
    const LinkStatus& link() const { return link_; }

    ZMQMessageParserInterface& parser() { return parser_; }

    // For an owner that polls. The descriptors signal edges: each tells of what came
    // after the last receive() that took less than it was allowed to (or the last
    // readable()), resp. after the last takeLinkEvents(); only then may the owner sleep
    // on them. The monitor's is -1 when there is none. The socket, and the monitor, may
    // pass from thread to thread, used by one at a time.
    int socketFd() const { return socketFd_; }
    int monitorFd() const { return monitorFd_; }
    // Hands up to `limit` messages that are ready to the parser. True when a message was
    // taken. Failures are counted, never thrown.
    bool receive(int limit);
    // True when a message is ready.
    bool readable();
    // Takes the monitor's events into link().
    void takeLinkEvents();

private:
    int pollItems(zmq::pollitem_t* items);
    void poll(std::chrono::milliseconds timeout);
    int receiveReady(int limit);
    void linkEvents();

    ZMQMessageParserInterface& parser_;
    zmq::socket_t socket_;
    // Events of a connecting socket's monitor (connected, disconnected).
    std::optional<zmq::socket_t> monitor_;
    LinkStatus link_;
    std::atomic<bool> running_{true};
    std::atomic<std::uint64_t> failures_{0};
    std::string endpoint_;
    int socketFd_ = -1;
    int monitorFd_ = -1;
    std::thread thread_;
};

class Publisher : public ZMQSender {
public:
    static constexpr SocketProperties socketProperty{ZMQ_PUB, 1};
    Publisher(zmq::context_t& context, const std::string& endpoint) : ZMQSender(context, endpoint, socketProperty) {}
};

class Pusher : public ZMQSender {
public:
    static constexpr SocketProperties socketProperty{ZMQ_PUSH, 0};
    Pusher(zmq::context_t& context, const std::string& endpoint) : ZMQSender(context, endpoint, socketProperty) {}
};

class Puller : public ZMQReceiver {
public:
    static constexpr SocketProperties socketProperty{ZMQ_PULL, 1};
    // A puller takes every message pushed to it.
    static constexpr bool filtersByTopic = false;
    Puller(zmq::context_t& context, ZMQMessageParserInterface& parser, const std::string& endpoint,
           std::chrono::milliseconds timeout, const std::string& topic,
           Polling polling = Polling::ownThread)
        : ZMQReceiver(context, parser, endpoint, timeout, socketProperty, topic, polling) {}
};

class Subscriber : public ZMQReceiver {
public:
    static constexpr SocketProperties socketProperty{ZMQ_SUB, 0};
    static constexpr bool filtersByTopic = true;
    Subscriber(zmq::context_t& context, ZMQMessageParserInterface& parser, const std::string& endpoint,
               std::chrono::milliseconds timeout, const std::string& topic,
               Polling polling = Polling::ownThread)
        : ZMQReceiver(context, parser, endpoint, timeout, socketProperty, topic, polling) {}
};

class MessageForwarderInterface {
public:
    virtual ~MessageForwarderInterface() = default;
    virtual void forward(std::uint64_t destination, Message&& msg) = 0;
};

// Throws std::length_error naming both sizes when a body is above the size limit.
void checkBodySize(std::size_t size);

template <class S>
class ZMQMessageForwarder : public MessageForwarderInterface {
public:
    ZMQMessageForwarder(zmq::context_t& context, const std::string& endpoint) : sender_(context, endpoint) {}
    // Throws std::length_error for a message above the size limit, and what the sender
    // throws.
    void forward(std::uint64_t destination, Message&& msg) override {
        checkBodySize(bodySize(msg));
        sender_.sendMultipart(messageHeader(destination), messageBody(std::move(msg)));
    }
    const S& sender() const { return sender_; }

private:
    S sender_;
};

// Decodes body frames onto a node's channel, or hands them to a sink. With an exact topic, a message is taken
// only when its first frame equals that topic byte for byte: subscriptions match by
// prefix, so node 1 would otherwise also take node 10's messages.
class DispatcherMessageParser : public ZMQMessageParserInterface {
public:
    explicit DispatcherMessageParser(MessageChannel& channel, std::optional<std::string> exactTopic = std::nullopt)
        : channel_(channel), exactTopic_(std::move(exactTopic)) {}

    void parseMessageHeader(zmq::message_t&& frame) override;
    void parseMessageBody(zmq::message_t&& frame) override;
    // The channel holds more than maxQueuedBytes / 4 by the recent average body size;
    // never while a sink takes the messages at once.
    bool backlogged() const override;
    void deliverTo(MessageSink& sink) override { sink_ = &sink; }

private:
    MessageChannel& channel_;
    MessageSink* sink_ = nullptr;
    std::optional<std::string> exactTopic_;
    bool accepted_ = true;
    double averageBodySize_ = 0;
};

}  // namespace trelk
