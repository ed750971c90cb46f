// Validation of oskel2 chips, with the allocations it makes, next to a bare walk doing the
// same range checks without labels; and the apply of four chips to a board that keeps
// nothing.
#include "../support/allocations.hpp"
#include "../support/ratio_main.hpp"
#include "oskel2/model.hpp"
#include "support/oskel2_board.hpp"

#include <ostream>
#include <streambuf>

namespace {

using namespace oskel2;

class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

// Counts the allocations of the timed loop and reports them per iteration.
template <class Body>
void countingAllocations(benchmark::State& state, Body&& body) {
    const auto before = benchsupport::allocationsSoFar();
    for (auto _ : state) body();
    state.counters["allocations"] =
        static_cast<double>(benchsupport::allocationsSoFar() - before) / static_cast<double>(state.iterations());
}

void ValidateDefaultChip(benchmark::State& state) {
    Oskel2Configuration config;
    config.setNumberOfChips(1);
    NullBuffer buffer;
    std::ostream out(&buffer);
    countingAllocations(state, [&] { benchmark::DoNotOptimize(config.validate(out)); });
}
BENCHMARK(ValidateDefaultChip)->Unit(benchmark::kMillisecond);

bool inRange(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

bool bareDestination(const Oskel2Destination& d, std::uint32_t tagWidth) {
    return inRange(d.xHop, -MaxHop, MaxHop) && inRange(d.yHop, -MaxHop, MaxHop) &&
           inRange(d.tag, 0, (1ll << tagWidth) - 1);
}

bool bareParameters(const ParameterMap& map) {
    bool valid = true;
    for (const auto& entry : map) {
        const auto& p = entry.second;
        valid &= (p.address & ~(ParamGenPGMask | ParamGenBranchMask)) == 0;
        valid &= p.type == 'P' || p.type == 'N';
        valid &= inRange(p.coarseValue, 0, MaxParamGenMasterSrcSel) && inRange(p.fineValue, 0, MaxParamGenIDivFine);
    }
    return valid;
}

// The same values checked against the same bounds, without labels or a report.
bool bareChecks(const Oskel2Chip& chip) {
    bool valid = true;
    for (const auto& core : chip.cores) {
        for (const auto& neuron : core.neurons) {
            for (const auto& synapse : neuron.synapses)
                valid &= inRange(synapse.tag, 0, (1 << TagWidthBits) - 1) && trelk::isEnumerator(synapse.dendrite);
            for (const auto& destination : neuron.destinations) valid &= bareDestination(destination, TagWidthBits);
        }
        valid &= bareParameters(core.parameters);
    }
    for (const auto* map : {&chip.globalParameters, &chip.sharedParameters01, &chip.sharedParameters23,
                            &chip.bioamps.commonParameters})
        valid &= bareParameters(*map);
    for (std::size_t g = 0; g < 3; ++g)
        valid &= bareParameters(chip.sadcGroupParameters01[g]) && bareParameters(chip.sadcGroupParameters23[g]);
    for (const auto& map : chip.bioamps.channelParameters) valid &= bareParameters(map);
    for (const auto& destination : chip.dvsIf.pixelDestinations) valid &= bareDestination(destination, TagWidthBits);
    for (const auto& route : chip.bioamps.route) valid &= bareDestination(route, BioampRouteTagWidthBits);
    for (const auto& element : chip.dvsIf.filter) valid &= inRange(element.x, 0, 511) && inRange(element.y, 0, 511);
    return valid;
}

void BareChipChecks(benchmark::State& state) {
    Oskel2Configuration config;
    config.setNumberOfChips(1);
    countingAllocations(state, [&] { benchmark::DoNotOptimize(bareChecks(config.chips[0])); });
}
BENCHMARK(BareChipChecks)->Unit(benchmark::kMillisecond);

// A board of four chips that discards the words it is given.
class DiscardingBoard : public testutil::Oskel2WordBoard {
public:
    DiscardingBoard() : Oskel2WordBoard(4) {}

private:
    void written(std::uint32_t, Words words) override { benchmark::DoNotOptimize(words.data()); }
};

// The first apply of four default chips: validation and every chip's words in full.
void ApplyFourChips(benchmark::State& state) {
    DiscardingBoard board;
    Oskel2Configuration config;
    config.setNumberOfChips(4);
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_unique<Oskel2Model>(&board);
        auto next = config;
        state.ResumeTiming();
        benchmark::DoNotOptimize(model->setConfig(std::move(next)));
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(ApplyFourChips)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::runWithRatios(argc, argv, {{"ValidateDefaultChip", "BareChipChecks"}});
}
