#include "support/bytes.hpp"
#include "support/wait.hpp"
#include "trelk/node/zmq/transport.hpp"
#include "trelk/node/zmq/transport_limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace trelk;
using namespace std::chrono_literals;

namespace {

// Records the frames a receiver hands over.
class RecordingParser : public ZMQMessageParserInterface {
public:
    void parseMessageHeader(zmq::message_t&& frame) override {
        std::lock_guard<std::mutex> lock(mutex);
        headers.emplace_back(frame.data<char>(), frame.size());
    }
    void parseMessageBody(zmq::message_t&& frame) override {
        std::lock_guard<std::mutex> lock(mutex);
        bodies.emplace_back(frame.data<char>(), frame.size());
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return headers.size();
    }
    std::mutex mutex;
    std::vector<std::string> headers, bodies;
};

}  // namespace

// The socket's subscription matches by prefix; the node's parser then keeps only the
// messages whose destination frame is exactly its own id.
TEST(Transport, SubscriptionsMatchPrefixesParsersMatchExactly) {
    zmq::context_t context;
    Publisher publisher(context, "tcp://127.0.0.1:*");
    RecordingParser recording;
    Subscriber subscriber(context, recording, publisher.lastEndpoint(), 100ms, "7");
    MessageChannel channel;
    DispatcherMessageParser exact(channel, std::string("7"));

    // Wait until the subscription has reached the publisher. Warm-up messages (to 79)
    // may still arrive after the first one: they are left out below.
    ASSERT_TRUE(testutil::waitUntil([&] {
        publisher.sendMultipart(messageHeader(79), messageBody(messages::Response{79, StoreCommand::response, {}}));
        return recording.count() > 0;
    }));
    for (const std::uint64_t destination : {70, 8, 712, 7})
        publisher.sendMultipart(messageHeader(destination),
                                messageBody(messages::Response{destination, StoreCommand::response, {}}));
    ASSERT_TRUE(testutil::waitUntil([&] {
        std::lock_guard<std::mutex> lock(recording.mutex);
        return !recording.headers.empty() && recording.headers.back() == "7" &&
               recording.bodies.size() == recording.headers.size();
    }));
    std::lock_guard<std::mutex> lock(recording.mutex);
    std::vector<std::string> headers;
    for (std::size_t i = 0; i < recording.headers.size(); ++i) {
        if (recording.headers[i] == "79") continue;
        headers.push_back(recording.headers[i]);
        exact.parseMessageHeader(zmq::message_t(recording.headers[i].data(), recording.headers[i].size()));
        exact.parseMessageBody(zmq::message_t(recording.bodies[i].data(), recording.bodies[i].size()));
    }
    EXPECT_EQ(headers, (std::vector<std::string>{"70", "712", "7"}));
    Message taken;
    ASSERT_TRUE(channel.try_dequeue(taken));
    EXPECT_EQ(std::get<messages::Response>(taken).destination, 7u);
    EXPECT_FALSE(channel.try_dequeue(taken));
}

TEST(Transport, ForwardSendsTwoFramesAndSingleFramesReachOnlyTheHeaderParser) {
    zmq::context_t context;
    RecordingParser recording;
    Puller puller(context, recording, "tcp://127.0.0.1:*", 100ms, "ignored");
    ZMQMessageForwarder<Pusher> forwarder(context, puller.lastEndpoint());
    forwarder.forward(5, messages::Set{{0, 5, 1, StoreCommand::set, 0}, testutil::bytes("01 02 03")});
    {
        zmq::socket_t raw(context, ZMQ_PUSH);
        raw.set(zmq::sockopt::linger, 1000);
        raw.connect(puller.lastEndpoint());
        raw.send(zmq::str_buffer("single"), zmq::send_flags::none);
    }
    // A message's header is recorded before its body: wait for both.
    ASSERT_TRUE(testutil::waitUntil([&] {
        std::lock_guard<std::mutex> lock(recording.mutex);
        return recording.headers.size() == 2 && !recording.bodies.empty();
    }));
    std::lock_guard<std::mutex> lock(recording.mutex);
    // Two sockets: no order between their messages.
    std::vector<std::string> headers = recording.headers;
    std::sort(headers.begin(), headers.end());
    EXPECT_EQ(headers, (std::vector<std::string>{"5", "single"}));
    ASSERT_EQ(recording.bodies.size(), 1u);
    EXPECT_EQ(recording.bodies[0].size(), 48u + 3u);
}

// A send that no peer takes fails after the send time-out instead of blocking for ever.
TEST(Transport, SendWithoutPeerTimesOut) {
    zmq::context_t context;
    ZMQSender lonely(context, "tcp://127.0.0.1:*", SocketProperties{ZMQ_PUSH, SocketRole::bind});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(lonely.sendMultipart(messageHeader(1), messageBody(Message())), zmq::error_t);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(TransportLimits::sendTimeoutMs - 100));
    EXPECT_LT(waited, std::chrono::milliseconds(TransportLimits::sendTimeoutMs + 2000));
}

// An unattached socket is neither bound nor connected.
TEST(Transport, UnattachedSocketsHaveNoEndpoint) {
    zmq::context_t context;
    RecordingParser recording;
    ZMQReceiver receiver(context, recording, "not used", SocketProperties{ZMQ_SUB, SocketRole::unattached}, "7");
    ZMQSender sender(context, "not used", SocketProperties{ZMQ_PUB, SocketRole::unattached});
    EXPECT_EQ(receiver.lastEndpoint(), "");
    EXPECT_EQ(sender.lastEndpoint(), "");
}

namespace {

struct ByteBound {
    explicit ByteBound(std::size_t limit) { TransportLimits::set(TransportLimits::defaultMaxMessageSize, limit); }
    ~ByteBound() { TransportLimits::reset(); }
};

// A subscriber to everything that takes one message (so that its subscription is known to
// have reached the publisher) and then none; its system's buffers hold a few kilobytes.
struct SilentSubscriber {
    explicit SilentSubscriber(const std::string& endpoint) {
        socket.set(zmq::sockopt::reconnect_ivl, -1);
        socket.set(zmq::sockopt::rcvhwm, 1);
        socket.set(zmq::sockopt::rcvbuf, 4096);
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(endpoint);
        socket.set(zmq::sockopt::subscribe, "");
    }
    bool tookOne() {
        if (took) return true;
        zmq::pollitem_t item{static_cast<void*>(socket), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, std::chrono::milliseconds(10));
        for (zmq::message_t part; socket.recv(part, zmq::recv_flags::dontwait);)
            if (!part.more()) took = true;
        return took;
    }
    zmq::context_t context;
    zmq::socket_t socket{context, zmq::socket_type::sub};
    bool took = false;
};

// Reads the messages of `topics` on a thread of its own and keeps, for each topic, the
// destinations of its responses in the order they came.
struct OrderReader {
    OrderReader(const std::string& endpoint, const std::vector<std::string>& topics) {
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(endpoint);
        for (const auto& topic : topics) socket.set(zmq::sockopt::subscribe, topic);
        thread = std::thread([this] {
            std::string topic;
            while (running.load()) {
                zmq::pollitem_t item{static_cast<void*>(socket), 0, ZMQ_POLLIN, 0};
                zmq::poll(&item, 1, std::chrono::milliseconds(20));
                for (zmq::message_t part; socket.recv(part, zmq::recv_flags::dontwait);) {
                    if (part.more()) {
                        topic.assign(part.data<char>(), part.size());
                        continue;
                    }
                    const Message message = deserializeZMQMessage(std::move(part));
                    std::lock_guard<std::mutex> lock(mutex);
                    got[topic].push_back(std::get<messages::Response>(message).destination);
                }
            }
        });
    }
    ~OrderReader() {
        running = false;
        thread.join();
    }
    std::vector<std::uint64_t> of(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mutex);
        return got[topic];
    }
    zmq::context_t context;
    zmq::socket_t socket{context, zmq::socket_type::sub};
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::map<std::string, std::vector<std::uint64_t>> got;
    std::thread thread;
};

zmq::message_t numberedBody(std::uint64_t number, std::size_t size) {
    return messageBody(messages::Response{number, StoreCommand::response, Payload(Buffer(size, 0x5A))});
}

}  // namespace

// Two silent subscribers to everything hold their shares of the byte bound (they hold the
// same bodies, a third of it each once half of it is held): what passes those is dropped
// for them alone. A reader of node 41 beside them gets every one of its messages, in the
// order they were published, small and large, while far more than the bound is published.
TEST(Transport, WhatPassesASubscribersShareIsDroppedForItAloneAndAReaderGetsAllInOrder) {
    constexpr std::size_t kilobyte = 1024, megabyte = 1 << 20, bound = 8 * megabyte;
    ByteBound limit(bound);
    zmq::context_t context;
    Publisher publisher(context, "tcp://127.0.0.1:*");
    SilentSubscriber first(publisher.lastEndpoint()), second(publisher.lastEndpoint());
    OrderReader reader(publisher.lastEndpoint(), {"41", "5"});
    ASSERT_TRUE(testutil::waitUntil([&] {
        publisher.sendMultipart(messageHeader(5), numberedBody(0, 16));
        const bool firstTook = first.tookOne(), secondTook = second.tookOne();
        return firstTook && secondTook && !reader.of("5").empty();
    }));
    constexpr std::uint64_t count = 400;
    for (std::uint64_t i = 0; i < count; ++i) {
        publisher.sendMultipart(messageHeader(41), numberedBody(i, i % 10 == 9 ? 300 * kilobyte : kilobyte));
        // Node 900's messages only the silent subscribers take.
        publisher.sendMultipart(messageHeader(900), numberedBody(i, 64 * kilobyte));
        EXPECT_LE(queuedCost(), bound + 400 * kilobyte);
        // The reader is not held to its share while it keeps up.
        if (i % 10 == 9) testutil::waitUntil([&] { return reader.of("41").size() > i; });
    }
    ASSERT_TRUE(testutil::waitUntil([&] { return reader.of("41").size() >= count; }))
        << reader.of("41").size() << " came; " << publisher.dropped() << " dropped";
    std::vector<std::uint64_t> expected(count);
    for (std::uint64_t i = 0; i < count; ++i) expected[i] = i;
    EXPECT_EQ(reader.of("41"), expected);
    EXPECT_GT(publisher.dropped(), 0u) << "the silent subscribers never passed their shares";
    EXPECT_EQ(publisher.subscribersCut(), 0u) << "cut although the reader had room";
}
