// Translation and SPI packing of the largest valid pelmo configuration, next to a bare
// copy of as many 32-bit words as the packets carry.
#include "pelmo/configuration.hpp"
#include "pelmo/event.hpp"
#include "pelmo/spi.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using pelmo::configuration::PelmoConfiguration;
using pelmo::configuration::WeightMatrix;

// 16 inputs x 1000 expansion neurons, 1000 reservoir neurons of fan-out 32 (32000
// connections, both synapses), every neuron aliased, 8 outputs.
PelmoConfiguration largest() {
    // The order of the fields below doesn't matter to this function; the result is checked as a
    // whole by configuration().
    PelmoConfiguration c;
    c.synapse2_enable = true;
    c.input.weights = WeightMatrix(std::int8_t{1}, 16, 1000);
    c.input.syn2_weights = WeightMatrix(std::int8_t{-1}, 16, 1000);
    c.reservoir.weights = WeightMatrix(1000, 1000);
    c.reservoir.syn2_weights = WeightMatrix(std::int8_t{2}, 1000, 1000);
    // Row r gets the columns r + 1, r + 32, up to r + 962, modulo 1000. The offsets are distinct
    // and below 1000, so no connection is written twice, and none is 0, so no neuron connects to
    // itself. Row 999 starts at column 0.
    for (std::size_t r = 0; r < 1000; ++r)
        for (std::size_t k = 0; k < 32; ++k) c.reservoir.weights.values[r * 1000 + (r + 1 + k * 31) % 1000] = -3;
    c.reservoir.neurons.assign(1000, {100, 3, 4, 5, {}});
    c.reservoir.aliasing = true;
    // The aliases form one ring, 0 to 1 and so on until 999 points back to 0, so each neuron is
    // the target of exactly one other.
    for (std::uint16_t r = 0; r < 1000; ++r)
        c.reservoir.neurons[r].alias_target = static_cast<std::uint16_t>((r + 1) % 1000);
    c.readout.weights = WeightMatrix(std::int8_t{7}, 1000, 8);
    c.readout.neurons.assign(8, {50, 1, 2, true});
    return c;
}

const PelmoConfiguration& configuration() {
    // Validated once, on the first call. An invalid configuration ends the program with the
    // validator's text, so no time is reported for one.
    static const PelmoConfiguration c = [] {
        auto made = largest();
        const auto [valid, text] = pelmo::validateConfiguration(made);
        if (!valid) {
            std::fprintf(stderr, "benchmark configuration is invalid:\n%s", text.c_str());
            std::abort();
        }
        return made;
    }();
    return c;
}

// Every packet payload of the configuration; returns the number of payload bytes.
std::size_t translateAndPack(const PelmoConfiguration& c) {
    const auto commands = pelmo::toSpiCommands(pelmo::event::pelmoConfigurationToEvent(c));
    std::size_t bytes = 0;
    for (const auto& command : commands) {
        const auto payload = pelmo::spiCommandPayload(command);
        // Keeps the compiler from dropping a payload whose bytes nobody reads; only its size is
        // used otherwise.
        benchmark::DoNotOptimize(payload.data());
        bytes += payload.size();
    }
    return bytes;
}

std::size_t wordCount() {
    // Translates the configuration once and keeps the count, one word per event, so later calls
    // cost nothing.
    static const std::size_t words = pelmo::event::pelmoConfigurationToEvent(configuration()).size();
    return words;
}

void bareCopy(const std::vector<std::uint32_t>& source) {
    // The allocation and release of the copy are part of the measured time, as they are for the
    // vectors of the translation.
    std::vector<std::uint32_t> copy(source);
    benchmark::DoNotOptimize(copy.data());
}

void BM_TranslateAndPack(benchmark::State& state) {
    // Building and validating happen here, before the timed loop starts.
    const auto& c = configuration();
    for (auto _ : state) benchmark::DoNotOptimize(translateAndPack(c));
    state.counters["words"] = static_cast<double>(wordCount());
}

void BM_BareCopy(benchmark::State& state) {
    const std::vector<std::uint32_t> source(wordCount(), 0x12345678);
    for (auto _ : state) bareCopy(source);
    state.counters["words"] = static_cast<double>(source.size());
}

BENCHMARK(BM_TranslateAndPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCopy)->Unit(benchmark::kMicrosecond);

template <class F>
double bestSeconds(F&& f, int repetitions) {
    // Takes the fastest run, which is the one least disturbed by other work on the machine. With
    // no repetitions the result stays at 1e9.
    double best = 1e9;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // These timings are taken apart from the registered benchmarks, so the summary is printed even
    // when a filter leaves those out. Both are in seconds, so the different display units above
    // don't affect the ratio. The configuration and source are ready before either clock starts.
    const auto& c = configuration();
    const std::vector<std::uint32_t> source(wordCount(), 0x12345678);
    const double translate = bestSeconds([&] { translateAndPack(c); }, 10);
    const double copy = bestSeconds([&] { bareCopy(source); }, 200);
    std::printf("largest configuration: %zu words, %zu payload bytes\n", wordCount(), translateAndPack(c));
    std::printf("translate + SPI pack %.3f ms, bare copy %.3f ms, ratio %.1f\n", translate * 1e3, copy * 1e3,
                translate / copy);
    return 0;
}
