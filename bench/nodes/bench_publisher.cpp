// The hub's publisher against a bare libzmq PUB socket of the same messages: 4 KB, 64 KB,
// 1 MB and 8 MB bodies behind a short topic, to 1, 5 and 20 libzmq subscribers over tcp on
// loopback, each reading all it can on a thread of its own. Both run side by side, each
// with readers of its own: a round publishes 256 MB over the readers (4 messages at least)
// on one of them and waits until every reader took every message; rounds alternate between
// the two, in turn first, until each had 2 s and 5 rounds after one not counted. Prints
// the median of the pairs' ratios of ours to the bare socket's time (real time: the work is
// the readers'), above 1 where ours is slower, and each side's median of the page faults a
// round took.
#include "trelk/node/zmq/transport.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kibibyte = 1024, mebibyte = kibibyte * kibibyte;
constexpr std::size_t roundBytes = 256 * mebibyte;
constexpr auto sideTime = 2s;
constexpr int leastRounds = 5;

struct Readers {
    Readers(const std::string& endpoint, int count) {
        for (int i = 0; i < count; ++i) {
            sockets.push_back(std::make_unique<zmq::socket_t>(context, zmq::socket_type::sub));
            sockets.back()->set(zmq::sockopt::linger, 0);
            sockets.back()->set(zmq::sockopt::rcvhwm, 0);
            sockets.back()->connect(endpoint);
            sockets.back()->set(zmq::sockopt::subscribe, "1");
        }
        counts = std::make_unique<std::atomic<std::size_t>[]>(std::size_t(count));
        for (int i = 0; i < count; ++i) {
            counts[std::size_t(i)] = 0;
            threads.emplace_back([this, i] {
                zmq::socket_t& socket = *sockets[std::size_t(i)];
                zmq::pollitem_t item{static_cast<void*>(socket), 0, ZMQ_POLLIN, 0};
                while (running.load()) {
                    if (zmq::poll(&item, 1, 20ms) == 0) continue;
                    for (zmq::message_t part; socket.recv(part, zmq::recv_flags::dontwait);)
                        if (!part.more()) ++counts[std::size_t(i)];
                }
            });
        }
    }
    ~Readers() {
        running = false;
        for (auto& thread : threads) thread.join();
    }
    bool allHave(std::size_t n) const {
        for (std::size_t i = 0; i < threads.size(); ++i)
            if (counts[i].load() - base[i] < n) return false;
        return true;
    }
    // Counts from now on.
    void restart() {
        base.assign(threads.size(), 0);
        for (std::size_t i = 0; i < threads.size(); ++i) base[i] = counts[i].load();
    }
    void waitFor(std::size_t n) const {
        while (!allHave(n)) std::this_thread::yield();
    }

    zmq::context_t context;
    std::vector<std::unique_ptr<zmq::socket_t>> sockets;
    std::unique_ptr<std::atomic<std::size_t>[]> counts;
    std::vector<std::size_t> base;
    std::vector<std::thread> threads;
    std::atomic<bool> running{true};
};

// A publisher with its readers.
struct Side {
    std::function<void(zmq::message_t)> publish;
    std::unique_ptr<Readers> readers;
    std::vector<double> seconds;  // of each round
    std::vector<double> faults;   // of each round
    double total = 0;

    // Publishes until every reader took a message: then the subscriptions are in; those on
    // their way are let come before the counts start.
    void connect() {
        readers->restart();
        while (!readers->allHave(1)) {
            publish(zmq::message_t(1));
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(300ms);
    }
    double round(const std::string& bytes, std::size_t batch) {
        readers->restart();
        const auto start = Clock::now();
        for (std::size_t i = 0; i < batch; ++i) publish(zmq::message_t(bytes.data(), bytes.size()));
        readers->waitFor(batch);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

// Minor page faults of the whole process so far.
double faultsSoFar() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_minflt);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Result {
    std::string name;
    double ratio;
};
std::vector<Result> results;

void pair(benchmark::State& state, const std::string& name, std::size_t size, int count) {
    zmq::context_t context;
    trelk::Publisher ownPublisher(context, "tcp://127.0.0.1:*");
    zmq::socket_t barePublisher(context, zmq::socket_type::pub);
    barePublisher.set(zmq::sockopt::linger, 0);
    barePublisher.set(zmq::sockopt::sndhwm, 0);
    barePublisher.bind("tcp://127.0.0.1:*");
    Side ours{[&](zmq::message_t body) { ownPublisher.sendMultipart(zmq::message_t("1", 1), std::move(body)); },
              std::make_unique<Readers>(ownPublisher.lastEndpoint(), count), {}, {}, 0};
    Side bare{[&](zmq::message_t body) {
                  barePublisher.send(zmq::str_buffer("1"), zmq::send_flags::sndmore);
                  barePublisher.send(body, zmq::send_flags::none);
              },
              std::make_unique<Readers>(barePublisher.get(zmq::sockopt::last_endpoint), count), {}, {}, 0};
    ours.connect();
    bare.connect();
    const std::size_t batch = std::max<std::size_t>(4, roundBytes / (size * std::size_t(count)));
    const std::string bytes(size, 'x');
    std::vector<double> ratios;
    for (auto _ : state) {
        ours.round(bytes, batch);
        bare.round(bytes, batch);
        for (int r = 0; r < leastRounds || ours.total < sideTime.count() || bare.total < sideTime.count(); ++r) {
            Side& first = r % 2 ? bare : ours;
            Side& second = r % 2 ? ours : bare;
            for (Side* side : {&first, &second}) {
                const double before = faultsSoFar();
                side->seconds.push_back(side->round(bytes, batch));
                side->faults.push_back(faultsSoFar() - before);
                side->total += side->seconds.back();
            }
            ratios.push_back(ours.seconds.back() / bare.seconds.back());
        }
    }
    const double ratio = median(ratios);
    state.counters["ours_ms"] = median(ours.seconds) * 1e3;
    state.counters["bare_ms"] = median(bare.seconds) * 1e3;
    state.counters["ours_faults"] = median(ours.faults);
    state.counters["bare_faults"] = median(bare.faults);
    state.counters["rounds"] = double(ratios.size());
    state.counters["ratio"] = ratio;
    results.push_back({name, ratio});
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const int readers : {1, 5, 20})
        for (const std::size_t size : {4 * kibibyte, 64 * kibibyte, mebibyte, 8 * mebibyte}) {
            const std::string name = std::to_string(size / kibibyte) + "KB_to_" + std::to_string(readers);
            benchmark::RegisterBenchmark(("Pair_" + name).c_str(),
                                         [=](benchmark::State& state) { pair(state, name, size, readers); })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    benchmark::RunSpecifiedBenchmarks();
    for (const Result& r : results)
        std::printf("ratio Ours_%s / Bare_%s = %.3f\n", r.name.c_str(), r.name.c_str(), r.ratio);
    benchmark::Shutdown();
    return 0;
}
