// Full configuration words of a four-chip configuration, next to a bare loop that
// writes the same number of words.
#include "oskel2/chip.hpp"
#include "oskel2/event_generators.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace oskel2;
using G = EventGenerators;

// Adds one word per entry in the map's iteration order, so an empty map adds nothing and the count
// follows the entries the map holds.
void appendParameters(const ParameterMap& map, std::vector<std::uint64_t>& words) {
    for (const auto& entry : map) words.push_back(G::genParamGenEvent(entry.second));
}

// Every word of a full write of one chip, in the model's order.
void appendChipWords(const Oskel2Chip& chip, std::vector<std::uint64_t>& words) {
    // Each synapse gets a word whether it is in use or not, so this part contributes NumCores x
    // NeuronsPerCore x SynapsesPerNeuron words for any chip.
    for (std::uint32_t c = 0; c < NumCores; ++c)
        for (std::uint32_t n = 0; n < NeuronsPerCore; ++n)
            for (std::uint32_t s = 0; s < SynapsesPerNeuron; ++s) {
                const auto& synapse = chip.cores[c].neurons[n].synapses[s];
                words.push_back(G::genProgramCamEvent(c, n, s, synapse.tag, synapse.getConf()));
            }
    for (std::uint32_t c = 0; c < NumCores; ++c)
        for (std::uint32_t n = 0; n < NeuronsPerCore; ++n)
            for (std::uint32_t k = 0; k < TagsPerNeuron; ++k)
                words.push_back(G::genProgramR1LutEvent(c, n, k, chip.cores[c].neurons[n].destinations[k]));
    for (std::uint32_t r = 0; r < DvsLutRows; ++r)
        words.push_back(G::genProgramDvsLutEvent(r, chip.dvsIf.pixelDestinations[r]));
    // The row counter outlives the first loop so that the padding loop can go on where the pixels
    // stopped. Together they emit exactly DvsFilterSize words: surplus pixels are cut off by the
    // break, and missing ones are filled with the pixel (511, 511).
    std::uint32_t row = 0;
    for (const auto& pixel : chip.dvsIf.filter) {
        if (row == DvsFilterSize) break;
        words.push_back(G::genProgramDvsFilterEvent(row++, pixel.x, pixel.y));
    }
    for (; row < DvsFilterSize; ++row) words.push_back(G::genProgramDvsFilterEvent(row, 511, 511));
    appendParameters(chip.globalParameters, words);
    appendParameters(chip.sharedParameters01, words);
    appendParameters(chip.sharedParameters23, words);
    for (std::size_t g = 0; g < 3; ++g) {
        appendParameters(chip.sadcGroupParameters01[g], words);
        appendParameters(chip.sadcGroupParameters23[g], words);
    }
    for (const auto& core : chip.cores) appendParameters(core.parameters, words);
    appendParameters(chip.bioamps.commonParameters, words);
    for (const auto& map : chip.bioamps.channelParameters) appendParameters(map, words);
    for (const auto reg : AercRegisters) words.push_back(G::genAerControlEvent(reg, chip.getAercRegisterContent(reg)));
    // The resets of a core go out before its latch settings, and each of these words is sent
    // twice. The per-neuron loop starts at index 1, so LatchTypes[0] is reset but gets no setting.
    // Only latches that are on add words, which makes the total depend on the configuration's
    // contents.
    for (std::uint32_t c = 0; c < NumCores; ++c) {
        for (const auto latch : LatchTypes) {
            words.push_back(G::genResetLatchesEvent(c, latch));
            words.push_back(G::genResetLatchesEvent(c, latch));
        }
        for (std::uint32_t n = 0; n < NeuronsPerCore; ++n)
            for (std::size_t l = 1; l < LatchTypes.size(); ++l)
                if (chip.cores[c].neurons[n].getLatch(LatchTypes[l])) {
                    const auto word = G::genConfigLatchEvent(c, n, LatchTypes[l]);
                    words.push_back(word);
                    words.push_back(word);
                }
    }
}

// Four chips with varied synapses, destinations and latches.
const Oskel2Configuration& configuration() {
    // Built on the first call and shared by both benchmarks and main, so the count and the
    // generated words come from the same data.
    static const Oskel2Configuration config = [] {
        Oskel2Configuration c;
        c.setNumberOfChips(4);
        for (auto& chip : c.chips) {
            for (std::uint32_t k = 0; k < NumCores; ++k)
                for (std::uint32_t n = 0; n < NeuronsPerCore; ++n) {
                    auto& neuron = chip.cores[k].neurons[n];
                    for (std::uint32_t s = 0; s < SynapsesPerNeuron; ++s) {
                        // The mask keeps the tag to 11 bits, so the pattern repeats every 32
                        // neurons: n = 33, s = 5 gives 2117, which becomes 69.
                        neuron.synapses[s].tag = (n * 64 + s) & 0x7FF;
                        neuron.synapses[s].dendrite = s % 2 ? Dendrite::ampa : Dendrite::nmda;
                        neuron.synapses[s].weight[s % 4] = true;
                    }
                    neuron.destinations[n % 4].core[k] = true;
                    // Hops run from -7 to 7: n = 0 gives -7 and n = 22 gives 0. The cast comes
                    // before the subtraction because n is unsigned and would wrap below zero.
                    neuron.destinations[n % 4].xHop = static_cast<int>(n % 15) - 7;
                    neuron.destinations[n % 4].tag = n;
                    // Neurons whose index is a multiple of 15 have both latches set.
                    neuron.latchSoDc = n % 3 == 0;
                    neuron.latchDeMux = n % 5 == 0;
                }
            // The pixels run from (0, 0) in steps of (7, 1) to (273, 39).
            for (unsigned i = 0; i < 40; ++i) chip.dvsIf.filter.insert({i * 7, i});
        }
        return c;
    }();
    return config;
}

// Counts by generating everything once, since the number of latch words can't be read off the
// constants. Callers do this outside their timed loops.
std::size_t wordsPerConfiguration() {
    std::vector<std::uint64_t> words;
    for (const auto& chip : configuration().chips) appendChipWords(chip, words);
    return words.size();
}

void GenerateConfigurationWords(benchmark::State& state) {
    // Fetching the configuration and reserving the full size before the loop keeps the building of
    // the data and the growth of the vector out of the measured time. clear() keeps the capacity,
    // so later iterations don't allocate for the vector either.
    const auto& config = configuration();
    std::vector<std::uint64_t> words;
    words.reserve(wordsPerConfiguration());
    for (auto _ : state) {
        words.clear();
        for (const auto& chip : config.chips) appendChipWords(chip, words);
        benchmark::DoNotOptimize(words.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words.size()));
}
BENCHMARK(GenerateConfigurationWords)->Unit(benchmark::kMicrosecond);

void BareWordLoop(benchmark::State& state) {
    const auto count = wordsPerConfiguration();
    std::vector<std::uint64_t> words;
    words.reserve(count);
    for (auto _ : state) {
        words.clear();
        // The constant sets bit 36, well above the index, so the words differ: i = 5 gives
        // 0x1000000005.
        for (std::size_t i = 0; i < count; ++i) words.push_back(0x1000000000ull | i);
        benchmark::DoNotOptimize(words.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BareWordLoop)->Unit(benchmark::kMicrosecond);

// Prints the runs and keeps each benchmark's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Aggregates such as mean and deviation are skipped, so they can't replace a measured time.
    // With repetitions the last run of a name wins. The time is in the benchmark's own unit, so
    // two benchmarks must be registered with the same unit for their ratio to mean anything.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto generated = reporter.times.find("GenerateConfigurationWords");
    const auto bare = reporter.times.find("BareWordLoop");
    // A command-line filter can leave either benchmark out; then no ratio is printed.
    if (generated != reporter.times.end() && bare != reporter.times.end() && bare->second > 0)
        std::printf("%zu words per configuration; generation / bare loop = %.2f\n", wordsPerConfiguration(),
                    generated->second / bare->second);
    benchmark::Shutdown();
    return 0;
}
