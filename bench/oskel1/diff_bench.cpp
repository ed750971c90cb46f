// The configuration difference of a whole oskel1 board (4096 neurons, 278 528 entries)
// against a target that differs in one entry per core: ours builds the board words of
// what differs; the reference is a bare loop comparing the same fields and counting.
#include "../support/ratio_main.hpp"
#include "oskel1/wrapper.hpp"

namespace {

using namespace oskel1;

// Both boards start from the same defaults and part only in synapse 3 of neuron 17 in each core,
// so 9 must not be the default listenNeuronId, or there would be no difference to find.
struct Pair {
    Oskel1Configuration current, target;
    Pair() {
        for (auto& chip : target.chips)
            for (auto& core : chip.cores) core.neurons[17].synapses[3].listenNeuronId = 9;
    }
};

// Built on the first call, which both benchmarks make ahead of their timed loop, so neither is
// charged for filling the boards and both read the same data.
const Pair& pair() {
    static const Pair p;
    return p;
}

void Ours(benchmark::State& state) {
    const Pair& p = pair();
    std::vector<std::uint32_t> words;
    for (auto _ : state) {
        // Clearing keeps the capacity, so later passes append without allocating; without it the
        // words of every pass would pile up.
        words.clear();
        for (std::size_t k = 0; k < numChips; ++k)
            for (std::size_t c = 0; c < numCores; ++c)
                for (std::size_t n = 0; n < numNeurons; ++n)
                    appendNeuronDiff(p.current.chips[k].cores[c].neurons[n], p.target.chips[k].cores[c].neurons[n],
                                     words);
        benchmark::DoNotOptimize(words.data());
    }
}

void Reference(benchmark::State& state) {
    const Pair& p = pair();
    for (auto _ : state) {
        std::size_t differing = 0;
        for (std::size_t k = 0; k < numChips; ++k)
            for (std::size_t c = 0; c < numCores; ++c)
                for (std::size_t n = 0; n < numNeurons; ++n) {
                    const Oskel1Neuron& a = p.current.chips[k].cores[c].neurons[n];
                    const Oskel1Neuron& b = p.target.chips[k].cores[c].neurons[n];
                    // Adds one at most per synapse, however many of its fields differ; equal
                    // synapses, nearly all here, go through all three comparisons.
                    for (std::size_t i = 0; i < numSynapses; ++i)
                        differing += a.synapses[i].synType != b.synapses[i].synType ||
                                     a.synapses[i].listenNeuronId != b.synapses[i].listenNeuronId ||
                                     a.synapses[i].listenCoreId != b.synapses[i].listenCoreId;
                    for (std::size_t j = 0; j < numDestinations; ++j) {
                        const Oskel1Destination &x = a.destinations[j], &y = b.destinations[j];
                        differing += x.targetChipId != y.targetChipId || x.inUse != y.inUse ||
                                     x.virtualCoreId != y.virtualCoreId || x.coreMask != y.coreMask || x.sx != y.sx ||
                                     x.sy != y.sy || x.dx != y.dx || x.dy != y.dy;
                    }
                }
        // Uses the count, or the compiler could drop the whole comparison as dead code.
        benchmark::DoNotOptimize(differing);
    }
}

BENCHMARK(Ours);
BENCHMARK(Reference);

}  // namespace

// The strings must match the names BENCHMARK registers, which are those of the functions.
int main(int argc, char** argv) { return benchsupport::runWithRatios(argc, argv, {{"Ours", "Reference"}}); }
