// The sockets that send a node's messages: a client's pusher, a hub's publisher
// (publisher.hpp), and the forwarder of messages to a peer.
#pragma once

#include "trelk/node/message_codec.hpp"
#include "trelk/node/message_forwarder.hpp"
#include "trelk/node/message_types.hpp"
#include "trelk/node/zmq/endpoint_policy.hpp"
#include "trelk/node/zmq/frames.hpp"
#include "trelk/node/zmq/publisher.hpp"
#include "trelk/node/zmq/uninterrupted.hpp"

#include <zmq.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace trelk {

// A ZeroMQ socket that sends to one peer: it waits for room for at most the send timeout.
class ZMQSender {
public:
    ZMQSender(zmq::context_t& context, const std::string& endpoint, SocketProperties properties);
    virtual ~ZMQSender();
    ZMQSender(const ZMQSender&) = delete;
    ZMQSender& operator=(const ZMQSender&) = delete;

    // Each throws zmq::error_t on failure, including a send that timed out; a message
    // whose body would pass the byte bound is refused (std::runtime_error).
    std::uint64_t send(zmq::message_t frame);
    std::uint64_t sendMultipart(zmq::message_t first, zmq::message_t second);

    // The endpoint actually bound or connected ("tcp://127.0.0.1:*" resolves its port).
    std::string lastEndpoint() const { return getUninterrupted(socket_, zmq::sockopt::last_endpoint); }

    // A sender refuses what it cannot send: it has no notice to send in its place.
    using DropNotice = Publisher::DropNotice;
    void setDropNotice(DropNotice) {}

    // Lets the socket act on what its connections told it.
    void takeCommands();

private:
    zmq::socket_t socket_;
    BoundSocketFile boundFile_;
    std::string endpoint_;
};

class Pusher : public ZMQSender {
public:
    static constexpr SocketProperties socketProperty{ZMQ_PUSH, SocketRole::connect};
    Pusher(zmq::context_t& context, const std::string& endpoint) : ZMQSender(context, endpoint, socketProperty) {}
};

template <class S>
class ZMQMessageForwarder : public MessageForwarderInterface {
public:
    ZMQMessageForwarder(zmq::context_t& context, const std::string& endpoint)
        : context_(context), endpoint_(endpoint), sender_(std::make_unique<S>(context, endpoint)) {}
    // See Publisher::setDropNotice; before the first message.
    void setDropNotice(typename S::DropNotice notice) {
        std::lock_guard<std::mutex> lock(mutex_);
        dropNotice_ = notice;
        sender_->setDropNotice(std::move(notice));
    }
    // Throws std::length_error for a message above the size limit, and what the sender
    // throws. The frames are made before the socket's lock is taken: other senders wait
    // for the socket alone.
    void forward(std::uint64_t destination, Message&& msg) override {
        checkSize(msg);
        if constexpr (std::is_same<S, Publisher>::value)
            if (hasSplitPayload(msg)) return forwardSplit(destination, std::move(msg));
        zmq::message_t header = messageHeader(destination);
        zmq::message_t body = messageBody(std::move(msg));
        std::lock_guard<std::mutex> lock(mutex_);
        sender_->sendMultipart(std::move(header), std::move(body));
    }
    void checkSize(const Message& msg) const override { checkBodySize(bodySize(msg)); }
    void tidy() override {
        std::lock_guard<std::mutex> lock(mutex_);
        sender_->takeCommands();
    }
    // Frames the old socket holds get its closing linger.
    void renew() override {
        if (S::socketProperty.role != SocketRole::connect) return;
        auto fresh = std::make_unique<S>(context_, endpoint_);
        std::lock_guard<std::mutex> lock(mutex_);
        fresh->setDropNotice(dropNotice_);
        sender_.swap(fresh);
    }
    const S& sender() const { return *sender_; }

private:
    // A payload in two parts goes as they lie (Publisher::sendMultipart of three).
    void forwardSplit(std::uint64_t destination, Message&& msg) {
        zmq::message_t header = messageHeader(destination);
        auto [body, rest] = messageBodyParts(std::move(msg));
        std::lock_guard<std::mutex> lock(mutex_);
        sender_->sendMultipart(std::move(header), std::move(body), std::move(rest));
    }

    zmq::context_t& context_;
    const std::string endpoint_;
    // One sender at a time on the socket.
    std::mutex mutex_;
    std::unique_ptr<S> sender_;
    typename S::DropNotice dropNotice_;
};

}  // namespace trelk
