#include "support/bytes.hpp"
#include "support/wait.hpp"
#include "trelk/node/zmq/transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
