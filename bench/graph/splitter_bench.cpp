// The visualizer's splitting node as its frame loop drives it: batches of display records
// wait at its input, one apply() merges them and hands each destination the records its
// predicate accepts, and the destinations' readers take what they were given. Also an
// apply() with nothing waiting, which the loop runs every frame the stream is quiet.
// Run it pinned (taskset -c 0), next to the build it is compared with, in turns.
#include "graph/nodes/splitting_node.hpp"
#include "vor/event.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Batch = graph::nodes::Batch<vor::Event>;
using Channel = wendle::Channel<Batch>;

// A node that only reads its input, as a plot does in its draw step.
struct Reader : wendle::FilterInterface<Batch, void> {
    std::size_t take() {
        std::size_t records = 0;
        Batch batch;
        while (this->inputChannel->try_dequeue(batch))
            if (batch) records += batch->size();
        return records;
    }
};

const char* const predicateNames[] = {"passthrough", "col_greater_100", "col_lower_100"};

struct Setup {
    explicit Setup(std::int64_t destinations) : readers(static_cast<std::size_t>(destinations)) {
        split.addPredicate("passthrough", [](vor::Event) { return true; });
        split.addPredicate("col_greater_100", [](vor::Event e) { return e.c > 100; });
        split.addPredicate("col_lower_100", [](vor::Event e) { return e.c < 100; });
        for (std::size_t i = 0; i < readers.size(); ++i)
            split.addDestination(predicateNames[i % 3], graph::nodes::detail::boxHandle(readers[i].getInputChannel()));
        input = std::any_cast<std::weak_ptr<Channel>>(*split.getInputChannel()).lock();
    }
    graph::nodes::SplittingNode<vor::Event> split;
    std::vector<Reader> readers;
    std::shared_ptr<Channel> input;
};

// Args: destinations, batches waiting per apply (of 1000 records, columns 0 to 199).
void SplitterFrame(benchmark::State& state) {
    Setup setup(state.range(0));
    std::vector<vor::Event> records;
    for (std::uint64_t i = 0; i < 1000; ++i) records.emplace_back(0, i % 128, i % 200, 0, 0, 0);
    const std::int64_t batches = state.range(1);
    std::size_t delivered = 0;
    for (auto _ : state) {
        for (std::int64_t b = 0; b < batches; ++b) setup.input->enqueue(std::make_shared<std::vector<vor::Event>>(records));
        setup.split.apply();
        for (Reader& reader : setup.readers) delivered += reader.take();
    }
    benchmark::DoNotOptimize(delivered);
    state.SetItemsProcessed(state.iterations() * batches * 1000);
}

void SplitterQuietFrame(benchmark::State& state) {
    Setup setup(state.range(0));
    for (auto _ : state) setup.split.apply();
}

}  // namespace

BENCHMARK(SplitterFrame)->Args({1, 4})->Args({4, 4})->Args({16, 4})->Args({4, 64});
BENCHMARK(SplitterQuietFrame)->Arg(1)->Arg(16);
BENCHMARK_MAIN();
