#include "node_support.hpp"
#include "support/bytes.hpp"
#include "trelk/node/remote.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace trelk;
using namespace nodetest;
using namespace std::chrono_literals;

namespace {

int threadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// The thread count once it has come down to `expected` (or after 20 s): a joined thread may
// still be listed for a moment after pthread_join returns, longer on a loaded machine.
int threadCountSettledAt(int expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int count = threadCount();
    while (count > expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = threadCount();
    }
    return count;
}

// Notices received by a node's lasting handlers.
struct Notices {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ElementDescription> updates;
    std::vector<std::uint64_t> closed;

    void listen(Dispatcher& dispatcher) {
        dispatcher.setOnResponseMessageCommandCallback(StoreCommand::contentUpdate, [this](std::istream& s) {
            auto listing = deserializeElement<std::vector<ElementDescription>>(s);
            std::lock_guard<std::mutex> lock(mutex);
            updates.insert(updates.end(), listing.begin(), listing.end());
            changed.notify_all();
        });
        dispatcher.setOnResponseMessageCommandCallback(StoreCommand::storeClosed, [this](std::istream& s) {
            const auto id = deserializeElement<std::uint64_t>(s);
            std::lock_guard<std::mutex> lock(mutex);
            closed.push_back(id);
            changed.notify_all();
        });
    }
    template <class F>
    bool await(F&& condition) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, condition);
    }
};

}  // namespace

TEST(Nodes, CallsReportsAndNoticesBetweenTwoNodes) {
    auto hub = makeHub(0);
    hub->store.insert("DeviceController", std::make_unique<fixture::Controller>(hub->store));
    auto client = makeClient(*hub, 7);
    Notices notices;
    notices.listen(client->dispatcher);

    EXPECT_EQ(call<std::uint64_t>(*client, 0, 0, 2, serializeToBuffer(std::uint64_t(4))).get(), 13u);

    const auto listing = call<std::vector<ElementDescription>>(*client, 0, noId, 0, {}, StoreCommand::report).get();
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].name, "DeviceController");
    EXPECT_EQ(listing[0].typeName, "fixture::Controller");
    EXPECT_EQ(hub->store.getObserverNodes(), (std::unordered_set<std::uint64_t>{7}));

    // Opening a board remotely inserts it into the hub's store: the observer hears of it
    // before the call's answer, since the hub queued the notice first.
    const auto opened = call<std::uint64_t>(*client, 0, 0, 0, serializeToBuffer(std::string("board"))).get();
    EXPECT_EQ(opened, 1u);
    {
        std::lock_guard<std::mutex> lock(notices.mutex);
        ASSERT_EQ(notices.updates.size(), 1u);
        EXPECT_EQ(notices.updates[0].status, ElementStatus::inserted);
        EXPECT_EQ(notices.updates[0].ref, (StoreRef{0, 1}));
    }
    call<void>(*client, 0, 0, 1, serializeToBuffer(std::string("board"))).get();
    ASSERT_TRUE(notices.await([&] { return notices.updates.size() == 2; }));
    EXPECT_EQ(notices.updates[1].status, ElementStatus::removed);

    // A failing method answers at once with its text.
    const auto start = std::chrono::steady_clock::now();
    auto failing = call<void>(*client, 0, 0, 3, serializeToBuffer(std::string("Weights array must have dimensions [")));
    ASSERT_EQ(failing.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_THROW_TEXT(failing.get(), std::runtime_error, "Weights array must have dimensions [");

    hub.reset();
    ASSERT_TRUE(notices.await([&] { return !notices.closed.empty(); }));
    EXPECT_EQ(notices.closed, std::vector<std::uint64_t>{0});
}

// Node 1's subscription also matches node 10's topic. Each node still takes only its own
// messages, so a call for node 10 runs there exactly once.
TEST(Nodes, SimilarIdsReceiveOnlyTheirOwnMessages) {
    auto hub = makeHub(0);
    auto one = makeClient(*hub, 1);
    auto ten = makeClient(*hub, 10);
    auto controller = std::make_unique<fixture::Controller>(ten->store);
    fixture::Controller* served = controller.get();
    ten->store.insert("controller", std::move(controller));
    std::vector<std::future<std::uint64_t>> answers;
    for (std::uint64_t i = 0; i < 50; ++i) answers.push_back(call<std::uint64_t>(*one, 10, 0, 2, serializeToBuffer(i)));
    for (std::uint64_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].wait_for(5s), std::future_status::ready);
        EXPECT_EQ(answers[i].get(), 3 * i + 1);
    }
    std::this_thread::sleep_for(100ms);  // a duplicate would arrive within this time
    EXPECT_EQ(served->echoes.load(), 50);
    EXPECT_EQ(one->dispatcher.failures() + ten->dispatcher.failures(), 0u);
}

TEST(Nodes, MalformedFramesDoNotStopReception) {
    auto hub = makeHub(0);
    hub->store.insert("controller", std::make_unique<fixture::Controller>(hub->store));
    {
        zmq::socket_t raw(hub->context, ZMQ_PUSH);
        raw.set(zmq::sockopt::linger, 1000);
        raw.connect(pullEndpoint(*hub));
        const std::vector<std::vector<std::string>> junk = {
            {"0", std::string("\x04\0\0\0", 4)},             // bad variant index
            {"0", std::string("\x00\0\0", 3)},               // too short
            {"0"},                                           // one frame
            {"0", std::string(50, '\xFF'), "third frame"},  // three frames
            {"0", std::string("\x02\0\0\0", 4) + std::string(36, '\0') + std::string(8, '\xFF')},  // huge payload
        };
        for (const auto& message : junk) {
            for (std::size_t i = 0; i < message.size(); ++i)
                raw.send(zmq::buffer(message[i]), i + 1 < message.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    }
    auto client = makeClient(*hub, 3);
    EXPECT_EQ(call<std::uint64_t>(*client, 0, 0, 2, serializeToBuffer(std::uint64_t(1))).get(), 4u);
    // The junk came on a connection of its own, which the hub may read after the call's.
    EXPECT_TRUE(testutil::waitUntil([&] { return hub->receiver.failures() >= 4u; }, 20s))
        << hub->receiver.failures() << " failures";
}

TEST(Nodes, BindClashThrowsAndLeavesNoThread) {
    auto hub = makeHub(0);
    const int before = threadCount();
    EXPECT_THROW(ServerNode(publishEndpoint(*hub), "tcp://127.0.0.1:*", 1, 100), zmq::error_t);
    EXPECT_THROW(ServerNode("tcp://127.0.0.1:*", pullEndpoint(*hub), 1, 100), zmq::error_t);
    EXPECT_THROW(ServerNode("tcp://127.0.0.1:*", "not an endpoint", 1, 100), zmq::error_t);
    EXPECT_EQ(threadCountSettledAt(before), before);
    ServerNode second("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", 1, 100);
    EXPECT_EQ(second.id(), 1u);
}

TEST(Nodes, IdleNodesShutDownQuickly) {
    for (int round = 0; round < 2; ++round) {
        auto hub = makeHub(0);
        auto client = makeClient(*hub, 5);
        std::this_thread::sleep_for(150ms);
        auto start = std::chrono::steady_clock::now();
        client.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
        start = std::chrono::steady_clock::now();
        hub.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    }
}

// Threads that watch for the next message after a burst of calls go to sleep when the
// calls stop: idle nodes use next to no processor time.
TEST(Nodes, IdleNodesDoNotBurnProcessorTime) {
    auto hub = makeHub(0);
    hub->store.insert("DeviceController", std::make_unique<fixture::Controller>(hub->store));
    auto client = makeClient(*hub, 5);
    for (std::uint64_t i = 0; i < 200; ++i)
        ASSERT_EQ(call<std::uint64_t>(*client, 0, 0, 2, serializeToBuffer(i)).get(), i * 3 + 1);
    std::this_thread::sleep_for(50ms);
    const auto before = processCpuTime();
    std::this_thread::sleep_for(500ms);
    // A single spinning thread would take about 500 ms.
    EXPECT_LT(processCpuTime() - before, 100ms);
}

// A client whose hub is gone, with calls and closing notices still queued for it, shuts
// down in bounded time.
TEST(Nodes, VanishedHubDoesNotHangTheClient) {
    auto hub = makeHub(0);
    auto client = makeClient(*hub, 5);
    client->store.addObserverNode(0);
    hub.reset();
    for (int i = 0; i < 100; ++i) call<void>(*client, 0, 0, 0, Buffer(1000, 0));
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A node ends and another starts on its endpoints, with other objects under the same ids.
// The client's opening of the first ends with the connection; a proxy that still names
// the first node's incarnation is refused by the second, which ends its opening too.
TEST(Nodes, ANodeOnTheEndpointsOfAnEndedOneRefusesItsProxies) {
    char directory[] = "/tmp/velto-restart-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string publish = std::string("ipc://") + directory + "/publish";
    const std::string pull = std::string("ipc://") + directory + "/pull";
    auto first = std::make_unique<ServerNode>(publish, pull, 1, 100);
    first->store.insert("controller", std::make_unique<fixture::Controller>(first->store));
    ClientNode client(pull, publish, 2, 100);
    ASSERT_TRUE(awaitHub(client, 1));
    auto link = std::make_shared<remote::ChannelLink>(client.channel);
    const auto echoThrough = [](const remote::ChannelRef& through) {
        const remote::MemberFunction echo(through, StoreRef{1, 0}, traits::getTypeInfo<std::uint64_t>(),
                                          traits::getTypeInfo<FunctionParams<std::uint64_t>>(), 2);
        return echo.invoke<std::uint64_t, std::uint64_t>(4);
    };
    const std::uint64_t incarnation = first->store.incarnation();
    auto opening = std::make_shared<remote::ChannelLink>(link, 1, incarnation, &client.receiver.link());
    EXPECT_EQ(echoThrough(opening), 13u);

    first.reset();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!opening->ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(opening->ended());

    ServerNode second(publish, pull, 1, 100);
    second.store.insert("board", std::make_unique<fixture::Board>());
    second.store.insert("controller", std::make_unique<fixture::Controller>(second.store));
    // Connected again (calls fail at once while the connection is down), then subscribed.
    const auto reconnected = std::chrono::steady_clock::now() + 10s;
    while (client.receiver.link().down() && std::chrono::steady_clock::now() < reconnected)
        std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(client.receiver.link().down());
    ASSERT_TRUE(awaitHub(client, 1));
    fixture::takeNotes();
    // Object 0 is a board now: method 2 would write its flash.
    const std::string refused = "Store with ID: 1 refused the message for object 0: the proxy belongs to a node that "
                                "has ended: open the node again and use its new proxies";
    auto unaware = std::make_shared<remote::ChannelLink>(link, 1, incarnation);
    EXPECT_THROW_TEXT(echoThrough(unaware), std::runtime_error, refused);
    EXPECT_TRUE(unaware->ended());
    EXPECT_THROW_TEXT(echoThrough(unaware), std::runtime_error,
                      "Store with ID: 1 (object 0): the proxy belongs to a node that has ended: open the node again "
                      "and use its new proxies");
    EXPECT_THROW_TEXT(echoThrough(opening), std::runtime_error,
                      "Store with ID: 1 (object 0): the proxy belongs to a node that has ended: open the node again "
                      "and use its new proxies");
    EXPECT_EQ(fixture::takeNotes(), std::vector<std::string>{});
    // An opening of the new node reaches it.
    auto fresh = std::make_shared<remote::ChannelLink>(link, 1, second.store.incarnation(), &client.receiver.link());
    const remote::MemberFunction echo(fresh, StoreRef{1, 1}, traits::getTypeInfo<std::uint64_t>(),
                                      traits::getTypeInfo<FunctionParams<std::uint64_t>>(), 2);
    EXPECT_EQ((echo.invoke<std::uint64_t, std::uint64_t>(4)), 13u);
    link->cut();
    rmdir(directory);
}
