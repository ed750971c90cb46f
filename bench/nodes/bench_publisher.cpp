// The hub's publisher against a bare libzmq PUB socket of the same messages: 4 KB, 64 KB,
// 1 MB and 8 MB bodies behind a short topic, to 1, 5 and 20 libzmq subscribers over tcp on
// loopback, each reading all it can on a thread of its own. An iteration publishes 64 MB
// (at least 64 messages) and waits until every subscriber took every one. Prints the
// ratio of each of ours to the bare socket's time (real time: the work is the readers').
#include "../support/ratio_main.hpp"
#include "trelk/node/zmq/transport.hpp"

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr std::size_t kibibyte = 1024, mebibyte = kibibyte * kibibyte;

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

// Publishes until every reader took a message: then the subscriptions are in; those on
// their way are let come before the counts start.
template <class Publish>
void connect(Readers& readers, Publish publish) {
    readers.restart();
    while (!readers.allHave(1)) {
        publish(zmq::message_t(1));
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(300ms);
    readers.restart();
}

template <class Publish>
void run(benchmark::State& state, std::size_t size, Readers& readers, Publish publish) {
    const std::size_t batch = std::max<std::size_t>(64, 64 * mebibyte / size);
    const std::string bytes(size, 'x');
    std::size_t published = 0;
    connect(readers, publish);
    for (auto _ : state) {
        for (std::size_t i = 0; i < batch; ++i) publish(zmq::message_t(bytes.data(), bytes.size()));
        published += batch;
        readers.waitFor(published);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * batch * size));
}

void ours(benchmark::State& state, std::size_t size, int count) {
    zmq::context_t context;
    trelk::Publisher publisher(context, "tcp://127.0.0.1:*");
    Readers readers(publisher.lastEndpoint(), count);
    run(state, size, readers,
        [&](zmq::message_t body) { publisher.sendMultipart(zmq::message_t("1", 1), std::move(body)); });
}

void bare(benchmark::State& state, std::size_t size, int count) {
    zmq::context_t context;
    zmq::socket_t publisher(context, zmq::socket_type::pub);
    publisher.set(zmq::sockopt::linger, 0);
    publisher.set(zmq::sockopt::sndhwm, 0);
    publisher.bind("tcp://127.0.0.1:*");
    Readers readers(publisher.get(zmq::sockopt::last_endpoint), count);
    run(state, size, readers, [&](zmq::message_t body) {
        publisher.send(zmq::str_buffer("1"), zmq::send_flags::sndmore);
        publisher.send(body, zmq::send_flags::none);
    });
}

}  // namespace

// Each case's two runs one after the other, so that both meet the same load.
int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const int readers : {1, 5, 20})
        for (const std::size_t size : {4 * kibibyte, 64 * kibibyte, mebibyte, 8 * mebibyte}) {
            const std::string name = std::to_string(size / kibibyte) + "KB_to_" + std::to_string(readers);
            for (const bool own : {true, false})
                benchmark::RegisterBenchmark(((own ? "Ours_" : "Bare_") + name).c_str(),
                                             [=](benchmark::State& state) {
                                                 own ? ours(state, size, readers) : bare(state, size, readers);
                                             })
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.5);
            pairs.emplace_back("Ours_" + name, "Bare_" + name);
        }
    return benchsupport::runWithRatios(argc, argv, pairs, benchsupport::Clock::real);
}
