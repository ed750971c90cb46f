// Calls per second from 1, 2, 4 and 8 threads of one process, through a hub and a client
// node on loopback (every thread calls through the same client node, as a program's
// threads do), next to bare ZeroMQ in the same topology: a hub thread with a PULL and a PUB
// socket that republishes each request to the topic it names, and a PUSH and a SUB socket
// of the client's context per calling thread. Each call carries 8 bytes, and every caller
// checks that the answer is its own. The two take turns in rounds, so that both meet the
// same background load. Prints, per thread count, the median calls per second of both,
// the ratio of the medians and the spread of the rounds' ratios. Run it pinned
// (taskset -c 0,1). `--counts=1,2,3,4,5,6,7,8` names the thread counts (1, 2, 4 and 8 unless
// given).
//
// `--only=node|bare --threads=N --calls=C` makes C calls from each of N threads of that
// kind and stops, for counting system calls (strace -f -c) against a run with --calls=0.
#include "node_pair.hpp"
#include "trelk/node/invoker.hpp"
#include "trelk/node/node.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/node/rpc.hpp"
#include "trelk/node/zmq/transport_limits.hpp"

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Counter {
    std::uint64_t next(std::uint64_t value) const { return value + 1; }
};

}  // namespace

TRELK_REFLECT(Counter) { TRELK_METHODS(next); };
TRELK_SERVE(Counter);

namespace {

using Clock = std::chrono::steady_clock;
constexpr int maxThreads = 8;

// Starts `threads` callers together, lets each call `call(thread, value)` until `stop`
// (or `calls` times when given), and returns the calls made per second.
template <class Call>
double runCallers(int threads, std::chrono::duration<double> span, std::int64_t calls, Call&& call, bool& wrong) {
    std::atomic<int> started{0};
    std::atomic<bool> go{false}, stop{false}, bad{false};
    std::vector<std::int64_t> made(std::size_t(threads), 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&, t] {
            started.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            // Distinct values per thread: an answer meant for another caller shows.
            std::uint64_t value = std::uint64_t(t) << 40;
            std::int64_t n = 0;
            while (calls < 0 ? !stop.load(std::memory_order_relaxed) : n < calls) {
                ++value;
                if (call(t, value) != value + 1) bad.store(true);
                ++n;
            }
            made[std::size_t(t)] = n;
        });
    while (started.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true);
    if (calls < 0) {
        std::this_thread::sleep_for(span);
        stop.store(true);
    }
    for (auto& caller : callers) caller.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    wrong = bad.load();
    std::int64_t total = 0;
    for (const std::int64_t n : made) total += n;
    return double(total) / seconds;
}

// One hub serving the counter and one client node whose threads all call it.
struct Nodes : NodePair<Counter> {
    const trelk::remote::MemberFunction* next = &object->memberFuncs.at("next");

    Nodes() : NodePair<Counter>("counter") {}
    bool ready() { return NodePair::ready<std::uint64_t>(std::uint64_t(1)); }

    std::uint64_t call(int, std::uint64_t value) const { return next->invoke<std::uint64_t, std::uint64_t>(value); }
};

// The same topology without nodes: each calling thread has its own PUSH and SUB socket
// (topic: its number) in the client's context; the hub answers each request on the topic
// its first frame names, with the value plus one.
struct Bare {
    zmq::context_t hubContext, clientContext;
    zmq::socket_t pull{hubContext, ZMQ_PULL}, pub{hubContext, ZMQ_PUB};
    std::vector<zmq::socket_t> push, sub;
    std::atomic<bool> running{true};
    std::thread hub;

    Bare() {
        for (auto* s : {&pull, &pub}) s->set(zmq::sockopt::linger, 0);
        pull.set(zmq::sockopt::rcvhwm, trelk::TransportLimits::receiveHighWaterMark);
        pub.set(zmq::sockopt::sndhwm, trelk::TransportLimits::highWaterMark);
        pull.bind("tcp://127.0.0.1:*");
        pub.bind("tcp://127.0.0.1:*");
        for (int t = 0; t < maxThreads; ++t) {
            push.emplace_back(clientContext, ZMQ_PUSH);
            sub.emplace_back(clientContext, ZMQ_SUB);
            push.back().set(zmq::sockopt::linger, 0);
            sub.back().set(zmq::sockopt::linger, 0);
            push.back().set(zmq::sockopt::sndhwm, trelk::TransportLimits::highWaterMark);
            sub.back().set(zmq::sockopt::rcvhwm, trelk::TransportLimits::receiveHighWaterMark);
            push.back().connect(pull.get(zmq::sockopt::last_endpoint));
            sub.back().connect(pub.get(zmq::sockopt::last_endpoint));
            sub.back().set(zmq::sockopt::subscribe, std::to_string(t));
        }
        hub = std::thread([this] {
            zmq::pollitem_t items[] = {{static_cast<void*>(pull), 0, ZMQ_POLLIN, 0}};
            while (running.load()) {
                zmq::poll(items, 1, std::chrono::milliseconds(100));
                if (!(items[0].revents & ZMQ_POLLIN)) continue;
                while (true) {
                    zmq::message_t topic, body;
                    if (!pull.recv(topic, zmq::recv_flags::dontwait)) break;
                    (void)pull.recv(body);
                    std::uint64_t value = 0;
                    if (body.size() == sizeof value) std::memcpy(&value, body.data(), sizeof value);
                    ++value;
                    pub.send(topic, zmq::send_flags::sndmore);
                    pub.send(zmq::message_t(&value, sizeof value), zmq::send_flags::none);
                }
            }
        });
    }
    ~Bare() {
        running.store(false);
        hub.join();
    }

    // Until every thread's subscription has reached the hub; then, with the answer to a
    // last request, every earlier answer has come in too (the hub answers in order) and
    // is dropped, so that no caller reads a stale one.
    bool ready() {
        constexpr std::uint64_t last = ~std::uint64_t(0) - 1;
        for (int t = 0; t < maxThreads; ++t) {
            zmq::socket_t& socket = sub[std::size_t(t)];
            bool answered = false;
            for (int attempt = 0; attempt < 200 && !answered; ++attempt) {
                send(t, 0);
                zmq::pollitem_t items[] = {{static_cast<void*>(socket), 0, ZMQ_POLLIN, 0}};
                zmq::poll(items, 1, std::chrono::milliseconds(20));
                answered = (items[0].revents & ZMQ_POLLIN) != 0;
            }
            if (!answered) return false;
            send(t, last);
            for (std::uint64_t value = 0; value != last + 1;) {
                zmq::message_t topic, reply;
                if (!socket.recv(topic) || !socket.recv(reply)) return false;
                if (reply.size() == sizeof value) std::memcpy(&value, reply.data(), sizeof value);
            }
        }
        return true;
    }

    void send(int thread, std::uint64_t value) {
        const std::string topic = std::to_string(thread);
        push[std::size_t(thread)].send(zmq::message_t(topic.data(), topic.size()), zmq::send_flags::sndmore);
        push[std::size_t(thread)].send(zmq::message_t(&value, sizeof value), zmq::send_flags::none);
    }

    std::uint64_t call(int thread, std::uint64_t value) {
        send(thread, value);
        zmq::message_t topic, reply;
        (void)sub[std::size_t(thread)].recv(topic);
        (void)sub[std::size_t(thread)].recv(reply);
        std::uint64_t result = 0;
        if (reply.size() == sizeof result) std::memcpy(&result, reply.data(), sizeof result);
        return result;
    }
};

// Calls per second of every round, by thread count.
std::map<int, std::vector<double>> nodeRates, bareRates;
constexpr double roundSeconds = 0.3;

template <class Peer>
void callRound(benchmark::State& state, Peer* peer, std::map<int, std::vector<double>>* rates) {
    const int threads = int(state.range(0));
    for (auto _ : state) {
        bool wrong = false;
        const double rate = runCallers(threads, std::chrono::duration<double>(roundSeconds), -1,
                                       [peer](int t, std::uint64_t v) { return peer->call(t, v); }, wrong);
        if (wrong) state.SkipWithError("an answer was not the caller's own");
        (*rates)[threads].push_back(rate);
        state.counters["calls_per_s"] = rate;
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The value of `--name=` among the arguments, or `fallback`.
std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
    return fallback;
}

// Only one kind, a fixed number of calls: for counting system calls.
template <class Peer>
int countedRun(Peer& peer, int threads, std::int64_t calls) {
    bool wrong = false;
    runCallers(threads, {}, calls, [&peer](int t, std::uint64_t v) { return peer.call(t, v); }, wrong);
    if (wrong) std::fprintf(stderr, "an answer was not the caller's own\n");
    return wrong ? 1 : 0;
}

}  // namespace

constexpr int rounds = 5;

int main(int argc, char** argv) {
    const std::string only = option(argc, argv, "only", "");
    if (!only.empty()) {
        const int threads = std::clamp(std::stoi(option(argc, argv, "threads", "1")), 1, maxThreads);
        const std::int64_t calls = std::stoll(option(argc, argv, "calls", "10000"));
        if (only == "node") {
            Nodes nodes;
            if (!nodes.ready()) return 1;
            return countedRun(nodes, threads, calls);
        }
        Bare bare;
        if (!bare.ready()) return 1;
        return countedRun(bare, threads, calls);
    }
    const std::string threadList = option(argc, argv, "counts", "1,2,4,8");
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--counts=", 9) == 0) {
            std::copy(argv + i + 1, argv + argc, argv + i);
            --argc;
            break;
        }
    benchmark::Initialize(&argc, argv);
    Nodes nodes;
    Bare bare;
    if (!nodes.ready() || !bare.ready()) {
        std::fprintf(stderr, "hub not reachable\n");
        return 1;
    }
    std::vector<int> threadCounts;
    for (std::size_t at = 0; at < threadList.size();) {
        const std::size_t comma = std::min(threadList.find(',', at), threadList.size());
        threadCounts.push_back(std::clamp(std::stoi(threadList.substr(at, comma - at)), 1, maxThreads));
        at = comma + 1;
    }
    for (int round = 0; round < rounds; ++round)
        for (const int threads : threadCounts) {
            benchmark::RegisterBenchmark("BareCalls", callRound<Bare>, &bare, &bareRates)
                ->Arg(threads)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("NodeCalls", callRound<Nodes>, &nodes, &nodeRates)
                ->Arg(threads)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%8s %14s %14s %8s %16s\n", "threads", "node calls/s", "bare calls/s", "ratio", "rounds' ratios");
    for (const int threads : threadCounts) {
        const std::vector<double>& node = nodeRates[threads];
        const std::vector<double>& base = bareRates[threads];
        if (node.empty() || node.size() != base.size()) continue;
        std::vector<double> ratios;
        for (std::size_t i = 0; i < node.size(); ++i) ratios.push_back(node[i] / base[i]);
        std::sort(ratios.begin(), ratios.end());
        std::printf("%8d %14.0f %14.0f %8.2f %7.2f - %-7.2f\n", threads, median(node), median(base),
                    median(node) / median(base), ratios.front(), ratios.back());
    }
    std::printf("target: node at least 0.8 of bare at every thread count\n");
    benchmark::Shutdown();
    return 0;
}
