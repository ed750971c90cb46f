// Round trip of a remote call through a hub and a client node on loopback, next to the
// same two-frame messages through bare sockets of the same types (client PUSH -> hub
// PULL, hub PUB -> client SUB) with no store or dispatcher.
#include "trelk/invoker.hpp"
#include "trelk/node.hpp"
#include "trelk/rpc.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

namespace {

struct Echo {
    std::uint64_t echo(std::uint64_t value) const { return value + 1; }
};

}  // namespace

TRELK_REFLECT(Echo) { TRELK_METHODS(echo); };
TRELK_SERVE(Echo);

namespace {

double nodeMicros = 0, bareMicros = 0;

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
    std::uint64_t value = 0;
    for (auto _ : state) {
        auto rpc = trelk::makeRPCFuture<std::uint64_t>();
        client.channel.enqueue(trelk::makeCall(0, 0, trelk::StoreCommand::call, 0, trelk::serializeToBuffer(++value), rpc));
        if (rpc.future.get() != value + 1) state.SkipWithError("wrong result");
    }
}

void BareSockets(benchmark::State& state) {
    zmq::context_t context;
    zmq::socket_t pull(context, ZMQ_PULL), pub(context, ZMQ_PUB), push(context, ZMQ_PUSH), sub(context, ZMQ_SUB);
    for (auto* s : {&pull, &pub, &push, &sub}) s->set(zmq::sockopt::linger, 0);
    pull.bind("tcp://127.0.0.1:*");
    pub.bind("tcp://127.0.0.1:*");
    push.connect(pull.get(zmq::sockopt::last_endpoint));
    sub.connect(pub.get(zmq::sockopt::last_endpoint));
    sub.set(zmq::sockopt::subscribe, "1");
    std::atomic<bool> running{true};
    // The hub: takes each message off PULL and publishes it back, both frames.
    std::thread hub([&] {
        zmq::pollitem_t items[] = {{static_cast<void*>(pull), 0, ZMQ_POLLIN, 0}};
        while (running.load()) {
            zmq::poll(items, 1, std::chrono::milliseconds(100));
            if (!(items[0].revents & ZMQ_POLLIN)) continue;
            zmq::message_t topic, body;
            (void)pull.recv(topic);
            (void)pull.recv(body);
            pub.send(zmq::str_buffer("1"), zmq::send_flags::sndmore);
            pub.send(body, zmq::send_flags::none);
        }
    });
    // Same body size as a call of echo with its reply address.
    const std::string body(48 + 8 + 52, 'x');
    bool joined = false;
    for (int attempt = 0; attempt < 200 && !joined; ++attempt) {
        push.send(zmq::str_buffer("0"), zmq::send_flags::sndmore);
        push.send(zmq::buffer(body), zmq::send_flags::none);
        zmq::pollitem_t items[] = {{static_cast<void*>(sub), 0, ZMQ_POLLIN, 0}};
        zmq::poll(items, 1, std::chrono::milliseconds(20));
        joined = items[0].revents & ZMQ_POLLIN;
    }
    zmq::message_t drain;
    while (sub.recv(drain, zmq::recv_flags::dontwait)) {
    }
    for (auto _ : state) {
        push.send(zmq::str_buffer("0"), zmq::send_flags::sndmore);
        push.send(zmq::buffer(body), zmq::send_flags::none);
        zmq::message_t topic, reply;
        (void)sub.recv(topic);
        (void)sub.recv(reply);
    }
    running.store(false);
    hub.join();
}

class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const double micros = run.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.benchmark_name().find("NodeCall") != std::string::npos) nodeMicros = micros;
            if (run.benchmark_name().find("BareSockets") != std::string::npos) bareMicros = micros;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BareSockets)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(NodeCall)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    if (nodeMicros > 0 && bareMicros > 0)
        std::printf("remote call round trip %.1f us, bare sockets %.1f us, ratio %.2f (target <= 1.5)\n", nodeMicros,
                    bareMicros, nodeMicros / bareMicros);
    benchmark::Shutdown();
    return 0;
}
