// A client's sockets are replaced after every lost connection to its hub: calls waiting
// across the replacement end as they would without it, and calls reach the next hub.
#include "node_support.hpp"
#include "trelk/node/remote.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace trelk;
using namespace nodetest;
using namespace std::chrono_literals;

namespace {

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Hub {
    Hub(const std::string& publish, const std::string& pull) : node(publish, pull, 1, 100) {
        node.store.insert("controller", std::make_unique<fixture::Controller>(node.store));
    }
    ServerNode node;
};

}  // namespace

// Threads call a hub that ends and starts again on its endpoints, round after round.
// Every call ends with its answer or with one of the texts a lost hub gives; each lost
// connection renews the client's sockets, and calls are answered again after each start.
TEST(LinkRenewal, CallsAcrossRenewalsEndWithTheirAnswerOrTheLostHub) {
    char directory[] = "/tmp/velto-renewal-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string publish = std::string("ipc://") + directory + "/publish";
    const std::string pull = std::string("ipc://") + directory + "/pull";
    remote::TimeLimits::set(2s, 2s, 2s);
    auto hub = std::make_unique<Hub>(publish, pull);
    ClientNode client(pull, publish, 2, 100);
    ASSERT_TRUE(awaitHub(client, 1));
    auto link = std::make_shared<remote::ChannelLink>(client.channel);
    const remote::MemberFunction echo(link, StoreRef{1, 0}, traits::getTypeInfo<std::uint64_t>(),
                                      traits::getTypeInfo<FunctionParams<std::uint64_t>>(), 2);
    const std::string lost = "Store with ID: 1 is unreachable: the connection to " + publish + " was lost";
    const std::set<std::string> expected = {lost, "RPC timeout!"};

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::vector<std::string> unexpected;
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            while (!stop.load()) {
                try {
                    const auto result = echo.invoke<std::uint64_t, std::uint64_t>(4);
                    if (result == 13u) {
                        answered.fetch_add(1);
                        continue;
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    unexpected.push_back("answer " + std::to_string(result));
                } catch (const std::exception& error) {
                    if (expected.count(error.what())) continue;
                    std::lock_guard<std::mutex> lock(mutex);
                    unexpected.push_back(error.what());
                }
            }
        });

    constexpr int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        const int before = answered.load();
        ASSERT_TRUE(waitFor([&] { return answered.load() > before + 20; })) << "round " << round;
        const std::uint64_t renewals = client.receiver.renewals();
        hub.reset();
        ASSERT_TRUE(waitFor([&] { return client.receiver.renewals() > renewals; })) << "round " << round;
        hub = std::make_unique<Hub>(publish, pull);
    }
    const int before = answered.load();
    EXPECT_TRUE(waitFor([&] { return answered.load() > before + 20; }));
    stop.store(true);
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(unexpected, std::vector<std::string>{});
    EXPECT_FALSE(client.receiver.link().down());
    link->cut();
    remote::TimeLimits::reset();
    hub.reset();
    rmdir(directory);
}
