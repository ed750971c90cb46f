// Round trip of a remote call through a hub and a client node on loopback, next to the
// same two-frame messages through bare sockets of the same types (client PUSH -> hub
// PULL, hub PUB -> client SUB) with no store or dispatcher, one ZeroMQ context per end
// as two processes would have. The two take turns in short rounds, so that both meet the
// same background load; the figures pool each one's rounds. Prints mean, p50 and p99 of
// both and their ratios; run it pinned (taskset -c 0-1, 0-3) and unpinned. Context
// switches of the whole process and processor time of the process and of the calling
// thread are counted per round trip as well.
#include "bare_hub.hpp"
#include "trelk/node/invoker.hpp"
#include "trelk/node/node.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/node/rpc.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

namespace {

struct Echo {
    std::uint64_t echo(std::uint64_t value) const { return value + 1; }
};

}  // namespace

TRELK_REFLECT(Echo) { TRELK_METHODS(echo); };
TRELK_SERVE(Echo);

namespace {

struct Figures {
    double mean = 0, p50 = 0, p99 = 0, switches = 0, callerCpu = 0, cpu = 0;
};

// Round trips of every round of one kind: times, context switches and processor time.
struct Pool {
    std::vector<double> samples;
    double switches = 0, callerCpu = 0, cpu = 0;

    Figures figures() {
        Figures f;
        if (samples.empty()) return f;
        const double n = double(samples.size());
        std::sort(samples.begin(), samples.end());
        for (double sample : samples) f.mean += sample / n;
        f.p50 = samples[samples.size() / 2];
        f.p99 = samples[samples.size() * 99 / 100];
        f.switches = switches / n;
        f.callerCpu = callerCpu / n;
        f.cpu = cpu / n;
        return f;
    }
};
Pool nodePool, barePool;

// Times each round trip of a round into its pool; the round's p50, p99, context switches
// and processor time per round trip go to the benchmark's counters too.
class Latencies {
public:
    explicit Latencies(Pool& pool) : pool_(pool), process_(usage(RUSAGE_SELF)), caller_(usage(RUSAGE_THREAD)) {}
    void add(std::chrono::steady_clock::duration d) { samples_.push_back(std::chrono::duration<double, std::micro>(d).count()); }
    void report(benchmark::State& state) {
        if (samples_.empty()) return;
        const rusage process = usage(RUSAGE_SELF), caller = usage(RUSAGE_THREAD);
        const double n = double(samples_.size());
        const double switched = double(switches(process) - switches(process_));
        const double callerCpu = micros(caller) - micros(caller_), cpu = micros(process) - micros(process_);
        pool_.switches += switched;
        pool_.callerCpu += callerCpu;
        pool_.cpu += cpu;
        pool_.samples.insert(pool_.samples.end(), samples_.begin(), samples_.end());
        state.counters["ctxsw"] = switched / n;
        state.counters["caller_cpu_us"] = callerCpu / n;
        state.counters["cpu_us"] = cpu / n;
        std::sort(samples_.begin(), samples_.end());
        state.counters["p50_us"] = samples_[samples_.size() / 2];
        state.counters["p99_us"] = samples_[samples_.size() * 99 / 100];
    }

private:
    static rusage usage(int who) {
        rusage u{};
        getrusage(who, &u);
        return u;
    }
    static long switches(const rusage& u) { return u.ru_nvcsw + u.ru_nivcsw; }
    static double micros(const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    }

    Pool& pool_;
    rusage process_, caller_;
    std::vector<double> samples_;
};

bool awaitHub(trelk::ClientNode& client) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto rpc = trelk::makeRPCFuture<std::uint64_t>();
        client.channel.enqueue(trelk::makeCall(0, 0, trelk::StoreCommand::call, 0, trelk::serializeToBuffer(std::uint64_t(1)), rpc));
        if (rpc.future.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return true;
    }
    return false;
}

void NodeCall(benchmark::State& state) {
    trelk::ServerNode hub("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", 0, 100);
    hub.store.insert("echo", std::make_unique<Echo>());
    trelk::ClientNode client(hub.receiver.lastEndpoint(), hub.forwarder.sender().lastEndpoint(), 1, 100);
    if (!awaitHub(client)) {
        state.SkipWithError("hub not reachable");
        return;
    }
    // Called as a proxy calls: through the node's link, waiting as every caller waits.
    auto link = std::make_shared<trelk::remote::ChannelLink>(client.channel);
    const trelk::remote::Class<Echo> echo(link, trelk::StoreRef{0, 0});
    const trelk::remote::MemberFunction& method = echo.memberFuncs.at("echo");
    std::uint64_t value = 0;
    Latencies latencies(nodePool);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ++value;
        if (method.invoke<std::uint64_t, std::uint64_t>(value) != value + 1) state.SkipWithError("wrong result");
        latencies.add(std::chrono::steady_clock::now() - start);
    }
    latencies.report(state);
    link->cut();
}

void BareSockets(benchmark::State& state) {
    BareHub hub;
    // Same body size as a call of echo with its reply address.
    const std::string body(48 + 8 + 52, 'x');
    Latencies latencies(barePool);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        hub.send(zmq::message_t(body.data(), body.size()));
        (void)hub.receive();
        latencies.add(std::chrono::steady_clock::now() - start);
    }
    latencies.report(state);
}

}  // namespace

// Five rounds of each, taking turns.
constexpr int rounds = 5;
constexpr double roundSeconds = 0.4;

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int round = 0; round < rounds; ++round) {
        benchmark::RegisterBenchmark("BareSockets", BareSockets)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(roundSeconds);
        benchmark::RegisterBenchmark("NodeCall", NodeCall)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(roundSeconds);
    }
    benchmark::RunSpecifiedBenchmarks();
    const Figures node = nodePool.figures(), bare = barePool.figures();
    if (node.mean > 0 && bare.mean > 0) {
        for (const auto& [name, f] : {std::pair<const char*, const Figures&>{"remote call round trip:", node},
                                      std::pair<const char*, const Figures&>{"bare sockets:          ", bare}})
            std::printf("%s mean %.1f us, p50 %.1f us, p99 %.1f us; %.1f context switches, processor %.1f us (caller %.1f us)\n",
                        name, f.mean, f.p50, f.p99, f.switches, f.cpu, f.callerCpu);
        std::printf("ratio mean %.2f, p50 %.2f, p99 %.2f (target <= 1.4)\n", node.mean / bare.mean, node.p50 / bare.p50,
                    node.p99 / bare.p99);
    }
    benchmark::Shutdown();
    return 0;
}
