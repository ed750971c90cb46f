// A client's sockets are replaced after every lost connection to its hub: calls waiting
// across the replacement end as they would without it, and calls reach the next hub.
#include "node_support.hpp"
#include "trelk/node/remote.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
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

// A process that listens at a path and takes a connection but never answers on it, as a
// node's process does while it is being killed or stopped: the connection is made, the
// peer's greeting is never answered.
class SilentListener {
public:
    explicit SilentListener(const std::string& path) : path_(path) {
        ::unlink(path.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0)
            throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(errno));
    }
    ~SilentListener() {
        if (taken_ >= 0) ::close(taken_);
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // Takes the next connection and waits for its first bytes: the connecting side made it
    // and started its greeting.
    bool takeConnection() {
        if (!readable(listener_)) return false;
        taken_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        char byte = 0;
        return taken_ >= 0 && readable(taken_) && ::recv(taken_, &byte, 1, 0) == 1;
    }

private:
    static bool readable(int fd) {
        pollfd item{fd, POLLIN, 0};
        return ::poll(&item, 1, 20'000) == 1;
    }

    const std::string path_;
    int listener_ = -1;
    int taken_ = -1;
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

// After a lost connection, a connection the peer's process takes without answering (a node
// being killed, a stopped one) leaves the link down and is no second drop: only a node
// that answers on its endpoint brings the link back.
TEST(LinkRenewal, LinkStaysDownUntilAPeerAnswers) {
    char directory[] = "/tmp/velto-silent-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string publishPath = std::string(directory) + "/publish";
    const std::string publish = "ipc://" + publishPath;
    const std::string pull = std::string("ipc://") + directory + "/pull";
    auto hub = std::make_unique<Hub>(publish, pull);
    ClientNode client(pull, publish, 2, 100);
    ASSERT_TRUE(awaitHub(client, 1));
    const LinkStatus& link = client.receiver.link();
    ASSERT_FALSE(link.down());
    std::uint64_t renewals = client.receiver.renewals();
    hub.reset();
    ASSERT_TRUE(waitFor([&] { return client.receiver.renewals() > renewals; }));
    EXPECT_TRUE(link.down());
    const std::uint64_t drops = link.drops();

    for (int round = 0; round < 3; ++round) {
        renewals = client.receiver.renewals();
        {
            SilentListener silent(publishPath);
            ASSERT_TRUE(silent.takeConnection()) << "round " << round;
            EXPECT_TRUE(link.down()) << "round " << round;
        }
        // The renewal follows the end of that connection, which the monitor tells after its start.
        ASSERT_TRUE(waitFor([&] { return client.receiver.renewals() > renewals; })) << "round " << round;
        EXPECT_TRUE(link.down()) << "round " << round;
        EXPECT_EQ(link.drops(), drops) << "round " << round;
    }

    hub = std::make_unique<Hub>(publish, pull);
    EXPECT_TRUE(waitFor([&] { return !link.down(); }));
    EXPECT_TRUE(awaitHub(client, 1));
    EXPECT_EQ(link.drops(), drops);
    hub.reset();
    rmdir(directory);
}
