// What subscribers that never read make a hub hold: a hub at a byte bound of 64 MB relays
// calls of 4 KB, 64 KB, 1 MB or 8 MB (or those VELTO_BENCH_SIZES lists) for another node as fast as a pushing peer sends them, to a
// reader of them that takes all it can and to 0 (the bare run: the reader alone), 1, 5 or 20
// (or those VELTO_BENCH_SILENT lists) subscribers to everything that never read, over ipc and tcp, for five seconds each. The
// hub and every peer run in a process of their own. Prints, for each, the growth of the
// hub's peak resident size over its size before the relay began, against the bound, and
// against the bare run's of the same size and transport (what the hub's receiving side
// holds of calls coming faster than it relays them is in both), with the subscribers cut.
#include "trelk/node/message_types.hpp"
#include "trelk/node/node.hpp"
#include "trelk/node/zmq/frames.hpp"
#include "trelk/node/zmq/transport_limits.hpp"

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr std::size_t mebibyte = std::size_t(1) << 20;
constexpr std::size_t bound = 64 * mebibyte;
constexpr auto runFor = 5s;

// A child that runs `body` with the read end of a pipe from this process, whose closing
// tells it to end, and the write end of one to this process.
struct Child {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};
Child spawn(const std::function<void(int in, int out)>& body) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        close(down[1]);
        close(up[0]);
        body(down[0], up[1]);
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    return {pid, down[1], up[0]};
}
// Tells each child to end, and waits a second at most for all before it kills them.
void end(std::vector<Child*> children) {
    for (Child* child : children) {
        close(child->toChild);
        close(child->fromChild);
    }
    const auto until = std::chrono::steady_clock::now() + 1s;
    for (Child* child : children) {
        int status = 0;
        while (waitpid(child->pid, &status, WNOHANG) != child->pid) {
            if (std::chrono::steady_clock::now() >= until) {
                kill(child->pid, SIGKILL);
                waitpid(child->pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
}
bool told(int in) {
    pollfd item{in, POLLIN, 0};
    return poll(&item, 1, 0) == 1;
}
std::string line(int from) {
    std::string text;
    char c = 0;
    while (read(from, &c, 1) == 1 && c != '\n') text += c;
    return text;
}

std::size_t peakResident(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string text; std::getline(status, text);)
        if (text.rfind("VmHWM:", 0) == 0) return std::stoull(text.substr(6)) * 1024;
    return 0;
}
std::size_t resident(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::size_t pages = 0, pagesResident = 0;
    statm >> pages >> pagesResident;
    return pagesResident * std::size_t(sysconf(_SC_PAGESIZE));
}

// The hub: tells its endpoints, serves until told to end, its standard error in `log`.
void hub(int in, int out, bool tcp, const std::string& directory, const std::string& log) {
    if (std::freopen(log.c_str(), "w", stderr) == nullptr) _exit(2);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    trelk::TransportLimits::set(trelk::TransportLimits::defaultMaxMessageSize, bound);
    {
        trelk::ServerNode node(tcp ? "tcp://127.0.0.1:*" : "ipc://" + directory + "/publish",
                               tcp ? "tcp://127.0.0.1:*" : "ipc://" + directory + "/pull", 0, 100);
        const std::string endpoints =
            node.forwarder.sender().lastEndpoint() + "\n" + node.receiver.lastEndpoint() + "\n";
        if (write(out, endpoints.data(), endpoints.size()) < 0) _exit(2);
        char c = 0;
        while (read(in, &c, 1) > 0) {
        }
    }
    _exit(0);
}

void silent(int in, int, const std::string& publish) {
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::sub);
    socket.set(zmq::sockopt::rcvhwm, 1);
    socket.set(zmq::sockopt::rcvbuf, 4096);
    socket.set(zmq::sockopt::reconnect_ivl, -1);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(publish);
    socket.set(zmq::sockopt::subscribe, "");
    char c = 0;
    while (read(in, &c, 1) > 0) {
    }
}

void reader(int in, int out, const std::string& publish) {
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::sub);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(publish);
    socket.set(zmq::sockopt::subscribe, "999");
    bool ready = false;
    while (!told(in)) {
        zmq::pollitem_t item{static_cast<void*>(socket), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, 20ms) == 0) continue;
        for (zmq::message_t part; socket.recv(part, zmq::recv_flags::dontwait);)
            if (!ready && !part.more()) {
                ready = true;
                if (write(out, "r\n", 2) < 0) _exit(2);
            }
    }
}

// 16-byte calls until told to go, then calls of `size` bytes as fast as the hub takes them.
void relay(int in, int, const std::string& pull, std::size_t size) {
    zmq::context_t context;
    zmq::socket_t pusher(context, zmq::socket_type::push);
    pusher.set(zmq::sockopt::sndhwm, 4);
    pusher.set(zmq::sockopt::sndtimeo, 100);
    pusher.set(zmq::sockopt::linger, 0);
    pusher.connect(pull);
    bool going = false;
    for (;;) {
        if (told(in)) {
            char c = 0;
            if (read(in, &c, 1) <= 0) return;
            going = true;
        }
        trelk::messages::Call call;
        call.header = {0, 999, 0, trelk::StoreCommand::call, 0};
        call.payload = trelk::Buffer(going ? size : 16, 0x5A);
        if (pusher.send(trelk::messageHeader(999), zmq::send_flags::sndmore))
            pusher.send(trelk::messageBody(call), zmq::send_flags::none);
        if (!going) std::this_thread::sleep_for(10ms);
    }
}

struct Measured {
    double grownMB = 0;
    std::size_t cuts = 0;
};
std::map<std::tuple<bool, std::size_t, int>, Measured> measured;

std::size_t cutsIn(const std::string& log) {
    std::ifstream in(log);
    std::size_t cuts = 0;
    for (std::string text; std::getline(in, text);) {
        const auto at = text.rfind(" disconnected in all)");
        if (at != std::string::npos) cuts = std::stoull(text.substr(text.rfind('(', at) + 1));
    }
    return cuts;
}

void SilentSubscribers(benchmark::State& state, bool tcp, std::size_t size, int silentCount) {
    for (auto _ : state) {
        char pattern[] = "/tmp/velto-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        const std::string directory = pattern, log = directory + "/hub.log";
        Child hubProcess = spawn([&](int in, int out) { hub(in, out, tcp, directory, log); });
        const std::string publish = line(hubProcess.fromChild), pull = line(hubProcess.fromChild);
        std::vector<Child> peers;
        for (int i = 0; i < silentCount; ++i) peers.push_back(spawn([&](int in, int out) { silent(in, out, publish); }));
        Child readerProcess = spawn([&](int in, int out) { reader(in, out, publish); });
        Child relayProcess = spawn([&](int in, int out) { relay(in, out, pull, size); });
        line(readerProcess.fromChild);  // the reader's subscription is in, and so are the others'
        std::this_thread::sleep_for(200ms);
        const std::size_t before = resident(hubProcess.pid);
        std::ofstream("/proc/" + std::to_string(hubProcess.pid) + "/clear_refs") << "5";
        if (write(relayProcess.toChild, "g", 1) != 1) throw std::runtime_error("the relay is gone");
        std::this_thread::sleep_for(runFor);
        const std::size_t peak = peakResident(hubProcess.pid);
        std::vector<Child*> children{&relayProcess, &readerProcess};
        for (Child& peer : peers) children.push_back(&peer);
        end(children);
        end({&hubProcess});
        Measured& m = measured[{tcp, size, silentCount}];
        m.grownMB = (double(peak) - double(std::min(before, peak))) / 1e6;
        m.cuts = cutsIn(log);
        state.counters["grown_MB"] = m.grownMB;
        state.counters["per_bound"] = m.grownMB * 1e6 / double(bound);
        state.counters["cut"] = double(m.cuts);
        std::system(("rm -rf '" + directory + "'").c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes{4 * 1024, 64 * 1024, mebibyte, 8 * mebibyte};
    // VELTO_BENCH_SIZES="4096 8388608" runs other message sizes.
    if (const char* asked = std::getenv("VELTO_BENCH_SIZES")) {
        sizes.clear();
        std::istringstream words(asked);
        for (std::size_t size = 0; words >> size;) sizes.push_back(size);
    }
    // VELTO_BENCH_SILENT="0 50 200" runs other numbers of silent subscribers (0 is the bare run).
    std::vector<int> counts{0, 1, 5, 20};
    if (const char* asked = std::getenv("VELTO_BENCH_SILENT")) {
        counts.clear();
        std::istringstream words(asked);
        for (int k; words >> k;)
            if (k >= 0) counts.push_back(k);
    }
    for (const bool tcp : {false, true})
        for (const std::size_t size : sizes)
            for (const int k : counts) {
                const std::string name = std::string(tcp ? "tcp" : "ipc") + "/" + std::to_string(size / 1024) +
                                         "KB/silent:" + std::to_string(k);
                benchmark::RegisterBenchmark(name.c_str(), SilentSubscribers, tcp, size, k)
                    ->Iterations(1)
                    ->Unit(benchmark::kSecond)
                    ->UseRealTime();
            }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nThe hub's peak growth, bound %zu MB (a quarter more for messages up to 64 KB):\n", bound / mebibyte);
    for (const auto& [key, m] : measured) {
        const auto& [tcp, size, k] = key;
        if (k == 0) continue;
        const auto bare = measured.find({tcp, size, 0});
        std::printf("%s, %4zu KB, %2d silent: %6.1f MB, %d cut; ratio to the bound = %.2f", tcp ? "tcp" : "ipc",
                    size / 1024, k, m.grownMB, int(m.cuts), m.grownMB * 1e6 / double(bound));
        if (bare != measured.end() && bare->second.grownMB > 0)
            std::printf(", to the reader alone (%.1f MB) = %.2f; beyond it, %.1f MB, to the bound = %.2f",
                        bare->second.grownMB, m.grownMB / bare->second.grownMB, m.grownMB - bare->second.grownMB,
                        (m.grownMB - bare->second.grownMB) * 1e6 / double(bound));
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
