// The oskel1 configuration records: their defaults, the bias names, the lookups of a
// group, the chip-id check, the stimulus word and the board words of the access layer.
#include "camera/access/oskel1.hpp"
#include "oskel1/configuration.hpp"
#include "oskel1/generators.hpp"
#include "oskel1/linear_bias.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace oskel1;

// Chip k and core j must repeat their own index in each record below them, so a group or neuron
// copied from another place in the tree fails here.
TEST(Oskel1Configuration, DefaultTreeCarriesItsIdsAndRoutes) {
    const Oskel1Configuration configuration;
    ASSERT_EQ(configuration.chips.size(), 4u);
    for (std::uint8_t k = 0; k < 4; ++k) {
        const Oskel1Chip& chip = configuration.chips[k];
        EXPECT_EQ(chip.chipId, k);
        for (std::uint8_t j = 0; j < 4; ++j) {
            const Oskel1Core& core = chip.cores[j];
            EXPECT_EQ(core.chipId, k);
            EXPECT_EQ(core.coreId, j);
            EXPECT_EQ(core.parameterGroup.chipId, k);
            EXPECT_EQ(core.parameterGroup.coreId, j);
            for (std::uint16_t i : {0, 7, 255}) {
                EXPECT_EQ(core.neurons[i].chipId, k);
                EXPECT_EQ(core.neurons[i].coreId, j);
                EXPECT_EQ(core.neurons[i].neuronId, i);
            }
        }
    }
    // chip, core -> destination 0 as (virtual core, sx, sy, dx, dy).
    struct Route {
        std::uint8_t chip, core, virtualCore, sx, sy, dx, dy;
    };
    // Each row takes another chip and another core. The virtual core follows the core, and the
    // other four values follow the bits of the chip id: dx and sx are the low bit, dy is the high
    // bit and sy its opposite. Chip 3 (binary 11) gives dx 1, dy 1, sx 1, sy 0.
    for (const Route& r : {Route{0, 0, 0, 0, 1, 0, 0}, Route{2, 1, 1, 0, 0, 0, 1}, Route{3, 2, 2, 1, 0, 1, 1},
                           Route{1, 3, 3, 1, 1, 1, 0}}) {
        const Oskel1Neuron& neuron = configuration.chips[r.chip].cores[r.core].neurons[7];
        const Oskel1Destination& d = neuron.destinations[0];
        EXPECT_EQ(d.targetChipId, 16);
        EXPECT_TRUE(d.inUse);
        EXPECT_EQ(d.coreMask, 0);
        // Compared as one vector of ints, so a failure prints the whole route as numbers and not
        // as characters.
        EXPECT_EQ(std::vector<int>({d.virtualCoreId, d.sx, d.sy, d.dx, d.dy}),
                  std::vector<int>({r.virtualCore, r.sx, r.sy, r.dx, r.dy}))
            << "chip " << int(r.chip) << " core " << int(r.core);
        // Only destination 0 gets a route; the other three must equal a default-built destination.
        for (std::size_t j = 1; j < 4; ++j) EXPECT_TRUE(sameDestination(neuron.destinations[j], Oskel1Destination{}));
        for (const Oskel1Synapse& s : neuron.synapses) {
            EXPECT_EQ(s.synType, Oskel1SynType::NMDA);
            EXPECT_EQ(s.listenNeuronId, 0);
            EXPECT_EQ(s.listenCoreId, 0);
        }
    }
}

TEST(Oskel1Configuration, GroupHoldsTheBiasTableInNameOrder) {
    const Oskel1ParameterGroup group(2, 3);
    std::vector<std::string> names;
    for (const auto& [name, parameter] : group.paramMap) {
        names.push_back(name);
        EXPECT_EQ(parameter.paramName, name);
        // The type is the last letter of the name: IF_DC_P is of type P.
        EXPECT_EQ(parameter.type, name.substr(name.size() - 1));
    }
    const std::vector<std::string> expected{
        "IF_AHTAU_N",        "IF_AHTHR_N",        "IF_AHW_P",          "IF_BUF_P",       "IF_CASC_N",
        "IF_DC_P",           "IF_NMDA_N",         "IF_RFR_N",          "IF_TAU1_N",      "IF_TAU2_N",
        "IF_THR_N",          "NPDPIE_TAU_F_P",    "NPDPIE_TAU_S_P",    "NPDPIE_THR_F_P", "NPDPIE_THR_S_P",
        "NPDPII_TAU_F_P",    "NPDPII_TAU_S_P",    "NPDPII_THR_F_P",    "NPDPII_THR_S_P", "PS_WEIGHT_EXC_F_N",
        "PS_WEIGHT_EXC_S_N", "PS_WEIGHT_INH_F_N", "PS_WEIGHT_INH_S_N", "PULSE_PWLK_P",   "R2R_P"};
    // Equality of the vectors fixes both the set of names and the order of iteration, so a bias
    // that is added, dropped or renamed must be changed here too.
    EXPECT_EQ(names, expected);
    // name -> (coarse, fine)
    const std::vector<std::tuple<std::string, int, int>> defaults{
        {"PULSE_PWLK_P", 4, 106}, {"IF_RFR_N", 4, 3}, {"IF_TAU2_N", 0, 100}, {"IF_THR_N", 3, 120},
        {"IF_DC_P", 6, 30},       {"R2R_P", 3, 85},   {"IF_CASC_N", 0, 0},   {"NPDPIE_TAU_F_P", 0, 40}};
    for (const auto& [name, coarse, fine] : defaults) {
        const Oskel1Parameter p = group.getParameterByName(name);
        EXPECT_EQ(p.coarseValue, coarse) << name;
        EXPECT_EQ(p.fineValue, fine) << name;
    }
    EXPECT_EQ(group.getChipId(), 2);
    EXPECT_EQ(group.getCoreId(), 3);
}

TEST(Oskel1Configuration, ParameterNamesAreChecked) {
    // Names are case-sensitive, and a valid type does not rescue a wrong name. The message ends in
    // three non-ASCII bytes, written as escapes so the expected text does not depend on the
    // encoding of the source.
    EXPECT_THROW_TEXT(Oskel1Parameter("if_thr_n", 3, 120, "N"), std::runtime_error,
                      "Invalid parameter name\xEF\xBC\x81");
    EXPECT_THROW_TEXT(Oskel1Parameter("IF_THR", 3, 120), std::runtime_error, "Invalid parameter name\xEF\xBC\x81");
    // A type that is passed in is kept without a check against the name, even X. When it is left
    // out, it comes from the last letter of the name.
    const Oskel1Parameter kept("IF_THR_N", 3, 120, "X");
    EXPECT_EQ(kept.type, "X");
    EXPECT_EQ(Oskel1Parameter("IF_DC_P", 1, 2).type, "P");
    const Oskel1Parameter defaulted;
    EXPECT_EQ(defaulted.paramName, "PULSE_PWLK_P");
    EXPECT_EQ(defaulted.type, "P");
}

TEST(Oskel1Configuration, LookupsOfNamesAndCurrents) {
    // The result is twice the id in ParamNameToIdMap, which is the address of the bias on core 0:
    // R2R_P has id 24 there and gives 48 here.
    EXPECT_EQ(paramNameToId("PULSE_PWLK_P"), 0);
    EXPECT_EQ(paramNameToId("PS_WEIGHT_INH_S_N"), 2);
    EXPECT_EQ(paramNameToId("IF_DC_P"), 36);
    EXPECT_EQ(paramNameToId("R2R_P"), 48);
    EXPECT_THROW(paramNameToId("R2R"), std::invalid_argument);

    Oskel1ParameterGroup group;
    // The argument orders differ: a parameter is built with coarse before fine, while
    // getLinearBiasInfo takes fine first. The default of IF_THR_N is coarse 3, fine 120.
    EXPECT_EQ(group.getLinearParameter("IF_THR_N"), LinearBias::getLinearBiasInfo(120, 3).first);
    EXPECT_THROW_TEXT(group.getLinearParameter("NOPE"), std::invalid_argument,
                      "there is no parameter name called NOPE");
    EXPECT_THROW(group.getParameterByName("NOPE"), std::invalid_argument);
    // Writing the field directly passes no check, so coarse 8 is found when the current is looked
    // up. That error is out_of_range, unlike the invalid_argument of an unknown name.
    group.paramMap["IF_THR_N"].coarseValue = 8;
    EXPECT_THROW(group.getLinearParameter("IF_THR_N"), std::out_of_range);
}

TEST(Oskel1Configuration, ChipIdsAboveThreeAreRefused) {
    for (std::uint8_t id = 0; id < 4; ++id) EXPECT_EQ(getCmdChipId(id), id);
    EXPECT_THROW_TEXT(getCmdChipId(4), std::invalid_argument, "Bad chipId argument (4) to getCmdChipId");
    EXPECT_THROW(getCmdChipId(255), std::invalid_argument);
}

TEST(Oskel1Configuration, StimulusEventsPackIntoWords) {
    // (coreMask, neuronId, targetChip) -> word
    struct Case {
        std::uint16_t mask, neuron, chip, word;
    };
    // The mask sits in bits 0 to 3, the neuron's bits 8 and 9 in bits 4 and 5, its low byte in
    // bits 6 to 13 and the chip in bits 14 and 15. For the first case 0xF + 0x10 + (0xA5 << 6 =
    // 0x2940) + 0x8000 = 0xA95F. Wider values do not throw: mask 0x10 shows up as bit 4, while
    // neuron 0x400 and chip 4 leave no bit.
    for (const Case& c : {Case{0xF, 0x1A5, 2, 0xA95F}, Case{0, 1023, 3, 0xFFF0}, Case{0, 0, 0, 0},
                          Case{1, 256, 1, 0x4011}, Case{0x10, 0, 0, 0x0010}, Case{0, 0x400, 4, 0}}) {
        EXPECT_EQ(fpgaSpikeEventToBitwise(FpgaSpikeEvent(c.mask, c.neuron, c.chip, 0)), c.word)
            << c.mask << " " << c.neuron << " " << c.chip;
    }
}

TEST(Oskel1BoardWords, DecodeToWhatTheyWereMadeFrom) {
    namespace board = camera::access::oskel1;
    // One entry of mixed values, one with large values in all fields and one of zeros. The kind of
    // a word must be readable from the word itself, whatever its fields hold.
    for (const board::CamEntry& e :
         {board::CamEntry{812, 259, 5, 2}, board::CamEntry{1023, 1023, 63, 3}, board::CamEntry{0, 0, 0, 0}}) {
        const std::uint32_t word = board::camWord(e);
        EXPECT_FALSE(board::isSramWord(word));
        const board::CamEntry back = board::parseCam(word);
        EXPECT_EQ(std::vector<int>({back.inputNeuronAddr, back.neuronAddr, back.camId, back.synapseType}),
                  std::vector<int>({e.inputNeuronAddr, e.neuronAddr, e.camId, e.synapseType}));
    }
    // The order here is sx, dx, sy, dy, unlike the route table above. sx and sy differ in the
    // first two entries, so swapping them cannot go unnoticed.
    for (const board::SramEntry& e :
         {board::SramEntry{259, 3, 1, true, 2, false, 3, 0xF}, board::SramEntry{0, 0, 0, false, 0, true, 0, 0},
          board::SramEntry{1023, 1, 3, true, 1, true, 1, 5}}) {
        const std::uint32_t word = board::sramWord(e);
        EXPECT_TRUE(board::isSramWord(word));
        const board::SramEntry b = board::parseSram(word);
        EXPECT_EQ(
            std::vector<int>({b.neuronAddr, b.sramId, b.virtualCoreId, b.sx, b.dx, b.sy, b.dy, b.destinationCore}),
            std::vector<int>({e.neuronAddr, e.sramId, e.virtualCoreId, e.sx, e.dx, e.sy, e.dy, e.destinationCore}));
    }
    // A field wider than its bits is refused, not cut into another value.
    EXPECT_THROW(board::biasWord(board::Bias{0, 8, 0, true, false, true, true}), std::invalid_argument);
    // From here on each refused value is one above the largest that made the round trip: 1024 for
    // a neuron address, 4 for the virtual core and for dy.
    EXPECT_THROW(board::camWord(board::CamEntry{0, 1024, 0, 0}), std::invalid_argument);
    EXPECT_THROW(board::sramWord(board::SramEntry{1024, 0, 0, false, 0, false, 0, 0}), std::invalid_argument);
    EXPECT_THROW(board::sramWord(board::SramEntry{0, 0, 4, false, 0, false, 0, 0}), std::invalid_argument);
    EXPECT_THROW(board::sramWord(board::SramEntry{0, 0, 0, false, 0, false, 4, 0}), std::invalid_argument);
    // sexN is the one false flag among four, so its exchange with another flag would show in the
    // comparison.
    const board::Bias bias{100, 6, 30, true, false, true, true};
    const board::Bias back = board::parseBias(board::biasWord(bias));
    EXPECT_EQ(std::vector<int>({back.address, back.coarseValue, back.fineValue, back.enabled, back.sexN,
                                back.typeNormal, back.biasHigh}),
              std::vector<int>({100, 6, 30, 1, 0, 1, 1}));
}
