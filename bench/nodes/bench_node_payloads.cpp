// Remote echo of a byte vector through a hub and a client node on loopback, next to the
// same bytes echoed through bare ZeroMQ REQ/REP sockets (a context per end, as two
// processes would have; the REP side sends back the message it received), and through
// the nodes' own socket pattern without nodes (PUSH/PULL there, PUB/SUB back), and the
// echo of a sub-object of the hub's object (its calls carry the path). For each size the
// four take turns in short rounds, so that all meet the same background load; the figures
// pool each one's rounds. Prints p50 and mean of the echo and of REQ/REP, their ratios,
// the cost per kilobyte of the echo (flat from 1 KB on when the cost per byte is linear),
// the ratio to the bare socket pattern, and the sub-object's p50 and its ratio to REQ/REP.
// Each round also counts the page faults per call (a first round of each warms it up and is
// not pooled), and the run measures what one such
// fault costs here (the first touch of a fresh page): the cost per kilobyte is also
// printed without those faults, since a call that touches tens of megabytes of fresh
// memory is dominated by them where they are slow (in some virtual machines), for bare
// ZeroMQ as for the nodes. Run it pinned (taskset -c 0,1 and 0-3). Sizes from 16 B to 64 MB,
// 512 KB to 2 MB in steps of half a megabyte; `--sizes=262144,8388608` runs those sizes only.
// The last lines give the largest p50 ratio to REQ/REP up to 8 MB and the 1 MB ratio to the
// bare socket pattern.
#include "bare_hub.hpp"
#include "node_pair.hpp"
#include "trelk/node/invoker.hpp"
#include "trelk/node/node.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/node/rpc.hpp"

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

struct Inner {
    std::vector<std::uint8_t> bytes(std::vector<std::uint8_t> data) const { return data; }
};

struct Echo {
    Inner in;
    std::vector<std::uint8_t> bytes(std::vector<std::uint8_t> data) const { return data; }
    Inner& inner() { return in; }
};

}  // namespace

TRELK_REFLECT(Inner) { TRELK_METHODS(bytes); };
TRELK_REFLECT(Echo) { TRELK_METHODS(bytes, inner); };
TRELK_SERVE(Echo);

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

struct Pool {
    std::vector<double> samples;
    double faults = 0;  // minor faults over every sample
    double faultsPerCall() const { return samples.empty() ? 0 : faults / double(samples.size()); }
    double p50() {
        std::sort(samples.begin(), samples.end());
        return samples.empty() ? 0 : samples[samples.size() / 2];
    }
    double mean() const {
        double sum = 0;
        for (double s : samples) sum += s;
        return samples.empty() ? 0 : sum / double(samples.size());
    }
};
std::map<std::size_t, Pool> nodePools, barePools, hubPools, innerPools;

// Minor page faults of the whole process so far: fresh memory touched for the first time.
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Resident memory of the process, in MiB.
double residentMiB() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / double(1 << 20);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Microseconds of one minor fault: the first touch of each page of a fresh 64 MiB mapping,
// the median of three.
double faultMicros() {
    const std::size_t bytes = std::size_t{64} << 20, page = std::size_t(sysconf(_SC_PAGESIZE));
    std::vector<double> each;
    for (int i = 0; i < 3; ++i) {
        void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return 0;
        volatile char* const p = static_cast<char*>(at);
        const auto start = Clock::now();
        for (std::size_t offset = 0; offset < bytes; offset += page) p[offset] = 1;
        each.push_back(micros(Clock::now() - start) / double(bytes / page));
        munmap(at, bytes);
    }
    std::sort(each.begin(), each.end());
    return each[1];
}

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 131 + 7);
    return bytes;
}

// One hub serving the echo and one client calling it as a proxy does, for the whole run.
struct Nodes : NodePair<Echo> {
    Nodes() : NodePair<Echo>("echo") {}
    bool ready() { return NodePair::ready<Bytes>(Bytes(1, 1)); }

    Bytes call(const Bytes& bytes) const {
        return object->memberFuncs.at("bytes").invoke<Bytes, Bytes>(bytes);
    }
};

// The same echo on a sub-object of the hub's object, whose calls carry its path.
struct InnerNodes {
    const Nodes& nodes;
    trelk::remote::Class<Inner> inner{trelk::remote::Element(*nodes.object, 1, std::make_tuple())};

    Bytes call(const Bytes& bytes) const { return inner.memberFuncs.at("bytes").invoke<Bytes, Bytes>(bytes); }
};

// REQ/REP echo: the REP thread sends back each message it receives.
struct Bare {
    zmq::context_t serverContext, clientContext;
    zmq::socket_t rep{serverContext, ZMQ_REP}, req{clientContext, ZMQ_REQ};
    std::atomic<bool> running{true};
    std::thread server;

    Bare() {
        for (auto* s : {&rep, &req}) s->set(zmq::sockopt::linger, 0);
        rep.bind("tcp://127.0.0.1:*");
        req.connect(rep.get(zmq::sockopt::last_endpoint));
        server = std::thread([this] {
            zmq::pollitem_t items[] = {{static_cast<void*>(rep), 0, ZMQ_POLLIN, 0}};
            while (running.load()) {
                zmq::poll(items, 1, std::chrono::milliseconds(100));
                if (!(items[0].revents & ZMQ_POLLIN)) continue;
                zmq::message_t message;
                if (rep.recv(message, zmq::recv_flags::dontwait)) rep.send(message, zmq::send_flags::none);
            }
        });
    }
    ~Bare() {
        running.store(false);
        server.join();
    }

    Bytes call(const Bytes& bytes) {
        req.send(zmq::message_t(bytes.data(), bytes.size()), zmq::send_flags::none);
        zmq::message_t reply;
        (void)req.recv(reply);
        return Bytes(reply.data<std::uint8_t>(), reply.data<std::uint8_t>() + reply.size());
    }
};

// The nodes' own socket pattern without nodes.
struct Hub : BareHub {
    Bytes call(const Bytes& bytes) {
        send(zmq::message_t(bytes.data(), bytes.size()));
        const zmq::message_t reply = receive();
        return Bytes(reply.data<std::uint8_t>(), reply.data<std::uint8_t>() + reply.size());
    }
};

template <class Peer>
void echoRound(benchmark::State& state, Peer* peer, Pool* pool) {
    const std::size_t size = std::size_t(state.range(0));
    const Bytes bytes = pattern(size);
    std::vector<double> samples;
    const long faults = minorFaults();
    for (auto _ : state) {
        const auto start = Clock::now();
        const Bytes back = peer->call(bytes);
        samples.push_back(micros(Clock::now() - start));
        if (back.size() != size || (size > 0 && back.back() != bytes.back())) state.SkipWithError("wrong echo");
    }
    pool->faults += double(minorFaults() - faults);
    state.counters["faults"] = double(minorFaults() - faults) / double(std::max<std::int64_t>(1, state.iterations()));
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) state.counters["p50_us"] = samples[samples.size() / 2];
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
    pool->samples.insert(pool->samples.end(), samples.begin(), samples.end());
}

}  // namespace

// Rounds of each, taking turns, per size.
constexpr int rounds = 5;

// The sizes a `--sizes=a,b,...` argument names (taken out of the arguments), else `all`.
std::vector<std::size_t> sizesToRun(int& argc, char** argv, std::vector<std::size_t> all) {
    const std::string flag = "--sizes=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(flag, 0) != 0) continue;
        std::vector<std::size_t> named;
        for (std::size_t at = flag.size(); at < arg.size();) {
            const std::size_t comma = std::min(arg.find(',', at), arg.size());
            named.push_back(std::stoull(arg.substr(at, comma - at)));
            at = comma + 1;
        }
        std::copy(argv + i + 1, argv + argc, argv + i);
        --argc;
        return named;
    }
    return all;
}

int main(int argc, char** argv) {
    const std::vector<std::size_t> sizes =
        sizesToRun(argc, argv, {16, 1 << 10, 4 << 10, 64 << 10, 256 << 10, 512 << 10, 1 << 20, 3 << 19, 2 << 20, 4 << 20,
                                8 << 20, 16 << 20, 64 << 20});
    benchmark::Initialize(&argc, argv);
    Nodes nodes;
    Bare bare;
    Hub bareHub;
    InnerNodes inner{nodes};
    if (!nodes.ready()) {
        std::fprintf(stderr, "hub not reachable\n");
        return 1;
    }
    // A first round of each warms it up (its memory faulted in once): its figures are not pooled.
    std::map<std::size_t, Pool> warmUps;
    for (int round = -1; round < rounds; ++round)
        for (const std::size_t size : sizes) {
            const double seconds = size >= (16 << 20) ? 0.5 : 0.15;
            auto pools = [&](std::map<std::size_t, Pool>& pooled) { return round < 0 ? &warmUps[size] : &pooled[size]; };
            benchmark::RegisterBenchmark("BareReqRep", echoRound<Bare>, &bare, pools(barePools))
                ->Arg(std::int64_t(size))
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(seconds);
            benchmark::RegisterBenchmark("BareHub", echoRound<Hub>, &bareHub, pools(hubPools))
                ->Arg(std::int64_t(size))
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(seconds);
            benchmark::RegisterBenchmark("NodeEcho", echoRound<Nodes>, &nodes, pools(nodePools))
                ->Arg(std::int64_t(size))
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(seconds);
            benchmark::RegisterBenchmark("NodeInnerEcho", echoRound<InnerNodes>, &inner, pools(innerPools))
                ->Arg(std::int64_t(size))
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(seconds);
        }
    const double faultBefore = faultMicros();
    benchmark::RunSpecifiedBenchmarks();
    const double fault = (faultBefore + faultMicros()) / 2;
    std::printf("\n%10s %12s %12s %8s %12s %12s %8s %12s %12s %8s %12s %12s %12s %8s %12s\n", "bytes", "node p50 us",
                "bare p50 us", "ratio", "node mean", "bare mean", "ratio", "node us/KB", "hub p50 us", "ratio",
                "faults/call", "net us/KB", "inner p50 us", "ratio", "bare faults");
    for (const std::size_t size : sizes) {
        Pool& node = nodePools[size];
        Pool& base = barePools[size];
        if (node.samples.empty() || base.samples.empty()) continue;
        const double n50 = node.p50(), b50 = base.p50();
        const double h50 = hubPools[size].p50();
        const double kb = double(size) / 1024;
        const double i50 = innerPools[size].p50();
        std::printf("%10zu %12.1f %12.1f %8.2f %12.1f %12.1f %8.2f %12.3f %12.1f %8.2f %12.1f %12.3f %12.1f %8.2f %12.1f\n",
                    size,
                    n50, b50, n50 / b50, node.mean(), base.mean(), node.mean() / base.mean(), n50 / kb, h50, n50 / h50,
                    node.faultsPerCall(), std::max(0.0, n50 - node.faultsPerCall() * fault) / kb, i50, i50 / b50,
                    base.faultsPerCall());
    }
    std::printf("one minor fault (first touch of a fresh page): %.2f us; net us/KB: the echo's p50 less its faults; "
                "inner: the echo on a sub-object, its ratio to REQ/REP\n",
                fault);
    // The worst p50 ratios to REQ/REP up to 8 MB, and to the bare socket pattern at 1 MB.
    double worst = 0;
    std::size_t worstAt = 0;
    for (const std::size_t size : sizes) {
        if (size > (8 << 20) || nodePools[size].samples.empty() || barePools[size].samples.empty()) continue;
        const double ratio = nodePools[size].p50() / barePools[size].p50();
        if (ratio > worst) std::tie(worst, worstAt) = std::make_pair(ratio, size);
    }
    if (worstAt > 0) std::printf("largest p50 ratio to REQ/REP up to 8 MB: %.2f at %zu bytes\n", worst, worstAt);
    if (!nodePools[1 << 20].samples.empty() && !hubPools[1 << 20].samples.empty())
        std::printf("1 MB p50 ratio to the bare socket pattern: %.2f\n", nodePools[1 << 20].p50() / hubPools[1 << 20].p50());
    std::printf("targets: p50 ratio to REQ/REP <= 1.3 at every size up to 8 MB, to the bare socket pattern <= 1.2 at "
                "1 MB; us/KB flat from 1 KB on\n");
    // What the nodes keep for the next large calls (buffers per thread and shared ones).
    std::printf("resident after the run: %.0f MiB\n", residentMiB());
    benchmark::Shutdown();
    return 0;
}
