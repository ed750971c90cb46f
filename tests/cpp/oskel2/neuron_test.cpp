#include "oskel2/neuron.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace oskel2;

Oskel2Destination destination(std::array<bool, 4> core, int x, int y, unsigned tag) {
    Oskel2Destination d;
    d.core = core;
    d.xHop = x;
    d.yHop = y;
    d.tag = tag;
    return d;
}

TEST(Oskel2Destination, BitsAndText) {
    struct Case {
        Oskel2Destination d;
        std::uint64_t bits;
        const char* text;
    };
    const Case cases[] = {
        {Oskel2Destination(), 0, "{----(+0,+0)0}"},
        {destination({true, true, true, true}, -7, 7, 2047), 0x7FF7FF, "{3210(-7,+7)2047}"},
        {destination({true, false, true, false}, 1, -2, 300), 0x12C000 | 0x5 | 0x10 | 0xA00, "{-2-0(+1,-2)300}"},
        {destination({true, false, false, false}, 0, 0, 1), 0x1001, "{---0(+0,+0)1}"},
        {destination({false, false, false, false}, -3, 0, 0), 0xB0, "{----(-3,+0)0}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.d.toBits(), c.bits);
        EXPECT_EQ(c.d.toString(), c.text);
    }
    // The stream leaves without the show-positive flag.
    std::ostringstream out;
    destination({}, 1, 1, 0).toStream(out) << 5;
    EXPECT_EQ(out.str(), "{----(+1,+1)0}5");
}

TEST(Oskel2Destination, ValidationRefusesOutOfRangeFields) {
    const util::ValidationContext context = [] { return std::string("Chip 0 Bioamps route[0]"); };
    struct Case {
        Oskel2Destination d;
        unsigned width;
        std::string text;
    };
    const Case cases[] = {
        {destination({}, -7, 7, 2047), 11, ""},
        {destination({}, 8, 0, 0), 11, "Chip 0 Bioamps route[0]: xHop must be in [-7,7]. Actual: 8\n"},
        {destination({}, 0, -8, 0), 11, "Chip 0 Bioamps route[0]: yHop must be in [-7,7]. Actual: -8\n"},
        {destination({}, 0, 0, 2048), 11, "Chip 0 Bioamps route[0]: Tag must be in [0,2047]. Actual: 2048\n"},
        {destination({}, 0, 0, 7), 3, ""},
        {destination({}, 9, 0, 8), 3,
         "Chip 0 Bioamps route[0]: xHop must be in [-7,7]. Actual: 9\n"
         "Chip 0 Bioamps route[0]: Tag must be in [0,7]. Actual: 8\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ostringstream out;
        EXPECT_EQ(c.d.validate(context, out, c.width), c.text.empty());
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST(Oskel2Synapse, ConfigurationAndText) {
    Oskel2Synapse full;
    full.dendrite = Dendrite::ampa;
    full.stp = true;
    full.weight = {true, true, true, true};
    full.preciseDelay = true;
    full.mismatchedDelay = true;
    EXPECT_EQ(full.getConf(), 0x47Fu);
    EXPECT_EQ(Oskel2Synapse().getConf(), 0u);

    Oskel2Synapse some;
    some.dendrite = Dendrite::nmda;
    some.weight = {true, false, true, false};
    some.tag = 17;
    EXPECT_EQ(some.getConf(), 0x100u | 0x4u | 0x10u);
    EXPECT_EQ(some.toString(),
              "dendrite = NMDA\nstp = false\nweight = 0101b\npreciseDelay = false\nmismatchedDelay = false\ntag = 17\n");

    Oskel2Synapse other = some;
    other.mismatchedDelay = true;
    EXPECT_NE(other, some);
    other.dendrite = static_cast<Dendrite>(3);
    EXPECT_EQ(other.toString().substr(0, 16), "dendrite = None\n");
}

TEST(Oskel2Neuron, ValidationLinesAndLatches) {
    const util::ValidationContext context = [] { return std::string("Chip 0 core 1, neuron 4"); };
    Oskel2Neuron neuron;
    std::ostringstream clean;
    EXPECT_TRUE(neuron.validate(context, clean));
    EXPECT_EQ(clean.str(), "");

    neuron.synapses[5].tag = 4000;
    neuron.synapses[9].dendrite = static_cast<Dendrite>(3);  // e.g. from a remote binary write
    neuron.destinations[2].yHop = 9;
    std::ostringstream out;
    EXPECT_FALSE(neuron.validate(context, out));
    EXPECT_EQ(out.str(),
              "Chip 0 core 1, neuron 4, synapse 5: Tag must be in [0,2047]. Actual: 4000\n"
              "Chip 0 core 1, neuron 4, synapse 9: dendrite must be in {0, 128, 256, 512, 1024}. Actual: 3\n"
              "Chip 0 core 1, neuron 4, destination 2: yHop must be in [-7,7]. Actual: 9\n");

    Oskel2Neuron latched;
    latched.latchHoActive = true;
    latched.latchSoDc = true;
    EXPECT_FALSE(latched.getLatch(Latch::NeuronMonitor));
    EXPECT_TRUE(latched.getLatch(Latch::HoActive));
    EXPECT_TRUE(latched.getLatch(Latch::SoDc));
    EXPECT_FALSE(latched.getLatch(Latch::SoAdaptation));
    EXPECT_FALSE(latched.getLatch(static_cast<Latch>(15)));
    latched.destinations[0].core[0] = true;
    EXPECT_EQ(latched.toString(),
              "destinations = [{---0(+0,+0)0}{----(+0,+0)0}{----(+0,+0)0}{----(+0,+0)0}]\n"
              "SO_DC = true\nSO_ADAPTATION = false\nSOIF_KILL = false\nCOHO_CA_MEM = false\nHO_ENABLE = false\n"
              "HO_SO_DE = false\nDEAM_AMPA = false\nDENM_NMDA = false\nDE_CONDUCTANCE = false\nDEAM_ALPHA = false\n"
              "DENM_ALPHA = false\nDE_MUX = false\nSOIF_TYPE = false\nHO_ACTIVE = true\n");
}

}  // namespace
