// The node's parser: which messages it takes by their destination frame, what it does
// with bodies it cannot decode, and when it holds the receiver back.
#include "support/bytes.hpp"
#include "trelk/node/messages.hpp"
#include "trelk/node/zmq/frames.hpp"
#include "trelk/node/zmq/message_parser.hpp"
#include "trelk/node/zmq/transport_limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace trelk;
using testutil::bytes;

namespace {

// The frame copies the text, so it may outlive the string, and it has no terminating zero: "7" is
// one byte and "" an empty frame.
zmq::message_t textFrame(const std::string& text) { return zmq::message_t(text.data(), text.size()); }

// The destination is written into the body and is independent of the header frame, so a test can
// put a body for 3 behind a header of "30".
zmq::message_t responseBody(std::uint64_t destination, Buffer payload = {}) {
    return messageBody(messages::Response{destination, StoreCommand::response, std::move(payload)});
}

// Keeps messages in the order they are handed over. A parser given this sink goes on using it for
// later bodies, so it must live as long as bodies are parsed.
struct CollectingSink : MessageSink {
    void take(Message&& message) override { taken.push_back(std::move(message)); }
    std::vector<Message> taken;
};

// queued: one message waits in the channel. ignored: no exception and no message. fails:
// cereal::Exception and no message.
enum class Outcome { queued, ignored, fails };

// The limits are shared by the whole process. The destructor restores the defaults, not the values
// before it, so two of these must not be nested; it also runs when an ASSERT leaves the test
// early.
struct QueuedBytesLimit {
    explicit QueuedBytesLimit(std::size_t limit) { TransportLimits::set(TransportLimits::defaultMaxMessageSize, limit); }
    ~QueuedBytesLimit() { TransportLimits::reset(); }
};

}  // namespace

// A body is decoded only when its destination frame is the exact topic; a body that is
// not decoded cannot fail, one that is fails with the archive's error and queues nothing.
TEST(MessageParser, ExactTopicsDecideWhatIsDecoded) {
    const Buffer valid = encodeMessage(messages::Response{7, StoreCommand::response, bytes("01 02")});
    const Buffer truncated(valid.begin(), valid.begin() + 10);
    const Buffer garbage = bytes("FF FF FF FF 00");
    const Buffer empty;
    // ZeroMQ subscriptions match by prefix, so a subscriber of "7" is also sent "70". The last two
    // rows do the same at the largest 64-bit number: the header is the topic without its last
    // digit.
    const struct {
        std::optional<std::string> topic;
        std::string header;
        // Refers to the buffers above, which must therefore outlive the table.
        const Buffer& body;
        Outcome outcome;
    } cases[] = {
        {std::nullopt, "12", valid, Outcome::queued},
        {std::nullopt, "", valid, Outcome::queued},
        {std::nullopt, "12", truncated, Outcome::fails},
        {std::string("7"), "7", valid, Outcome::queued},
        {std::string("7"), "70", valid, Outcome::ignored},
        {std::string("7"), "07", valid, Outcome::ignored},
        {std::string("7"), "", valid, Outcome::ignored},
        {std::string("7"), "7", truncated, Outcome::fails},
        {std::string("7"), "7", garbage, Outcome::fails},
        {std::string("7"), "7", empty, Outcome::fails},
        {std::string("7"), "70", truncated, Outcome::ignored},
        {std::string("7"), "8", garbage, Outcome::ignored},
        {std::string("18446744073709551615"), "18446744073709551615", valid, Outcome::queued},
        {std::string("18446744073709551615"), "1844674407370955161", valid, Outcome::ignored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic.value_or("(any)") + " <- " + c.header + ", " + std::to_string(c.body.size()) + " bytes");
        MessageChannel channel;
        DispatcherMessageParser parser(channel, c.topic);
        parser.parseMessageHeader(textFrame(c.header));
        // A fresh copy for each case, because parsing takes the frame by rvalue while several rows
        // share one buffer.
        zmq::message_t body(c.body.data(), c.body.size());
        if (c.outcome == Outcome::fails)
            EXPECT_THROW(parser.parseMessageBody(std::move(body)), cereal::Exception);
        else
            EXPECT_NO_THROW(parser.parseMessageBody(std::move(body)));
        Message taken;
        ASSERT_EQ(channel.try_dequeue(taken), c.outcome == Outcome::queued);
        // Only rows with the valid body are queued, so encoding the message again must give back
        // exactly those bytes.
        if (c.outcome == Outcome::queued) EXPECT_EQ(encodeMessage(taken), valid);
        EXPECT_FALSE(channel.try_dequeue(taken));
    }
}

// Each header decides for the body behind it only.
TEST(MessageParser, EachHeaderDecidesForItsOwnBody) {
    MessageChannel channel;
    DispatcherMessageParser parser(channel, std::string("3"));
    for (const char* header : {"3", "30", "3", "4", "3"}) {
        parser.parseMessageHeader(textFrame(header));
        // The second character is the terminator for "3" and "4", which carry 33, and '0' for
        // "30", which carries 44. A body wrongly let through thus shows as a 44 or as a fourth 33.
        parser.parseMessageBody(responseBody(3, bytes(header[1] == 0 ? "33" : "44")));
    }
    std::vector<Buffer> payloads;
    for (Message taken; channel.try_dequeue(taken);) {
        const Payload& payload = std::get<messages::Response>(taken).payload;
        payloads.emplace_back(payload.begin(), payload.end());
    }
    EXPECT_EQ(payloads, (std::vector<Buffer>{bytes("33"), bytes("33"), bytes("33")}));
}

TEST(MessageParser, ASinkTakesTheMessagesInsteadOfTheChannel) {
    MessageChannel channel;
    DispatcherMessageParser parser(channel);
    CollectingSink sink;
    parser.parseMessageHeader(textFrame("1"));
    parser.parseMessageBody(responseBody(1));
    // Switching does not move what already waits: message 1 stays in the channel and only message
    // 2 reaches the sink.
    parser.deliverTo(sink);
    parser.parseMessageHeader(textFrame("2"));
    parser.parseMessageBody(responseBody(2));
    ASSERT_EQ(sink.taken.size(), 1u);
    EXPECT_EQ(std::get<messages::Response>(sink.taken[0]).destination, 2u);
    EXPECT_EQ(channel.size_approx(), 1u);
    parser.parseMessageHeader(textFrame("3"));
    EXPECT_THROW(parser.parseMessageBody(textFrame("abc")), cereal::Exception);
    EXPECT_EQ(sink.taken.size(), 1u);
}

// Large bodies piling up in the channel hold the receiver back until they are taken;
// a sink, which takes them at once, never does.
TEST(MessageParser, QueuedBytesHoldTheReceiverBack) {
    const QueuedBytesLimit limit(64 * 1024);
    MessageChannel channel;
    DispatcherMessageParser parser(channel);
    EXPECT_FALSE(parser.backlogged());
    int parsed = 0;
    // The cap ends the loop if the parser never reports a backlog: 100 bodies are 800 KB, over
    // twelve times the limit.
    while (!parser.backlogged() && parsed < 100) {
        parser.parseMessageHeader(textFrame("1"));
        parser.parseMessageBody(responseBody(1, Buffer(8 * 1024, 1)));
        ++parsed;
    }
    EXPECT_TRUE(parser.backlogged());
    EXPECT_GT(parsed, 1);
    // The last body taken lives until the loop's scope ends, so it is gone before the check below.
    for (Message taken; channel.try_dequeue(taken);) {
    }
    EXPECT_FALSE(parser.backlogged());

    // These messages bypass the parser and carry no payload, yet as many as were parsed before
    // must hold the receiver back again.
    for (int i = 0; i < parsed; ++i) channel.enqueue(Message());
    EXPECT_TRUE(parser.backlogged());
    CollectingSink sink;
    // The channel is still full here; with a sink set, what waits in it no longer matters.
    parser.deliverTo(sink);
    EXPECT_FALSE(parser.backlogged());
}
