/*
 * Floods a hub with calls from several client nodes at once and measures how the answers come
 * back. One sender thread per client enqueues without waiting for answers, and the handlers record
 * the outcome in vectors indexed by call. The main thread joins the senders, polls a shared
 * counter until the calls have ended or a limit passes, then checks the slots and prints
 * throughput and latency.
 */
#include "node_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace trelk;
using namespace nodetest;
using namespace std::chrono_literals;

// 8 clients, each with 1000 calls in flight through one hub: every call is answered
// exactly once, with its own result.
TEST(Load, EveryCallThroughTheHubIsAnsweredOnce) {
    constexpr std::size_t clients = 8, callsPerClient = 1000, total = clients * callsPerClient;
    auto hub = makeHub(0);
    hub->store.insert("controller", std::make_unique<fixture::Controller>(hub->store));
    std::vector<std::unique_ptr<ClientNode>> nodes;
    for (std::size_t c = 0; c < clients; ++c) nodes.push_back(makeClient(*hub, 100 + c));

    using Clock = std::chrono::steady_clock;
    std::vector<std::atomic<int>> answers(total);
    std::vector<std::atomic<bool>> correct(total);
    std::vector<Clock::time_point> sentAt(total);
    std::vector<std::atomic<std::int64_t>> latencyNs(total);
    std::atomic<std::size_t> done{0}, errors{0};

    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (std::size_t c = 0; c < clients; ++c) {
        senders.emplace_back([&, c] {
            for (std::size_t i = 0; i < callsPerClient; ++i) {
                // Slots never overlap between clients: client 2, call 5 gets slot 2005, sends
                // 14035 and expects 42106, so an answer delivered to the wrong call shows up as
                // incorrect.
                const std::size_t slot = c * callsPerClient + i;
                const std::uint64_t value = slot * 7;
                sentAt[slot] = Clock::now();
                messages::Call call;
                call.header = {0, 0, 0, StoreCommand::call, 2};
                call.payload = serializeToBuffer(value);
                call.onResponse = [&, slot, value, sent = sentAt[slot]](std::istream& s) {
                    correct[slot] = deserializeElement<std::uint64_t>(s) == value * 3 + 1;
                    latencyNs[slot] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count();
                    ++answers[slot];
                    // Counted last, so that a main thread that sees the full total also sees this
                    // slot's other results.
                    ++done;
                };
                // Errors count as done too, so a failed call doesn't hold the wait until its
                // limit.
                call.onError = [&](const std::string&) {
                    ++errors;
                    ++done;
                };
                nodes[c]->channel.enqueue(std::move(call));
            }
        });
    }
    for (auto& t : senders) t.join();
    // Gives up after about 60 s; the 100 ms step also bounds how finely the printed time is
    // measured.
    for (int i = 0; i < 600 && done.load() < total; ++i) std::this_thread::sleep_for(100ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(100ms);  // late duplicates would land here

    // A duplicate answer would push the count past the total and fail here as well.
    ASSERT_EQ(done.load(), total);
    EXPECT_EQ(errors.load(), 0u);
    std::vector<std::int64_t> latencies;
    for (std::size_t slot = 0; slot < total; ++slot) {
        EXPECT_EQ(answers[slot].load(), 1) << "call " << slot;
        EXPECT_TRUE(correct[slot].load()) << "call " << slot;
        latencies.push_back(latencyNs[slot].load());
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("%zu calls in %.3f s: %.0f calls/s, p50 %.2f ms, p99 %.2f ms\n", total, seconds, total / seconds,
                latencies[total / 2] / 1e6, latencies[total * 99 / 100] / 1e6);
}
