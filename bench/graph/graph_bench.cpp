// Events per second through source -> crop -> decimate -> rescale -> counter on an
// event filter graph's compute thread. With every node passing events unchanged it runs
// next to a bare queue moving the same batches between two threads whose consumer polls
// without sleeping, as the graph's thread does; with every node rewriting every event,
// next to a bare single-threaded loop doing the same arithmetic on the same events.
// Also the allocations of a pass over an unchanged graph.
#include "../support/ratio_main.hpp"
#include "camera/dvs_event.hpp"
#include "graph/event_filter_graph.hpp"
#include "graph/nodes/dvs_nodes.hpp"
#include "graph/nodes/source_sink.hpp"

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <thread>

namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Out of line: inlined next to operator new, free() looks mismatched to the compiler.
[[gnu::noinline]] void releaseAllocation(void* p) noexcept { std::free(p); }
void operator delete(void* p) noexcept { releaseAllocation(p); }
void operator delete(void* p, std::size_t) noexcept { releaseAllocation(p); }

namespace {

using Event = camera::event::DvsEvent;
using EventBatch = std::shared_ptr<std::vector<Event>>;

std::int64_t eventsPerIteration(std::int64_t batchSize) { return batchSize == 1 ? 20000 : batchSize == 64 ? 400000 : 4000000; }

std::vector<Event> makeEvents(std::int64_t n) {
    std::vector<Event> events(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < events.size(); ++i)
        events[i] = Event{static_cast<std::uint16_t>(i % 300), static_cast<std::uint16_t>(i % 200), (i & 1) != 0,
                          static_cast<std::int64_t>(i)};
    return events;
}

std::map<std::int64_t, double> graphRate, activeRate, queueRate, loopRate;

// Counts the events of every batch waiting at each pass into an atomic the benchmark
// reads without touching the channel. (EventCounterSink's getCount drains the channel
// itself, and its apply then waits 10 ms for the batch it took, stalling the pass.)
struct AtomicCounter : wendle::SinkInterface<EventBatch> {
    void apply() override {
        EventBatch batch;
        while (this->inputChannel->try_dequeue(batch)) count.fetch_add(batch->size(), std::memory_order_release);
    }
    std::atomic<std::uint64_t> count{0};
};

// Initial state: every node passes every event unchanged. Active: crop to a region
// holding every event, keep one event in two, double both coordinates: every node
// rewrites every event.
void runGraphPipeline(benchmark::State& state, bool active) {
    const std::int64_t batchSize = state.range(0);
    const std::int64_t total = eventsPerIteration(batchSize);
    graph::EventFilterGraph g;
    const auto crop = g.addFilterNode("DvsEventCrop");
    const auto decimate = g.addFilterNode("DvsEventDecimate");
    const auto rescale = g.addFilterNode("DvsEventRescale");
    auto counter = std::make_shared<AtomicCounter>();
    g.add(1000, counter);
    g.connect(*crop, *decimate);
    g.connect(*decimate, *rescale);
    g.connect(*rescale, 1000);
    if (active) {
        static_cast<graph::nodes::EventCropNode<Event>&>(g.getNode(*crop)).setROI(0, 0, 299, 199);
        static_cast<graph::nodes::EventDecimateNode<Event>&>(g.getNode(*decimate)).setDecimationFraction(4, 2);
        static_cast<graph::nodes::EventRescaleNode<Event>&>(g.getNode(*rescale)).setRescalingCoefficients(0.5, 0.5);
    }
    graph::nodes::BasicSourceNode<Event> source;
    source.addDestination(g.getNodeInput(*crop));
    g.start();
    const auto events = makeEvents(batchSize);
    for (auto _ : state) {
        counter->count.store(0);
        for (std::int64_t sent = 0; sent < total; sent += batchSize) source.write(events);
        const auto expected = static_cast<std::uint64_t>(active ? total / 2 : total);
        while (counter->count.load(std::memory_order_acquire) < expected) {
        }
    }
    g.stop();
    state.SetItemsProcessed(state.iterations() * total);
}

void GraphPipeline(benchmark::State& state) { runGraphPipeline(state, false); }
void GraphPipelineActive(benchmark::State& state) { runGraphPipeline(state, true); }

// The consumer polls the queue without sleeping, as the graph's compute thread does.
void BareQueue(benchmark::State& state) {
    const std::int64_t batchSize = state.range(0);
    const std::int64_t total = eventsPerIteration(batchSize);
    moodycamel::BlockingConcurrentQueue<EventBatch> queue;
    std::atomic<std::uint64_t> counted{0};
    std::atomic<bool> running{true};
    std::thread consumer([&] {
        EventBatch batch;
        while (running.load())
            if (queue.try_dequeue(batch)) counted.fetch_add(batch->size(), std::memory_order_release);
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
    consumer.join();
    state.SetItemsProcessed(state.iterations() * total);
}

// What the active pipeline computes, in one loop on one thread: crop to (0, 0)-(299, 199),
// keep one event in two, double both coordinates (divide by 0.5, refusing quotients that
// do not fit 32 bits), into a reused output vector.
void BareLoop(benchmark::State& state) {
    const std::int64_t batchSize = state.range(0);
    const std::int64_t total = eventsPerIteration(batchSize);
    const auto events = makeEvents(batchSize);
    std::vector<Event> out(events.size());
    std::uint64_t counter = 0, kept = 0;
    const auto fits = [](double q, std::int32_t& v) {
        if (!std::isfinite(q)) return false;
        const double t = std::trunc(q);
        if (t < double(std::numeric_limits<std::int32_t>::min()) || t > double(std::numeric_limits<std::int32_t>::max()))
            return false;
        v = static_cast<std::int32_t>(t);
        return true;
    };
    for (auto _ : state) {
        for (std::int64_t sent = 0; sent < total; sent += batchSize) {
            Event* to = out.data();
            for (const Event& in : events) {
                Event e = in;
                if (e.x > 299 || e.y > 199) continue;
                if (counter++ % 2 != 0) continue;
                std::int32_t x = 0, y = 0;
                if (!fits(e.x / 0.5, x) || !fits(e.y / 0.5, y)) continue;
                e.x = static_cast<std::uint16_t>(x);
                e.y = static_cast<std::uint16_t>(y);
                *to++ = e;
            }
            kept += static_cast<std::uint64_t>(to - out.data());
            benchmark::DoNotOptimize(out.data());
        }
    }
    benchmark::DoNotOptimize(kept);
    state.SetItemsProcessed(state.iterations() * total);
}

// A pass over an unchanged graph walks its cached order and allocates nothing.
void UnchangedGraphPass(benchmark::State& state) {
    wendle::Graph g;
    for (unsigned long id = 0; id < 8; ++id) g.add(id, std::make_shared<graph::nodes::BufferSinkNode<Event>>());
    g.compute();  // sorts once
    const auto before = allocations.load();
    for (auto _ : state) g.compute();
    const double perPass = double(allocations.load() - before) / double(state.iterations());
    state.counters["allocations_per_pass"] = perPass;
}

BENCHMARK(GraphPipeline)->Arg(1)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GraphPipelineActive)->Arg(1)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareQueue)->Arg(1)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareLoop)->Arg(1)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(UnchangedGraphPass);

// One batch of 4096 events written into the crop -> decimate -> rescale -> counter
// pipeline and one pass over it, on one thread: the whole cost of a batch, without
// the queueing between threads. Argument 1: every node rewrites every event.
void PipelinePassOneBatch(benchmark::State& state) {
    graph::EventFilterGraph g;
    const auto crop = g.addFilterNode("DvsEventCrop");
    const auto decimate = g.addFilterNode("DvsEventDecimate");
    const auto rescale = g.addFilterNode("DvsEventRescale");
    auto counter = std::make_shared<AtomicCounter>();
    g.add(1000, counter);
    g.connect(*crop, *decimate);
    g.connect(*decimate, *rescale);
    g.connect(*rescale, 1000);
    if (state.range(0) != 0) {
        static_cast<graph::nodes::EventCropNode<Event>&>(g.getNode(*crop)).setROI(0, 0, 299, 199);
        static_cast<graph::nodes::EventDecimateNode<Event>&>(g.getNode(*decimate)).setDecimationFraction(4, 2);
        static_cast<graph::nodes::EventRescaleNode<Event>&>(g.getNode(*rescale)).setRescalingCoefficients(0.5, 0.5);
    }
    graph::nodes::BasicSourceNode<Event> source;
    source.addDestination(g.getNodeInput(*crop));
    const auto events = makeEvents(4096);
    for (auto _ : state) {
        source.write(events);
        g.compute();
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(PipelinePassOneBatch)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("GRAPH_BENCH_KEEP_HEAP")) {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
    }
    benchmark::Initialize(&argc, argv);
    struct Reporter : benchmark::ConsoleReporter {
        void ReportRuns(const std::vector<Run>& runs) override {
            for (const auto& run : runs) {
                if (run.run_type != Run::RT_Iteration) continue;
                const auto rate = run.counters.find("items_per_second");
                if (rate == run.counters.end()) continue;
                const std::string name = run.run_name.function_name;
                const std::int64_t arg = std::atoll(run.run_name.args.c_str());
                if (name == "GraphPipeline") graphRate[arg] = rate->second.value;
                if (name == "GraphPipelineActive") activeRate[arg] = rate->second.value;
                if (name == "BareQueue") queueRate[arg] = rate->second.value;
                if (name == "BareLoop") loopRate[arg] = rate->second.value;
            }
            ConsoleReporter::ReportRuns(runs);
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [size, rate] : graphRate) {
        const auto bare = queueRate.find(size);
        if (bare == queueRate.end() || bare->second <= 0) continue;
        std::printf("batch %5lld: pass-through graph %.3g events/s, bare polled queue %.3g events/s, ratio = %.3f\n",
                    static_cast<long long>(size), rate, bare->second, rate / bare->second);
    }
    for (const auto& [size, rate] : activeRate) {
        const auto bare = loopRate.find(size);
        if (bare == loopRate.end() || bare->second <= 0) continue;
        std::printf("batch %5lld: crop/decimate/rescale graph %.3g events/s, bare loop %.3g events/s, ratio = %.3f\n",
                    static_cast<long long>(size), rate, bare->second, rate / bare->second);
    }
    benchmark::Shutdown();
    return 0;
}
