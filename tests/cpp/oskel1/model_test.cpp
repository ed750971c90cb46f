// What the oskel1 model keeps when the board refuses a write part-way: the configuration,
// the biases and the Poisson rates the board was sent, nothing it was not.
#include "oskel1/model.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using namespace oskel1;

// A board that takes everything but what it is told to refuse.
class RefusingBoard : public Oskel1Interface {
public:
    // No chip id or neuron number is negative, so -1 refuses nothing.
    int refuseChip = -1;    // applyDiffStateByChip of this chip throws
    int refuseRate = -1;    // the Poisson rate of this neuron throws
    bool refuseBias = false;
    // The interface declares these writes const, so the records they fill must be mutable.
    // updateParameter is not const, and its counter needs no such mark.
    mutable std::vector<int> chipsApplied;
    mutable std::vector<std::uint16_t> ratesWritten;
    int biasesWritten = 0;

    DeviceType getDeviceType() const override { return DeviceType::Oskel; }
    void dataStart(Notify, Notify, void*, Notify, void*) const override {}
    std::unique_ptr<PacketContainer> dataGet() const override { return nullptr; }
    void sendDefaultConfig() const override {}
    void updateParameter(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, bool) override {
        // The throw comes before the count, so biasesWritten holds accepted writes only; the rate
        // and chip records below follow the same order.
        if (refuseBias) throw std::runtime_error("bias refused");
        ++biasesWritten;
    }
    void writePoissonSpikeRate(std::uint16_t neuron, float) const override {
        if (int(neuron) == refuseRate) throw std::runtime_error("rate refused");
        ratesWritten.push_back(neuron);
    }
    void setConfigChipId(std::uint8_t) override {}
    void writeDestinationN(std::uint16_t, std::uint8_t, std::uint8_t, bool, std::uint8_t, bool, std::uint8_t,
                           std::uint8_t) const override {}
    void writeSynapse(std::uint16_t, std::uint16_t, std::uint8_t, std::uint8_t) const override {}
    void configSet(std::int8_t, std::uint8_t, std::uint32_t) override {}
    void writeDestinationWords(const std::uint16_t*, std::uint32_t, std::size_t) const override {}
    void clearSynapse(std::uint8_t) const override {}
    void clearDestination(std::uint8_t) const override {}
    // Chips go out in ascending order through the per-chip call, so a refusal at chip 2 leaves 0
    // and 1 recorded and ends the loop before chip 3.
    void applyDiffStateByConfig(const Oskel1Configuration& current, const Oskel1Configuration& target) const override {
        for (std::uint8_t chip = 0; chip < numChips; ++chip) applyDiffStateByChip(current, target, chip);
    }
    void applyDiffStateByChip(const Oskel1Configuration&, const Oskel1Configuration&, std::uint8_t chip) const override {
        if (int(chip) == refuseChip) throw std::runtime_error("batch refused");
        chipsApplied.push_back(chip);
    }
    void applyDiffStateByCore(const Oskel1Configuration&, const Oskel1Configuration&, std::uint8_t,
                              std::uint8_t) const override {}
    void monitorNeuron(std::uint8_t, std::uint8_t) const override {}
    void resetTimestamp() const override {}
    void resetTau1(std::uint8_t, std::uint8_t) const override {}
    void resetTau2(std::uint8_t, std::uint8_t) const override {}
    void setTau2(std::uint8_t, std::uint16_t) const override {}
};

TEST(Oskel1Model, WritesRefusedPartWayKeepWhatTheBoardWasSent) {
    auto owned = std::make_unique<RefusingBoard>();
    // The reference is taken before ownership moves into the model. Moving the pointer does not
    // move the board, so the test can still switch refusals on and off while the model holds it.
    RefusingBoard& board = *owned;
    Oskel1Model model(std::move(owned));

    // The configuration: chips 0 and 1 sent, chip 2 refused, chip 3 never reached.
    Oskel1Configuration target = model.getConfiguration();
    // The target is a local copy, and each chip gets the same change. The value 44 therefore
    // tells, chip by chip, whether the model took over the new state or kept the old 0.
    for (auto& chip : target.chips) chip.cores[1].neurons[3].synapses[0].listenNeuronId = 44;
    board.refuseChip = 2;
    EXPECT_THROW(model.applyConfiguration(target), std::runtime_error);
    const Oskel1Configuration kept = model.getConfiguration();
    for (std::size_t chip = 0; chip < numChips; ++chip)
        EXPECT_EQ(kept.chips[chip].cores[1].neurons[3].synapses[0].listenNeuronId, chip < 2 ? 44 : 0) << chip;
    // The same target is applied again after the refusal is lifted. It must now get as far as chip
    // 3, so the earlier failure may not leave the model believing that the remaining chips are
    // done.
    board.refuseChip = -1;
    model.applyConfiguration(target);
    EXPECT_EQ(model.getConfiguration().chips[3].cores[1].neurons[3].synapses[0].listenNeuronId, 44);

    // A bias the board refuses is not kept.
    board.refuseBias = true;
    Oskel1Parameter bias("IF_DC_P", 3, 99);
    EXPECT_THROW(model.updateSingleParameter(bias, 1, 2), std::runtime_error);
    // 99 is not the default fine value of IF_DC_P, which is 30, so finding it would mean the
    // refused write was kept. The lookup uses at(), which throws on a missing name instead of
    // adding an entry.
    EXPECT_NE(model.getConfiguration().chips[1].cores[2].parameterGroup.paramMap.at("IF_DC_P").fineValue, 99);
    board.refuseBias = false;
    model.updateSingleParameter(bias, 1, 2);
    EXPECT_EQ(model.getConfiguration().chips[1].cores[2].parameterGroup.paramMap.at("IF_DC_P").fineValue, 99);

    // A rate table refused at neuron 500 keeps the 500 rates sent before it.
    Oskel1PoissonGen& poisson = model.getPoissonGen();
    // 5.0 differs from the 0.0 of a rate that was not sent, so the two stay distinguishable below.
    std::vector<double> rates(Oskel1PoissonGen::numRates, 5.0);
    board.refuseRate = 500;
    EXPECT_THROW(poisson.writePoissonRatesHz(rates), std::runtime_error);
    // Neuron 499 is the last one accepted and 500 the first refused, which puts the border exactly
    // at the throw.
    EXPECT_EQ(poisson.getPoissonRateHz(499), 5.0);
    EXPECT_EQ(poisson.getPoissonRateHz(500), 0.0);
    EXPECT_EQ(poisson.getPoissonRatesHz().size(), Oskel1PoissonGen::numRates);
    // A single write follows the same rule as the table: the board refuses first, so the 6.0 is
    // not stored.
    EXPECT_THROW(poisson.writePoissonRateHz(500, 6.0), std::runtime_error);
    EXPECT_EQ(poisson.getPoissonRateHz(500), 0.0);
    // Valid neurons end at numRates - 1.
    EXPECT_THROW(poisson.getPoissonRateHz(Oskel1PoissonGen::numRates), std::invalid_argument);
}

}  // namespace
