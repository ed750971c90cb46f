// Calls that cannot be answered end at once: closed stores, lost connections, abandoned
// waits, error replies, and endpoint errors that name their endpoint.
#include "node_support.hpp"
#include "support/bytes.hpp"
#include "support/wait.hpp"
#include "trelk/node/dispatcher.hpp"
#include "trelk/node/messages.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/node/rpc.hpp"
#include "trelk/node/zmq/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace trelk;
using namespace std::chrono_literals;

namespace {

// Refuses what is above the size limit, as the node's forwarder does.
class CountingForwarder : public MessageForwarderInterface {
public:
    void checkSize(const Message& message) const override { checkBodySize(bodySize(message)); }
    void forward(std::uint64_t destination, Message&&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        destinations_.push_back(destination);
    }
    std::vector<std::uint64_t> destinations() {
        std::lock_guard<std::mutex> lock(mutex_);
        return destinations_;
    }

private:
    std::mutex mutex_;
    std::vector<std::uint64_t> destinations_;
};

struct CallFailures : ::testing::Test {
    MessageChannel channel;
    Store store{channel, 3};
    CountingForwarder forwarder;
    LinkStatus link;
    Dispatcher dispatcher{3, channel, forwarder, &store, &link};

    RPCFuture<std::uint64_t> call(std::uint64_t storeId, StoreCommand command = StoreCommand::call) {
        auto rpc = makeRPCFuture<std::uint64_t>();
        channel.enqueue(makeCall(storeId, 0, command, 0, {}, rpc));
        return rpc;
    }
    void closeNotice(std::uint64_t storeId) {
        channel.enqueue(messages::Response{3, StoreCommand::storeClosed, serializeToBuffer(std::string(), storeId)});
    }
};

// A served failure: the first field is empty, so a caller that matches replies by their
// leading correlation id alone finds no call; velto's caller reads the id behind it.
TEST_F(CallFailures, ErrorRepliesReachOnlyCallersThatKnowThem) {
    const std::string cid = correlationId(0);
    const messages::Response error = ErrorMessage(3, cid, "served failure");
    ByteInputStream plain(error.payload);
    EXPECT_EQ(deserializeElement<std::string>(plain), "");
    EXPECT_EQ(deserializeElement<std::string>(plain), cid);
    EXPECT_EQ(deserializeElement<std::string>(plain), "served failure");

    // Filed as the dispatcher's first call, answered by the error reply.
    auto rpc = call(9);
    ASSERT_TRUE(testutil::waitUntil([&] { return dispatcher.pendingCalls() == 1; }));
    channel.enqueue(error);
    ASSERT_EQ(rpc.future.wait_for(5s), std::future_status::ready);
    EXPECT_THROW_TEXT(rpc.future.get(), std::runtime_error, "served failure");

    // A reply with the same id but another command still finds nothing to run.
    channel.enqueue(ResponseMessage(3, cid, std::uint64_t(5)));
    EXPECT_EQ(call(3, StoreCommand::report).future.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(testutil::waitUntil([&] { return dispatcher.pendingCalls() == 0; }));
}

TEST_F(CallFailures, ClosedStoresFailWaitingAndLaterCallsUntilAskedAgain) {
    auto waiting = call(9);
    auto other = call(8);
    ASSERT_TRUE(testutil::waitUntil([&] { return dispatcher.pendingCalls() == 2; }));
    closeNotice(9);
    ASSERT_EQ(waiting.future.wait_for(5s), std::future_status::ready);
    EXPECT_THROW_TEXT(waiting.future.get(), std::runtime_error, "Store with ID: 9 has closed");
    EXPECT_EQ(other.future.wait_for(0s), std::future_status::timeout);

    const auto start = std::chrono::steady_clock::now();
    auto later = call(9);
    ASSERT_EQ(later.future.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_THROW_TEXT(later.future.get(), std::runtime_error, "Store with ID: 9 has closed");
    EXPECT_EQ(forwarder.destinations(), (std::vector<std::uint64_t>{9, 8}));

    // A content request opens the store again.
    call(9, StoreCommand::report);
    call(9);
    EXPECT_TRUE(testutil::waitUntil([&] { return forwarder.destinations().size() == 4; }));
    // A notice about this node's own store changes nothing here.
    closeNotice(3);
    EXPECT_EQ(call(3, StoreCommand::report).future.wait_for(5s), std::future_status::ready);
}

TEST_F(CallFailures, LostConnectionFailsEveryRemoteCallUntilItIsBack) {
    link.setEndpoint("tcp://hub:1");
    auto waiting = call(9);
    ASSERT_TRUE(testutil::waitUntil([&] { return dispatcher.pendingCalls() == 1; }));
    link.changed(false);
    // Seen on the dispatcher's next wake-up, without any message.
    ASSERT_EQ(waiting.future.wait_for(5s), std::future_status::ready);
    EXPECT_THROW_TEXT(waiting.future.get(), std::runtime_error,
                      "Store with ID: 9 is unreachable: the connection to tcp://hub:1 was lost");
    auto refused = call(4);
    ASSERT_EQ(refused.future.wait_for(5s), std::future_status::ready);
    EXPECT_THROW_TEXT(refused.future.get(), std::runtime_error,
                      "Store with ID: 4 is unreachable: the connection to tcp://hub:1 was lost");
    // Its own store still answers.
    EXPECT_EQ(call(3, StoreCommand::report).future.wait_for(5s), std::future_status::ready);

    link.changed(true);
    auto sent = call(9);
    EXPECT_TRUE(testutil::waitUntil([&] { return forwarder.destinations() == std::vector<std::uint64_t>{9, 9}; }));
    EXPECT_EQ(sent.future.wait_for(0s), std::future_status::timeout);
    // A drop and a reconnect both between two looks still fail the calls sent before.
    link.changed(false);
    link.changed(true);
    ASSERT_EQ(sent.future.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(sent.future.get(), std::runtime_error);
}

// A write does not wait, but one the node knows now it cannot deliver raises, as a read
// would: above the size limit, to a closed store, to any other node while the link is down.
TEST_F(CallFailures, WritesThatCannotLeaveRaise) {
    auto handles = std::make_shared<remote::ChannelLink>(channel);
    const auto text = traits::getTypeInfo<std::string>();
    const remote::Member member(handles, StoreRef{9, 0}, text, 0);
    // The same member reached as a sub-object: the set travels inside a call.
    const remote::Member inner(remote::Element(remote::Element(handles, StoreRef{9, 0}), 1, std::make_tuple()), text, 0);
    member.set(std::string("small"));
    inner.set(std::string("small"));
    ASSERT_TRUE(testutil::waitUntil([&] { return forwarder.destinations() == std::vector<std::uint64_t>{9, 9}; }));

    TransportLimits::set(1 << 20, TransportLimits::defaultMaxQueuedBytes);
    const std::string big(2 << 20, 'x');
    // Header (36 bytes) behind the kind (4), payload length (8), string length (8).
    EXPECT_THROW_TEXT(member.set(big), std::runtime_error,
                      "Sending to node 9 failed: A message of " + std::to_string(4 + 36 + 8 + 8 + big.size()) +
                          " bytes exceeds the limit of 1048576 bytes");
    EXPECT_THROW(inner.set(big), std::runtime_error);
    TransportLimits::reset();

    closeNotice(9);
    auto refused = call(9);
    ASSERT_EQ(refused.future.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(refused.future.get(), std::runtime_error);
    EXPECT_THROW_TEXT(member.set(std::string("small")), std::runtime_error, "Store with ID: 9 has closed");
    EXPECT_THROW_TEXT(inner.set(std::string("small")), std::runtime_error, "Store with ID: 9 has closed");

    link.setEndpoint("tcp://hub:1");
    link.changed(false);
    const remote::Member elsewhere(handles, StoreRef{4, 0}, text, 0);
    EXPECT_THROW_TEXT(elsewhere.set(std::string("small")), std::runtime_error,
                      "Store with ID: 4 is unreachable: the connection to tcp://hub:1 was lost");
    link.changed(true);
    elsewhere.set(std::string("small"));
    EXPECT_TRUE(testutil::waitUntil([&] { return forwarder.destinations() == std::vector<std::uint64_t>{9, 9, 4}; }));
}

TEST_F(CallFailures, AbandonedWaitsDropTheirHandlers) {
    auto rpc = call(9);
    ASSERT_TRUE(testutil::waitUntil([&] { return dispatcher.pendingCalls() == 1; }));
    EXPECT_THROW_TEXT(remote::waitFor(rpc.future, 20ms, rpc.abandoned), std::runtime_error, "RPC timeout!");
    EXPECT_TRUE(rpc.abandoned->load());
    EXPECT_TRUE(testutil::waitUntil([&] { return dispatcher.pendingCalls() == 0; }));

    // A wait check that throws ends the wait the same way, within its interval.
    struct Interrupted {};
    static std::atomic<int> checks{0};
    remote::setWaitCheck([] {
        if (++checks == 2) throw Interrupted{};
    });
    auto interrupted = call(9);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(remote::waitFor(interrupted.future, 1h, interrupted.abandoned), Interrupted);
    remote::setWaitCheck(nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(interrupted.abandoned->load());
    EXPECT_TRUE(testutil::waitUntil([&] { return dispatcher.pendingCalls() == 0; }));
}

// A hub that goes away while a call waits for another node's answer: the client's call
// fails within a moment instead of waiting out its limit.
TEST(CallFailuresOverSockets, VanishingHubFailsWaitingCalls) {
    auto hub = nodetest::makeHub(0);
    auto client = nodetest::makeClient(*hub, 5);
    auto waiting = nodetest::call<void>(*client, 77, 0, 0, {});  // nobody answers for node 77
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    const auto start = std::chrono::steady_clock::now();
    hub.reset();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    try {
        waiting.get();
        FAIL() << "answered";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Store with ID: 77 is unreachable: the connection to " + client->receiver.link().endpoint() +
                      " was lost");
    }
}

TEST(CallFailuresOverSockets, EndpointErrorsNameTheEndpoint) {
    auto hub = nodetest::makeHub(0);
    const std::string busy = nodetest::pullEndpoint(*hub);
    try {
        trelk::ServerNode second("tcp://127.0.0.1:*", busy, 1, 100);
        FAIL() << "bound twice";
    } catch (const zmq::error_t& error) {
        EXPECT_EQ(error.num(), EADDRINUSE);
        EXPECT_EQ(std::string(error.what()), "Address already in use (" + busy + ")");
    }
    try {
        trelk::ClientNode bad("nonsense://x", busy, 1, 100);
        FAIL() << "connected to a malformed endpoint";
    } catch (const zmq::error_t& error) {
        EXPECT_EQ(std::string(error.what()), std::string(zmq_strerror(error.num())) + " (nonsense://x)");
    }
}

}  // namespace
