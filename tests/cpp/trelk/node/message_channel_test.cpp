// The node's channel: a sleeping consumer is always woken, messages leave in the order
// their enqueues returned, a message leaves on the enqueueing thread only when nothing
// queued before it is still unhandled, and handlers run on the dispatcher's thread
// wherever their call left from.
#include "fixtures.hpp"
#include "support/wait.hpp"
#include "trelk/node/dispatcher.hpp"
#include "trelk/node/messages.hpp"
#include "trelk/node/rpc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace trelk;
using namespace std::chrono_literals;

namespace {

messages::Response responseTo(std::uint64_t destination, std::uint64_t value) {
    return messages::Response{destination, StoreCommand::contentUpdate, serializeToBuffer(value)};
}

std::uint64_t valueOf(const Message& message) {
    return deserializeBuffer<std::uint64_t>(std::get<messages::Response>(message).payload);
}

// Takes responses for node 7.
class RouteToSeven : public MessageRoute {
public:
    bool routeDirectly(Message& message) override {
        const auto* reply = std::get_if<messages::Response>(&message);
        if (reply == nullptr || reply->destination != 7) return false;
        taken.push_back(valueOf(message));
        return true;
    }
    std::vector<std::uint64_t> taken;
};

// Two threads bounce a message between two channels, each sleeping until the other's
// message arrives: a lost wake-up would stall a round for the whole limit.
TEST(MessageChannel, SleepingConsumersAreAlwaysWoken) {
    MessageChannel there, back;
    constexpr std::uint64_t rounds = 2000;
    std::thread echo([&] {
        Message message;
        for (std::uint64_t i = 0; i < rounds; ++i) {
            if (!there.wait_dequeue_timed(message, 10s)) return;
            back.enqueue(responseTo(0, valueOf(message) + 1));
        }
    });
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < rounds; ++i) {
        there.enqueue(responseTo(0, value));
        Message message;
        ASSERT_TRUE(back.wait_dequeue_timed(message, 10s)) << "round " << i;
        value = valueOf(message);
    }
    echo.join();
    EXPECT_EQ(value, rounds);
    Message none;
    EXPECT_FALSE(there.wait_dequeue_timed(none, 1ms));
}

TEST(MessageChannel, RoutesDirectlyOnlyBehindNothingUnhandled) {
    MessageChannel channel;
    RouteToSeven route;
    channel.enqueue(responseTo(7, 1));  // no route yet: queued
    channel.setRoute(&route);
    Message message;
    ASSERT_TRUE(channel.try_dequeue(message));
    EXPECT_EQ(valueOf(message), 1u);

    channel.enqueue(responseTo(7, 2));  // routed at once
    channel.enqueue(responseTo(3, 3));  // declined by the route: queued
    channel.enqueue(responseTo(7, 4));  // behind an unhandled message: queued too
    EXPECT_EQ(route.taken, std::vector<std::uint64_t>{2});
    EXPECT_EQ(channel.size_approx(), 2u);

    // Taken but not finished: still unhandled.
    ASSERT_TRUE(channel.take(message));
    EXPECT_EQ(valueOf(message), 3u);
    ASSERT_TRUE(channel.take(message));
    EXPECT_EQ(valueOf(message), 4u);
    channel.enqueue(responseTo(7, 5));
    EXPECT_EQ(route.taken, std::vector<std::uint64_t>{2});
    channel.finished();
    channel.finished();
    ASSERT_TRUE(channel.try_dequeue(message));
    EXPECT_EQ(valueOf(message), 5u);

    channel.enqueue(responseTo(7, 6));
    channel.queue(responseTo(7, 7));  // queue() never routes
    EXPECT_EQ(route.taken, (std::vector<std::uint64_t>{2, 6}));
    ASSERT_TRUE(channel.try_dequeue(message));
    channel.setRoute(nullptr);
    channel.enqueue(responseTo(7, 8));
    EXPECT_EQ(route.taken, (std::vector<std::uint64_t>{2, 6}));
    EXPECT_EQ(channel.size_approx(), 1u);
}

// Whichever threads enqueue them, messages leave in the order their enqueues returned: a
// store's reply first, then the updates that a thread waiting for the store's lock makes.
TEST(MessageChannel, MessagesLeaveInTheOrderTheirEnqueuesReturned) {
    MessageChannel channel;
    std::uint64_t next = 0;
    const auto enqueueOn = [&](bool ownThread, int count) {
        const auto enqueue = [&] {
            for (int i = 0; i < count; ++i) channel.enqueue(responseTo(0, next++));
        };
        if (ownThread)
            std::thread(enqueue).join();
        else
            enqueue();
    };
    enqueueOn(false, 1);
    enqueueOn(true, 3);
    enqueueOn(false, 1);
    enqueueOn(true, 2);
    std::vector<std::uint64_t> left;
    Message message;
    while (channel.try_dequeue(message)) left.push_back(valueOf(message));
    EXPECT_EQ(left, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(channel.size_approx(), 0u);
}

// Records each message with the thread that sent it.
class ThreadRecordingForwarder : public MessageForwarderInterface {
public:
    void forward(std::uint64_t destination, Message&& msg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back({destination, std::this_thread::get_id()});
    }
    std::vector<std::pair<std::uint64_t, std::thread::id>> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::thread::id>> sent_;
};

TEST(DispatcherThreads, CallsLeaveFromTheCallerHandlersRunOnTheDispatcher) {
    MessageChannel channel;
    Store store(channel, 3);
    ThreadRecordingForwarder forwarder;
    Dispatcher dispatcher(3, channel, forwarder, &store);
    const auto caller = std::this_thread::get_id();

    // Idle: the call leaves before enqueue returns, from this thread.
    auto rpc = makeRPCFuture<std::uint64_t>();
    std::thread::id answeredOn;
    auto onResponse = std::move(rpc.onResponse);
    rpc.onResponse = [&, onResponse](std::istream& stream) {
        answeredOn = std::this_thread::get_id();
        onResponse(stream);
    };
    channel.enqueue(makeCall(8, 0, StoreCommand::call, 0, {}, rpc));
    ASSERT_EQ(forwarder.sent().size(), 1u);
    EXPECT_EQ(forwarder.sent()[0], std::make_pair(std::uint64_t(8), caller));
    EXPECT_EQ(dispatcher.pendingCalls(), 1u);
    channel.enqueue(ResponseMessage(3, correlationId(0), std::uint64_t(11)));
    ASSERT_EQ(rpc.future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(rpc.future.get(), 11u);
    EXPECT_NE(answeredOn, caller);

    // A notice whose handler is still running holds back what this thread sends next,
    // which then leaves from the dispatcher's thread, after the notice.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inHandler{false};
    std::thread::id dispatcherThread;
    dispatcher.setOnResponseMessageCommandCallback(StoreCommand::contentUpdate, [&](std::istream&) {
        dispatcherThread = std::this_thread::get_id();
        inHandler = true;
        released.wait_for(30s);
    });
    channel.enqueue(messages::Response{3, StoreCommand::contentUpdate, serializeToBuffer(std::string())});
    ASSERT_TRUE(testutil::waitUntil([&] { return inHandler.load(); }));
    channel.enqueue(messages::Set{{0, 9, 0, StoreCommand::set, 0}, {}});
    EXPECT_EQ(forwarder.sent().size(), 1u);
    release.set_value();
    ASSERT_TRUE(testutil::waitUntil([&] { return forwarder.sent().size() == 2; }));
    EXPECT_EQ(forwarder.sent()[1], std::make_pair(std::uint64_t(9), dispatcherThread));
    EXPECT_EQ(dispatcherThread, answeredOn);
}

}  // namespace
