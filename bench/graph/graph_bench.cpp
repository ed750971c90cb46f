// The event filter graph next to bare baselines, in interleaved rounds (each kind takes
// turns with its baseline, so that both meet the same background load); the figures are
// medians over the rounds. Run it pinned (taskset -c 0,1 and 0-3).
//
// - Idle: processor time of a started graph (crop -> decimate -> rescale -> counter) that
//   receives nothing, next to a bare consumer thread waiting the same way on an empty
//   queue (spinning briefly, then sleeping on it). Bound: 5% of a core.
// - Pass-through: events per second through the same graph with every node passing
//   events unchanged, next to a bare queue moving the same batches between two threads
//   whose consumer waits the same way. Bound: at least 0.8 of the queue at batch 4096.
// - Active: crop, decimate and rescale rewriting every event on the graph's thread, next
//   to a bare single-threaded loop doing the same arithmetic on the same events; with the
//   graph's cost per batch beyond the loop's.
//   Next to it, the same arithmetic behind a bare ring between two threads: what handing
//   batches from one processor to another costs with nothing else in the way. At batches
//   of 16, 64, 256 and 4096: the graph's rate over the loop's and over the ring's, per
//   round (median [range]), and the spread of the graph's own rate over the rounds (and
//   of the ring's, the machine's own). The producer runs at most as far ahead of the
//   graph as the ring's producer may (8 MiB of events). Bounds: at 16, 64 and 256 at least 1.0 of the loop and 0.8 of the ring; at 4096 0.9
//   of the ring; spread under 1.3x.
// Also the allocations of a pass over an unchanged graph, and one batch through the
// pipeline and one pass on one thread.
#include "../support/allocations.hpp"
#include "camera/dvs_event.hpp"
#include "camera/graph_nodes.hpp"
#include "graph/event_filter_graph.hpp"
#include "graph/nodes/source_sink.hpp"

#include <benchmark/benchmark.h>
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <concurrentqueue/lightweightsemaphore.h>
#include <immintrin.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using Event = camera::event::DvsEvent;
using EventBatch = std::shared_ptr<std::vector<Event>>;
using Clock = std::chrono::steady_clock;

std::int64_t eventsPerIteration(std::int64_t batchSize) { return batchSize <= 64 ? 400000 : 4000000; }

std::vector<Event> makeEvents(std::int64_t n) {
    std::vector<Event> events(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < events.size(); ++i)
        events[i] = Event{static_cast<std::uint16_t>(i % 300), static_cast<std::uint16_t>(i % 200), (i & 1) != 0,
                          static_cast<std::int64_t>(i)};
    return events;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double processSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Counts the events of every batch waiting at each pass into an atomic the benchmark
// reads without touching the channel.
struct AtomicCounter : wendle::SinkInterface<EventBatch> {
    void apply() override {
        EventBatch batch;
        while (this->inputChannel->try_dequeue(batch)) count.fetch_add(batch->size(), std::memory_order_release);
    }
    std::atomic<std::uint64_t> count{0};
};

// source -> crop -> decimate -> rescale -> counter; active: crop to a region holding
// every event, keep one event in two, double both coordinates.
struct Pipeline {
    explicit Pipeline(bool active) {
        const auto crop = graph.addFilterNode("DvsEventCrop");
        const auto decimate = graph.addFilterNode("DvsEventDecimate");
        const auto rescale = graph.addFilterNode("DvsEventRescale");
        graph.add(1000, counter);
        graph.connect(*crop, *decimate);
        graph.connect(*decimate, *rescale);
        graph.connect(*rescale, 1000);
        if (active) {
            static_cast<graph::nodes::EventCropNode<Event>&>(graph.getNode(*crop)).setROI(0, 0, 299, 199);
            static_cast<graph::nodes::EventDecimateNode<Event>&>(graph.getNode(*decimate)).setDecimationFraction(4, 2);
            static_cast<graph::nodes::EventRescaleNode<Event>&>(graph.getNode(*rescale)).setRescalingCoefficients(0.5, 0.5);
        }
        source.addDestination(graph.getNodeInput(*crop));
    }

    graph::EventFilterGraph graph;
    std::shared_ptr<AtomicCounter> counter = std::make_shared<AtomicCounter>();
    graph::nodes::BasicSourceNode<Event> source;
};

// As far ahead of the graph as the active pipeline's producer runs: what the source's
// pool keeps (8 MiB of events), the bare ring's room. Beyond it the source would take new
// vectors from the heap for a backlog that only grows: the producer would measure the
// allocator, and the ring's producer, which waits at that lead, nothing of the kind.
constexpr std::uint64_t producerLead = (std::uint64_t{8} << 20) / sizeof(Event);

void runGraph(benchmark::State& state, bool active) {
    const std::int64_t batchSize = state.range(0);
    const std::int64_t total = eventsPerIteration(batchSize);
    Pipeline p(active);
    p.graph.start();
    const auto events = makeEvents(batchSize);
    // The active graph keeps one event in two: the events it has taken are twice those
    // counted. The count is read only when the lead looks used up.
    const auto ahead = [&](std::int64_t sent, std::int64_t taken) {
        return active && sent - taken >= static_cast<std::int64_t>(producerLead);
    };
    for (auto _ : state) {
        p.counter->count.store(0);
        std::int64_t takenSeen = 0;
        for (std::int64_t sent = 0; sent < total; sent += batchSize) {
            if (ahead(sent, takenSeen))
                while (ahead(sent, takenSeen = 2 * static_cast<std::int64_t>(p.counter->count.load(std::memory_order_acquire))))
                    _mm_pause();
            p.source.write(events);
        }
        const auto expected = static_cast<std::uint64_t>(active ? total / 2 : total);
        while (p.counter->count.load(std::memory_order_acquire) < expected) {
        }
    }
    p.graph.stop();
    state.SetItemsProcessed(state.iterations() * total);
}

// The consumer waits as the graph's compute thread does: it polls while items come, keeps
// polling 50 us after the last one, then sleeps on the queue.
template <class Queue, class Take>
void waitingConsumer(Queue& queue, const std::atomic<bool>& running, Take&& take) {
    EventBatch batch;
    auto lastItem = Clock::now();
    while (running.load()) {
        if (queue.try_dequeue(batch)) {
            if (batch) take(*batch);
            batch.reset();
            lastItem = Clock::now();
        } else if (Clock::now() - lastItem > std::chrono::microseconds(50)) {
            if (queue.wait_dequeue_timed(batch, std::chrono::milliseconds(100)) && batch) {
                take(*batch);
                batch.reset();
            }
            lastItem = Clock::now();
        }
    }
}

void BareQueue(benchmark::State& state) {
    const std::int64_t batchSize = state.range(0);
    const std::int64_t total = eventsPerIteration(batchSize);
    moodycamel::BlockingConcurrentQueue<EventBatch> queue;
    std::atomic<std::uint64_t> counted{0};
    std::atomic<bool> running{true};
    std::thread consumer([&] {
        waitingConsumer(queue, running, [&](const std::vector<Event>& b) { counted.fetch_add(b.size(), std::memory_order_release); });
    });
    const auto events = makeEvents(batchSize);
    for (auto _ : state) {
        counted.store(0);
        for (std::int64_t sent = 0; sent < total; sent += batchSize)
            queue.enqueue(std::make_shared<std::vector<Event>>(events));
        while (counted.load(std::memory_order_acquire) < static_cast<std::uint64_t>(total)) {
        }
    }
    running.store(false);
    queue.enqueue(nullptr);
    consumer.join();
    state.SetItemsProcessed(state.iterations() * total);
}

// What the active pipeline computes, event by event: crop to (0, 0)-(299, 199), keep one
// event in two (counting those the crop keeps), divide both coordinates by 0.5, dropping
// an event whose quotient is not a coordinate. Written as a careful hand would: the
// compiler makes the constant division a product, and the range is checked before the
// conversion truncates. The bare loop and the bare ring's consumer run exactly this.
inline bool activeRule(Event& e, std::uint64_t& counter) {
    if (e.x > 299 || e.y > 199) return false;
    if (counter++ % 2 != 0) return false;
    const double x = e.x / 0.5, y = e.y / 0.5;
    if (!(x > -1.0 && x < 65536.0 && y > -1.0 && y < 65536.0)) return false;
    e.x = static_cast<std::uint16_t>(static_cast<std::int32_t>(x));
    e.y = static_cast<std::uint16_t>(static_cast<std::int32_t>(y));
    return true;
}

// The active rule in one loop on one thread, into a reused output vector.
void BareLoop(benchmark::State& state) {
    const std::int64_t batchSize = state.range(0);
    const std::int64_t total = eventsPerIteration(batchSize);
    const auto events = makeEvents(batchSize);
    std::vector<Event> out(events.size());
    std::uint64_t counter = 0, kept = 0;
    for (auto _ : state) {
        for (std::int64_t sent = 0; sent < total; sent += batchSize) {
            Event* to = out.data();
            for (const Event& in : events) {
                Event e = in;
                if (activeRule(e, counter)) *to++ = e;
            }
            kept += static_cast<std::uint64_t>(to - out.data());
            benchmark::DoNotOptimize(out.data());
        }
    }
    benchmark::DoNotOptimize(kept);
    state.SetItemsProcessed(state.iterations() * total);
}

// A thread's wait for the other side of the ring, as the graph's compute thread waits for
// input: it polls for 50 us, then sleeps until the other side rings (a ring costs a load
// unless it sleeps).
class RingWait {
public:
    template <class Ready>
    void until(Ready&& ready) {
        const auto start = Clock::now();
        for (unsigned looks = 0; !ready(); ++looks) {
            if ((looks & 63) != 0 || Clock::now() - start < std::chrono::microseconds(50)) {
                _mm_pause();
                continue;
            }
            asleep_.store(true, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (!ready()) wake_.wait(100000);
            asleep_.store(false, std::memory_order_relaxed);
            while (wake_.tryWait()) {
            }
        }
    }
    // After the store the waiter looks for.
    void ring() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (asleep_.load(std::memory_order_relaxed) && asleep_.exchange(false)) wake_.signal();
    }

private:
    std::atomic<bool> asleep_{false};
    moodycamel::LightweightSemaphore wake_;
};

// The floor of any hand-over between two threads: the producer copies each batch into a
// slot of a fixed ring (no allocation, no reference counts; room for as many events as
// the source's pool keeps, 8 MiB, so that either side may run as far ahead of the other
// as ours: a smaller ring starves its consumer whenever the machine's load takes the
// producer's processor for a while), the consumer runs the bare loop's
// arithmetic on it in place of the graph's three nodes, and the two share only the
// ring's two indices, each read by the other side only when it finds the ring full or
// empty. Each side waits for the other as the graph's thread waits for
// input, polling and then sleeping: a side that spun without end would measure the
// machine's other load as much as the hand-over.
void BareRing(benchmark::State& state) {
    const std::size_t batchSize = static_cast<std::size_t>(state.range(0));
    const std::int64_t total = eventsPerIteration(state.range(0));
    std::size_t slots = 4;  // a power of two
    while (2 * slots * batchSize * sizeof(Event) <= (std::size_t{8} << 20)) slots *= 2;
    std::vector<Event> ring(slots * batchSize);
    struct alignas(64) Index {
        std::atomic<std::uint64_t> value{0};
    };
    Index head, tail;  // batches taken, batches put
    RingWait consumerWait, producerWait;
    std::atomic<std::uint64_t> kept{0};
    std::atomic<bool> running{true};
    std::thread consumer([&] {
        std::vector<Event> out(batchSize);
        std::uint64_t taken = 0, counter = 0, keptHere = 0;
        while (running.load(std::memory_order_relaxed)) {
            std::uint64_t put = tail.value.load(std::memory_order_acquire);
            if (put == taken) {
                consumerWait.until([&] {
                    put = tail.value.load(std::memory_order_acquire);
                    return put != taken || !running.load(std::memory_order_relaxed);
                });
                continue;
            }
            for (; taken < put; ++taken) {
                const Event* in = &ring[(taken & (slots - 1)) * batchSize];
                Event* to = out.data();
                for (std::size_t i = 0; i < batchSize; ++i) {
                    Event e = in[i];
                    if (activeRule(e, counter)) *to++ = e;
                }
                keptHere += static_cast<std::uint64_t>(to - out.data());
                benchmark::DoNotOptimize(out.data());
                head.value.store(taken + 1, std::memory_order_release);
                if ((taken & 7) == 0 || taken + 1 == put) producerWait.ring();  // a fence per few batches
            }
            kept.store(keptHere, std::memory_order_release);
        }
    });
    const auto events = makeEvents(state.range(0));
    std::uint64_t put = 0, expected = 0;
    std::uint64_t headSeen = 0;  // the consumer's index is read only when the ring looks full
    for (auto _ : state) {
        for (std::int64_t sent = 0; sent < total; sent += state.range(0)) {
            if (put - headSeen >= slots) {
                const auto room = [&] { return put - (headSeen = head.value.load(std::memory_order_acquire)) < slots; };
                if (!room()) producerWait.until(room);
            }
            std::copy(events.begin(), events.end(), ring.begin() + std::ptrdiff_t((put & (slots - 1)) * batchSize));
            tail.value.store(++put, std::memory_order_release);
            if ((put & 7) == 0 || sent + state.range(0) >= total) consumerWait.ring();  // a fence per few batches
        }
        expected += static_cast<std::uint64_t>(total / 2);
        while (kept.load(std::memory_order_acquire) < expected) {
        }
    }
    running.store(false);
    consumerWait.ring();
    consumer.join();
    state.SetItemsProcessed(state.iterations() * total);
}

void GraphPassThrough(benchmark::State& state) { runGraph(state, false); }
void GraphActive(benchmark::State& state) { runGraph(state, true); }

// Processor time of the whole process per second of wall time, each iteration half a second.
void measureIdle(benchmark::State& state) {
    for (auto _ : state) {
        const double cpu = processSeconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["core_share"] = (processSeconds() - cpu) / wall;
    }
}

// Processor time per second of wall time of a started graph that receives nothing.
void IdleGraph(benchmark::State& state) {
    Pipeline p(true);
    p.graph.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past its spin
    measureIdle(state);
    p.graph.stop();
}

// The same for a bare consumer thread waiting the same way on an empty queue.
void IdleBareQueue(benchmark::State& state) {
    moodycamel::BlockingConcurrentQueue<EventBatch> queue;
    std::atomic<bool> running{true};
    std::thread consumer([&] { waitingConsumer(queue, running, [](const std::vector<Event>&) {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    measureIdle(state);
    running.store(false);
    queue.enqueue(nullptr);
    consumer.join();
}

// A pass over an unchanged graph walks its cached order and allocates nothing.
void UnchangedGraphPass(benchmark::State& state) {
    wendle::Graph g;
    for (unsigned long id = 0; id < 8; ++id) g.add(id, std::make_shared<graph::nodes::BufferSinkNode<Event>>());
    g.compute();  // sorts once
    const auto before = benchsupport::allocationsSoFar();
    for (auto _ : state) g.compute();
    state.counters["allocations_per_pass"] =
        double(benchsupport::allocationsSoFar() - before) / double(state.iterations());
}

// One batch written into the pipeline and one pass over it, on one thread: the cost of a
// batch without the queueing between threads. Argument 1: every node rewrites every event.
void PipelinePassOneBatch(benchmark::State& state) {
    Pipeline p(state.range(1) != 0);
    const auto events = makeEvents(state.range(0));
    for (auto _ : state) {
        p.source.write(events);
        p.graph.compute();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.run_name.function_name;
            const std::int64_t arg = std::atoll(run.run_name.args.c_str());
            const auto rate = run.counters.find("items_per_second");
            const auto share = run.counters.find("core_share");
            if (rate != run.counters.end()) figures[name][arg].push_back(rate->second.value);
            if (share != run.counters.end()) figures[name][arg].push_back(share->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::map<std::int64_t, std::vector<double>>> figures;
};

std::string range(const std::vector<double>& values, double scale, const char* format) {
    if (values.empty()) return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, format, median(values) * scale, *low * scale, *high * scale);
    return text;
}

}  // namespace

constexpr int roundCount = 5;
constexpr double roundSeconds = 0.5;
constexpr std::int64_t activeSizes[] = {16, 64, 256, 4096};

int main(int argc, char** argv) {
    // The producers run far ahead of the consumers; a heap that is kept spares both sides
    // the page faults of memory handed back to the system and taken again, which would
    // otherwise dominate every figure but the bare loop's.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    benchmark::Initialize(&argc, argv);
    for (int round = 0; round < roundCount; ++round) {
        benchmark::RegisterBenchmark("IdleBareQueue", IdleBareQueue)->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark("IdleGraph", IdleGraph)->Iterations(1)->UseRealTime();
        for (std::int64_t size : activeSizes) {
            if (size == 64 || size == 4096) {
                benchmark::RegisterBenchmark("BareQueue", BareQueue)->Arg(size)->UseRealTime()->MinTime(roundSeconds)->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark("GraphPassThrough", GraphPassThrough)->Arg(size)->UseRealTime()->MinTime(roundSeconds)->Unit(benchmark::kMillisecond);
            }
            benchmark::RegisterBenchmark("BareLoop", BareLoop)->Arg(size)->UseRealTime()->MinTime(roundSeconds)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("GraphActive", GraphActive)->Arg(size)->UseRealTime()->MinTime(roundSeconds)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("BareRing", BareRing)->Arg(size)->UseRealTime()->MinTime(roundSeconds)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("UnchangedGraphPass", UnchangedGraphPass);
    benchmark::RegisterBenchmark("PipelinePassOneBatch", PipelinePassOneBatch)->Args({64, 1})->Args({4096, 0})->Args({4096, 1});
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& f = reporter.figures;

    std::printf("\nmedian of %d interleaved rounds [range]\n", roundCount);
    if (!f["IdleGraph"][0].empty()) {
        const double ours = median(f["IdleGraph"][0]), bare = median(f["IdleBareQueue"][0]);
        std::printf("idle: started graph %s of a core, bare waiting queue %s, ratio %.2f (bound 5%% of a core)\n",
                    range(f["IdleGraph"][0], 100, "%.3f%% [%.3f-%.3f]").c_str(),
                    range(f["IdleBareQueue"][0], 100, "%.3f%% [%.3f-%.3f]").c_str(), bare > 0 ? ours / bare : 0.0);
    }
    for (std::int64_t size : {64, 4096}) {
        const auto& graph = f["GraphPassThrough"][size];
        const auto& queue = f["BareQueue"][size];
        if (graph.empty() || queue.empty()) continue;
        std::printf("batch %4lld pass-through: graph %s M events/s, bare waiting queue %s, ratio %.3f%s\n",
                    static_cast<long long>(size), range(graph, 1e-6, "%.0f [%.0f-%.0f]").c_str(),
                    range(queue, 1e-6, "%.0f [%.0f-%.0f]").c_str(), median(graph) / median(queue),
                    size == 4096 ? " (bound >= 0.8)" : "");
    }
    for (std::int64_t size : activeSizes) {
        const auto& graph = f["GraphActive"][size];
        const auto& loop = f["BareLoop"][size];
        const auto& ring = f["BareRing"][size];
        if (graph.empty() || loop.empty() || ring.empty()) continue;
        const double g = median(graph), l = median(loop);
        const double perBatchUs = (1.0 / g - 1.0 / l) * double(size) * 1e6;
        // Each round's graph next to the same round's baselines.
        std::vector<double> overLoop, overRing;
        for (std::size_t i = 0; i < graph.size() && i < loop.size() && i < ring.size(); ++i) {
            overLoop.push_back(graph[i] / loop[i]);
            overRing.push_back(graph[i] / ring[i]);
        }
        const auto spread = [](const std::vector<double>& rates) {
            const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
            return *high / *low;
        };
        std::printf("batch %4lld crop/decimate/rescale: graph %s M events/s, bare loop %s, bare ring %s; "
                    "graph/loop %s (bound %s), graph/ring %s (bound %s), graph's spread %.2fx (bound 1.3x, "
                    "the ring's %.2fx); graph's cost beyond the loop %.3f us per batch\n",
                    static_cast<long long>(size), range(graph, 1e-6, "%.0f [%.0f-%.0f]").c_str(),
                    range(loop, 1e-6, "%.0f [%.0f-%.0f]").c_str(), range(ring, 1e-6, "%.0f [%.0f-%.0f]").c_str(),
                    range(overLoop, 1, "%.2f [%.2f-%.2f]").c_str(), size == 4096 ? "-" : "1.0",
                    range(overRing, 1, "%.2f [%.2f-%.2f]").c_str(), size == 4096 ? "0.9" : "0.8", spread(graph),
                    spread(ring), perBatchUs);
    }
    benchmark::Shutdown();
    return 0;
}
