// ZeroMQ sockets that send a node's messages: publishers, pushers, and the forwarder of
// messages to a peer.
#pragma once

#include "trelk/node/log_throttle.hpp"
#include "trelk/node/message_codec.hpp"
#include "trelk/node/message_forwarder.hpp"
#include "trelk/node/message_types.hpp"
#include "trelk/node/zmq/endpoint_policy.hpp"
#include "trelk/node/zmq/frames.hpp"
#include "trelk/node/zmq/subscriber_watch.hpp"
#include "trelk/node/zmq/uninterrupted.hpp"

#include <zmq.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace trelk {

class ZMQSender {
public:
    ZMQSender(zmq::context_t& context, const std::string& endpoint, SocketProperties properties);
    virtual ~ZMQSender();
    ZMQSender(const ZMQSender&) = delete;
    ZMQSender& operator=(const ZMQSender&) = delete;

    // Each throws zmq::error_t on failure, including a send that timed out. A publisher
    // never waits: a message that does not fit within the byte bound waits for room set
    // aside (see publish), or is dropped.
    std::uint64_t send(zmq::message_t frame);
    std::uint64_t sendMultipart(zmq::message_t first, zmq::message_t second);

    // The endpoint actually bound or connected ("tcp://127.0.0.1:*" resolves its port).
    std::string lastEndpoint() const { return getUninterrupted(socket_, zmq::sockopt::last_endpoint); }

    // Messages a publisher dropped for every subscriber, for the byte bound.
    std::uint64_t dropped() const { return dropped_.load(); }
    // Times a subscriber's full queue made a publisher drop messages for that subscriber
    // (which then loses all until it reads again: how many is not known).
    std::uint64_t fullQueues() const { return fullQueues_.load(); }
    // Subscribers a bound publisher disconnected because they read nothing while a message
    // would have passed the byte bound.
    std::uint64_t subscribersCut() const { return cut_.load(); }

    // What a publisher sends in place of a message it drops (the body of the notice, for
    // the same node), if anything: a node must learn of some losses.
    using DropNotice = std::function<std::optional<Message>(const zmq::message_t& body)>;
    void setDropNotice(DropNotice notice) { dropNotice_ = std::move(notice); }

    // Lets the socket act on what its connections told it: the queue of a peer that went
    // away is given back only then (ZeroMQ does so when the socket is next used). Messages
    // that wait for room are published once they fit, or dropped.
    void takeCommands();

private:
    // Whether a body of `bodySize` would pass the byte bound; `parked`: it is one of those
    // waiting for room.
    bool overBound(std::size_t bodySize, bool parked = false) const;
    // Publishes at once, or parks the message while room is being made, or drops it.
    void publish(zmq::message_t first, zmq::message_t second);
    // Publishes the parked messages that fit now, and drops those that wait in vain.
    void placeParked(SubscriberWatch::Clock::time_point now);
    // Sends to every subscriber whose queue has room.
    void publishWithoutWaiting(zmq::message_t& first, zmq::message_t& second);
    // Looks at the subscribers' connections now and then while much is queued; true when
    // it looked now.
    bool watchSubscribers(SubscriberWatch::Clock::time_point now);
    void noteRelease(SubscriberWatch::Clock::time_point now);
    // Cuts every quiet subscriber that never read (SubscriberWatch::cutSilent), or else the
    // quietest (SubscriberWatch::cutQuietest) unless what the last cut held is still being
    // let go; true when it cut one. With `silentOnly`, only the first.
    bool makeRoom(std::size_t bodySize, SubscriberWatch::Clock::time_point now, bool silentOnly = false);
    // Whether a body of `bodySize` would take the queued bytes within a quarter of the bound of
    // what may be queued with it.
    bool nearBound(std::size_t bodySize) const;
    // Counts, in queuedCost, the entries of the subscribers' queues: as measured at the last
    // look, with every subscriber's for each message published since (countEntries); measured
    // anew (measureEntries).
    void countEntries();
    void measureEntries();
    bool roomComing(std::size_t bodySize, SubscriberWatch::Clock::time_point now) const;
    // Whether no large body sent was let go for a while although one did not fit: those
    // queued wait for subscribers that take nothing (see makeRoom).
    bool largeStalled(std::size_t bodySize, SubscriberWatch::Clock::time_point now);
    // Drops the message, leaving its notice (see setDropNotice) in its place: sent at once,
    // or parked when earlier messages for its node are (`behind`).
    void drop(zmq::message_t& first, zmq::message_t& second, bool behind, SubscriberWatch::Clock::time_point now);
    void droppedOne();
    void logDropped();
    // `quiet`: how long the subscriber just cut had read nothing.
    void logCut(std::optional<SubscriberWatch::Clock::duration> quiet, std::size_t count = 1);

    zmq::socket_t socket_;
    std::optional<SubscriberWatch> watch_;  // of a bound publisher
    BoundSocketFile boundFile_;
    const bool publisher_;
    std::string endpoint_;
    std::atomic<std::uint64_t> dropped_{0};
    std::uint64_t droppedLogged_ = 0;  // the count of the last line
    std::atomic<std::uint64_t> fullQueues_{0};
    std::atomic<std::uint64_t> cut_{0};
    std::uint64_t cutLogged_ = 0;  // the count of the last line
    LogThrottle dropLog_;
    LogThrottle fullLog_;
    LogThrottle cutLog_;
    std::size_t queuedAtLastLook_ = 0;
    SubscriberWatch::Clock::time_point lastWatch_{};
    SubscriberWatch::Clock::time_point lastCutLook_{};
    std::uint64_t published_ = 0;
    std::uint64_t publishedAtMeasure_ = 0;
    std::size_t entriesMeasured_ = 0;
    std::size_t entryBytes_ = 0;  // what this sender counts in queuedCost
    SubscriberWatch::Clock::time_point releaseUntil_{};  // the last cut's queue waited for until then
    std::optional<SubscriberWatch::Clock::time_point> cutEnded_;  // when the last cut's end was told
    std::size_t queuedSeen_ = 0;
    SubscriberWatch::Clock::time_point queuedChanged_{};
    struct Parked {
        zmq::message_t first;
        zmq::message_t second;
        SubscriberWatch::Clock::time_point until;
        bool notice = false;  // never dropped
    };
    std::deque<Parked> parked_;
    std::size_t parkedBytes_ = 0;
    DropNotice dropNotice_;
    // Large bodies this sender let go unsent, and the count of those sent and let go at the
    // last look; since when it stood still while large ones did not fit.
    std::uint64_t largeDiscarded_ = 0;
    std::uint64_t largeLetGoSeen_ = 0;
    std::optional<SubscriberWatch::Clock::time_point> largeStillSince_;
};

class Publisher : public ZMQSender {
public:
    static constexpr SocketProperties socketProperty{ZMQ_PUB, SocketRole::bind};
    Publisher(zmq::context_t& context, const std::string& endpoint) : ZMQSender(context, endpoint, socketProperty) {}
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
    // See ZMQSender::setDropNotice; before the first message.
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
    zmq::context_t& context_;
    const std::string endpoint_;
    // One sender at a time on the socket.
    std::mutex mutex_;
    std::unique_ptr<S> sender_;
    typename S::DropNotice dropNotice_;
};

}  // namespace trelk
