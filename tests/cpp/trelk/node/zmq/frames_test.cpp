// Body frames beyond their byte layout (trelk/node/messages_test.cpp): the size bound, frames
// cut anywhere, which fail cleanly and give their memory back, and what a child of fork counts.
#include "support/bytes.hpp"
#include "support/wait.hpp"
#include "trelk/node/zmq/frames.hpp"
#include "trelk/node/zmq/transport_limits.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

using namespace trelk;
using testutil::bytes;

namespace {

struct MessageSizeLimit {
    explicit MessageSizeLimit(std::size_t limit) { TransportLimits::set(limit, TransportLimits::defaultMaxQueuedBytes); }
    ~MessageSizeLimit() { TransportLimits::reset(); }
};

zmq::message_t frameOf(const Buffer& bytes) { return zmq::message_t(bytes.data(), bytes.size()); }

}  // namespace

TEST(FrameLimits, BodiesUpToTheLimitPass) {
    const MessageSizeLimit limit(1000);
    const struct {
        std::size_t size;
        const char* text;  // nullptr: accepted
    } cases[] = {
        {0, nullptr},
        {999, nullptr},
        {1000, nullptr},
        {1001, "A message of 1001 bytes exceeds the limit of 1000 bytes"},
        {std::size_t(-1), "A message of 18446744073709551615 bytes exceeds the limit of 1000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        if (c.text == nullptr)
            EXPECT_NO_THROW(checkBodySize(c.size));
        else
            EXPECT_THROW_TEXT(checkBodySize(c.size), std::length_error, c.text);
    }
}

TEST(FrameLimits, ResetRestoresTheDefaults) {
    {
        const MessageSizeLimit limit(10);
        EXPECT_EQ(TransportLimits::maxMessageSize(), 10u);
    }
    EXPECT_EQ(TransportLimits::maxMessageSize(), TransportLimits::defaultMaxMessageSize);
    EXPECT_EQ(TransportLimits::maxQueuedBytes(), TransportLimits::defaultMaxQueuedBytes);
    EXPECT_NO_THROW(checkBodySize(TransportLimits::defaultMaxMessageSize));
    EXPECT_THROW(checkBodySize(TransportLimits::defaultMaxMessageSize + 1), std::length_error);
}

// Every cut before the end of the payload fails with the archive's error; a cut in the
// incarnation trailer leaves a message without one. No frame stays counted as queued.
TEST(FrameLimits, TruncatedFramesFailCleanly) {
    const messages::Header header{1, 2, 3, StoreCommand::call, 4};
    const Message kinds[] = {messages::Set{header, bytes("01 02 03"), 77},
                             messages::Call{header, nullptr, bytes("AA"), nullptr},
                             messages::Response{5, StoreCommand::error, bytes("10 20 30 40")}, Message()};
    const std::size_t base = queuedBodyBytes();
    for (const Message& message : kinds) {
        SCOPED_TRACE(message.index());
        const Buffer whole = encodeMessage(message);
        const std::size_t trailer = incarnationOf(message) != 0 ? incarnationTrailerSize : 0;
        ASSERT_EQ(whole.size(), bodySize(message));
        for (std::size_t size = 0; size < whole.size(); ++size) {
            SCOPED_TRACE(size);
            const Buffer cut(whole.begin(), whole.begin() + std::ptrdiff_t(size));
            if (size < whole.size() - trailer) {
                EXPECT_THROW(deserializeZMQMessage(frameOf(cut)), cereal::Exception);
            } else {
                const Message back = deserializeZMQMessage(frameOf(cut));
                EXPECT_EQ(back.index(), message.index());
                EXPECT_EQ(incarnationOf(back), 0u);
            }
        }
        EXPECT_EQ(encodeMessage(deserializeZMQMessage(messageBody(message))), whole);
        EXPECT_EQ(queuedBodyBytes(), base);
    }
}

// What the parent queued is not the child's to send: the child of a fork counts none of it,
// neither the bodies nor the entries of the subscriber queues that hold them (a parent's
// 200,000 small messages for 8 subscribers), so that its own first send is not refused.
// The parent keeps its counts.
TEST(FrameLimits, AForkedChildCountsNothingOfWhatItsParentQueued) {
    constexpr std::ptrdiff_t entries = std::ptrdiff_t(100) << 20;
    addQueuedEntries(entries);
    struct Entries {
        ~Entries() { addQueuedEntries(-entries); }
    } takenBack;
    messages::Call call;
    call.payload = Buffer(1024, 1);
    const zmq::message_t held = messageBody(std::move(call));
    const std::size_t parent[] = {queuedCost(), queuedBodyBytes(), queuedBodyCount()};
    ASSERT_GE(parent[0], std::size_t(entries) + 1024);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::size_t counted[] = {queuedCost(), queuedBodyBytes(), queuedBodyCount()};
        ::_exit(::write(fds[1], counted, sizeof counted) == sizeof counted ? 0 : 1);
    }
    ::close(fds[1]);
    int status = 0;
    if (!testutil::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(30))) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ::close(fds[0]);
        FAIL() << "the child did not end";
    }
    std::size_t counted[3] = {1, 1, 1};
    const ssize_t got = ::read(fds[0], counted, sizeof counted);
    ::close(fds[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == ssize_t(sizeof counted)) << "status " << status;
    EXPECT_EQ(counted[0], 0u) << "bytes counted as queued in the child";
    EXPECT_EQ(counted[1], 0u) << "body bytes counted in the child";
    EXPECT_EQ(counted[2], 0u) << "bodies counted in the child";
    EXPECT_EQ(queuedCost(), parent[0]);
    EXPECT_EQ(queuedBodyBytes(), parent[1]);
    EXPECT_EQ(queuedBodyCount(), parent[2]);
}
