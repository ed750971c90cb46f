// Hostile peers of a hub in another process: a subscriber that never reads leaves the
// hub's honest clients their rate for replies of every size, and the hub's memory
// stays bounded and is given back when the subscriber goes; floods of refused messages
// cost the hub's log a few lines.
#include "node_support.hpp"
#include "support/wait.hpp"
#include "trelk/node/sanitizers.hpp"
#include "trelk/node/zmq/transport.hpp"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace trelk;
using namespace nodetest;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kibibyte = 1024;
constexpr std::size_t mebibyte = kibibyte * kibibyte;

// AddressSanitizer keeps freed blocks resident in its quarantine (256 MB by default).
#if defined(VELTO_ASAN)
constexpr std::size_t stalledQuarantine = std::size_t(256) << 20;
#else
constexpr std::size_t stalledQuarantine = 0;
#endif

// A hub with a controller in a process of its own, forked before this one starts any
// thread, its standard error going to `log` when one is named. It serves until its pipe
// from this process closes.
class HubProcess {
public:
    explicit HubProcess(std::size_t maxQueuedBytes, const std::string& log = "") {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            if (!log.empty() && std::freopen(log.c_str(), "w", stderr) == nullptr) _exit(2);
            serve(down[0], up[1], maxQueuedBytes);
        }
        close(down[0]);
        close(up[1]);
        toHub_ = down[1];
        std::string endpoints;
        char c = 0;
        while (read(up[0], &c, 1) == 1 && c != '\0') endpoints += c;
        close(up[0]);
        const auto split = endpoints.find('\n');
        if (split == std::string::npos) throw std::runtime_error("the hub did not start");
        publish_ = endpoints.substr(0, split);
        pull_ = endpoints.substr(split + 1);
    }
    ~HubProcess() {
        close(toHub_);
        int status = 0;
        if (!testutil::waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }

    const std::string& publishEndpoint() const { return publish_; }
    const std::string& pullEndpoint() const { return pull_; }

    std::size_t residentBytes() const {
        std::ifstream statm("/proc/" + std::to_string(pid_) + "/statm");
        std::size_t pages = 0, resident = 0;
        statm >> pages >> resident;
        return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    }
    // The most of it since the last reset (the kernel's high-water mark), and its reset.
    std::size_t peakResidentBytes() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
        return 0;
    }
    void resetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

private:
    [[noreturn]] static void serve(int fromTest, int toTest, std::size_t maxQueuedBytes) {
        TransportLimits::set(TransportLimits::defaultMaxMessageSize, maxQueuedBytes);
        {
            auto hub = makeHub(0);
            hub->store.insert("controller", std::make_unique<fixture::Controller>(hub->store));
            const std::string endpoints = nodetest::publishEndpoint(*hub) + "\n" + nodetest::pullEndpoint(*hub);
            if (write(toTest, endpoints.c_str(), endpoints.size() + 1) < 0) _exit(2);
            char c = 0;
            while (read(fromTest, &c, 1) > 0) {
            }
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int toHub_ = -1;
    std::string publish_;
    std::string pull_;
};

// Calls answered with `size` bytes, one after the other for `window`: how many succeeded.
int answeredIn(ClientNode& client, std::size_t size, std::chrono::milliseconds window) {
    int answered = 0;
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
        auto answer = call<std::vector<std::uint8_t>>(client, 0, 0, 4, serializeToBuffer(std::uint64_t(size)));
        if (answer.wait_for(20s) != std::future_status::ready) break;
        try {
            if (answer.get().size() == size) ++answered;
        } catch (const std::exception&) {
        }
    }
    return answered;
}

template <class Measure>
int medianOfThree(Measure measure) {
    std::array<int, 3> m{measure(), measure(), measure()};
    std::sort(m.begin(), m.end());
    return m[1];
}

// A subscriber to everything that takes nothing off its socket.
struct SilentSubscriber {
    explicit SilentSubscriber(const std::string& endpoint) {
        socket.set(zmq::sockopt::rcvhwm, 1);
        socket.set(zmq::sockopt::rcvbuf, 4096);
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(endpoint);
        socket.set(zmq::sockopt::subscribe, "");
    }
    zmq::context_t context;
    zmq::socket_t socket{context, zmq::socket_type::sub};
};

TEST(HostilePeers, HonestCallsOfEverySizeKeepTheirRateAndTheHubItsMemory) {
    // Small enough that replies held for the silent subscriber would reach it soon.
    constexpr std::size_t maxQueued = 256 * mebibyte;
    HubProcess hub(maxQueued);
    auto client = std::make_unique<ClientNode>(hub.pullEndpoint(), hub.publishEndpoint(), 5, 100);
    ASSERT_TRUE(awaitHub(*client, 0));

    // From replies of a megabyte on, the silent subscriber's queue reaches the byte bound
    // before its count of messages: it is disconnected instead.
    for (const std::size_t size : {4 * kibibyte, 60 * kibibyte, 200 * kibibyte, mebibyte, 8 * mebibyte}) {
        SCOPED_TRACE("replies of " + std::to_string(size) + " bytes");
        // Rates swing on a loaded machine: the median of three windows alone against the
        // best of the last four once the silent subscriber's share is full. Starved, every window
        // with it answers nothing.
        const int alone = medianOfThree([&] { return answeredIn(*client, size, 1500ms); });
        ASSERT_GT(alone, 0);
        const std::size_t before = hub.residentBytes();
        hub.resetPeak();
        auto silent = std::make_unique<SilentSubscriber>(hub.publishEndpoint());
        // Long enough for the silent subscriber's queue to fill far beyond what the hub
        // lets it hold (each round at least 1 GB at today's rates, or 2000 replies).
        int stalled = 0, rounds = 0;
        std::size_t replied = 0;
        const auto start = std::chrono::steady_clock::now();
        while (rounds < 2 || (replied * size < 512 * mebibyte && replied < 2000 &&
                              std::chrono::steady_clock::now() - start < 20s)) {
            stalled = answeredIn(*client, size, 1500ms);
            replied += std::size_t(stalled);
            ++rounds;
        }
        for (int i = 0; i < 3; ++i) stalled = std::max(stalled, answeredIn(*client, size, 1500ms));
        std::printf("%zu-byte replies: %d in 1.5 s alone, %d with a silent subscriber; hub grew by %.1f MB, at most "
                    "%.1f MB\n",
                    size, alone, stalled, (double(hub.residentBytes()) - double(before)) / 1e6,
                    (double(hub.peakResidentBytes()) - double(before)) / 1e6);
        EXPECT_GE(stalled * 2, alone);
        // Its queue holds a bounded count of messages, and all queues a bounded count of
        // bytes; some slack for the allocator and ZeroMQ's own buffers.
        const std::size_t held =
            std::min(std::size_t(TransportLimits::subscriberHighWaterMark) * size, maxQueued + maxQueued / 4);
        EXPECT_LT(hub.residentBytes(), before + held + 64 * mebibyte + stalledQuarantine);
        EXPECT_LT(hub.peakResidentBytes(), before + held + 64 * mebibyte + stalledQuarantine);
        silent.reset();
#if !defined(VELTO_ASAN)
        // (AddressSanitizer's allocator keeps what is freed: in its quarantine, then for
        // its own later use.)
        EXPECT_TRUE(testutil::waitUntil([&] { return hub.residentBytes() < before + 16 * mebibyte; }, 20s))
            << "the hub holds " << hub.residentBytes() << " bytes, " << before << " before";
#endif
    }
}

// The lines of a log, and how many events they tell of: each line one, and the count of
// those it stands for.
struct LogLines {
    explicit LogLines(const std::string& path) {
        std::ifstream in(path);
        const std::string more = " (and ";
        for (std::string line; std::getline(in, line);) {
            ++lines;
            ++events;
            const auto at = line.rfind(more);
            if (at != std::string::npos) events += std::stoull(line.substr(at + more.size()));
        }
    }
    std::size_t lines = 0;
    std::size_t events = 0;
};

// Malformed frames and writes meant for another incarnation of the store are logged as
// dropped publish messages are: the first at once, then a line per interval that counts
// the others.
TEST(HostilePeers, FloodsOfRefusedMessagesLogAFewLines) {
    char path[] = "/tmp/velto-hub-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        HubProcess hub(TransportLimits::defaultMaxQueuedBytes, path);
        zmq::context_t context;
        zmq::socket_t raw(context, zmq::socket_type::push);
        raw.set(zmq::sockopt::linger, 2000);
        raw.connect(hub.pullEndpoint());
        messages::Set stale;
        stale.header = {0, 0, 0, StoreCommand::set, 0};
        stale.incarnation = 1;  // never a store's: they are drawn at random
        stale.payload = Buffer(8, 0);
        const auto send = [&](int kind) {
            raw.send(messageHeader(0), zmq::send_flags::sndmore);
            if (kind == 0)
                raw.send(zmq::buffer("\x07\x00\x00"), zmq::send_flags::none);
            else
                raw.send(messageBody(stale), zmq::send_flags::none);
        };
        constexpr std::size_t each = 50000;
        std::size_t sent = 0;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < each; ++i, sent += 2) {
            send(0);
            send(1);
        }
        // One of each a little more than an interval apart, until every refusal is told.
        const bool told = testutil::waitUntil(
            [&] {
                if (LogLines(path).events >= sent) return true;
                std::this_thread::sleep_for(1200ms);
                send(0);
                send(1);
                sent += 2;
                return false;
            },
            180s);
        const LogLines log(path);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        std::printf("%zu refused messages, %zu log lines telling of %zu in %lld s\n", sent, log.lines, log.events,
                    static_cast<long long>(seconds.count()));
        EXPECT_TRUE(told);
        // A line a second for each kind at most (and the first of each): a few dozen on a
        // machine that takes the flood in a few seconds.
        EXPECT_LE(log.lines, 2 * std::size_t(seconds.count() + 1) + 2);
    }
    std::remove(path);
}

}  // namespace
