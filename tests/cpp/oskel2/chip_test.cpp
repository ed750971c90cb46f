/*
 * Checks how a chip's settings turn into validation messages, register words and text, and how
 * chips copy and move. The chip-level cases take the shared default chip, change a copy of it and
 * compare the result with a literal expectation, so wording, order and bit positions are all part
 * of the contract. The tables work because the default chip validates with no output and reads
 * zero from the registers, which means that whatever a case sees comes from its own change. Cores
 * and configurations are also exercised on their own, for initialisation, bit packing and growth.
 */
#include "oskel2/chip.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

using namespace oskel2;

// One default chip, built once; cases copy it.
const Oskel2Chip& defaultChip() {
    // A function-local static is built on first use, and its const type forces a test that wants
    // to change something to make its own copy, so no test can disturb the next.
    static const Oskel2Chip chip;
    return chip;
}

// Runs validation into a string stream and returns what was written. The index serves as the chip
// number in the message labels, so a case can pass 2 and expect "Chip 2" without building a
// configuration. The verdict is optional: pass a pointer when it matters, or leave it null to look
// at the text alone.
std::string validationText(const Oskel2Chip& chip, std::uint32_t index, bool* valid = nullptr) {
    std::ostringstream out;
    const bool result = chip.validate(index, out);
    if (valid) *valid = result;
    return out.str();
}

TEST(Oskel2Chip, DefaultChipIsValidAndQuiet) {
    // Starts as the opposite of the expected verdict, so the check below passes only if validation
    // really delivered true.
    bool valid = false;
    EXPECT_EQ(validationText(defaultChip(), 0, &valid), "");
    EXPECT_TRUE(valid);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(defaultChip().cores[i].getId(), i);
        // Validation compares the cookie as well as the id. In the table below, flipping the
        // lowest cookie bit of core 3 is reported as "core id 3 is invalid", although the id
        // itself is still right.
        EXPECT_EQ(defaultChip().cores[i].cookie, coreCookieMap.at(i));
        EXPECT_EQ(defaultChip().cores[i].parameters.size(), 52u);
    }
    // The register table further down depends on this: with zero as the starting value, a case can
    // compare the whole register and so also notice a stray bit set by its change.
    for (const auto reg : AercRegisters) EXPECT_EQ(defaultChip().getAercRegisterContent(reg), 0u);
}

// Each case breaks one thing and names the exact lines (label chains included).
TEST(Oskel2Chip, ValidationNamesEachBrokenSetting) {
    // One row is a change, the chip number to validate under, and the complete expected output. An
    // empty text stands for a change that must be accepted.
    struct Case {
        const char* what;
        std::uint32_t index;
        std::function<void(Oskel2Chip&)> change;
        std::string text;
    };
    // Expected texts are matched to the character. An address is printed in decimal, so 0x5000
    // appears as 20480. A setting with two bad parts gives one line for each, x before y, as the
    // copy hop {2, -2} shows. The row with a single pulse extender is the accepted neighbour of
    // the rows that enable two.
    const Case cases[] = {
        {"bioamp gain", 2, [](Oskel2Chip& c) { c.bioamps.gain = 4; },
         "Chip 2 Bioamps: gain must be in [0,3]. Actual: 4\n"},
        {"bioamp route tag", 0, [](Oskel2Chip& c) { c.bioamps.route[1].tag = 8; },
         "Chip 0 Bioamps route[1]: Tag must be in [0,7]. Actual: 8\n"},
        {"bioamp channel parameter", 0, [](Oskel2Chip& c) { c.bioamps.channelParameters[3].at("BF2VG").fineValue = 256; },
         "Chip 0 bioamps channel [3]: Parameter BF2VG: fineValue must be in [0,255]. Actual: 256\n"},
        {"bioamp common parameter", 1, [](Oskel2Chip& c) { c.bioamps.commonParameters.at("BCCB").coarseValue = 7; },
         "Chip 1 bioamps common parameters: Parameter BCCB: coarseValue must be in [0,5]. Actual: 7\n"},
        {"global parameter", 1, [](Oskel2Chip& c) { c.globalParameters.at("R2R_BUFFER_CCB").type = 'P'; },
         "Chip 1 global parameters: Parameter R2R_BUFFER_CCB: type must be N. Actual: P\n"},
        {"shared parameter", 0, [](Oskel2Chip& c) { c.sharedParameters23.at("NCCF_CAL_REFBIAS_V").type = 'Q'; },
         "Chip 0 core 2/3 shared parameters: Parameter NCCF_CAL_REFBIAS_V: type must be in {P, N}. Actual: Q\n"},
        {"SADC group parameter", 0, [](Oskel2Chip& c) { c.sadcGroupParameters23[1].at("NCCF_HYS_P").fineValue = 999; },
         "Chip 0 core 2/3 SADC group 1 parameters: Parameter NCCF_HYS_P: fineValue must be in [0,255]. Actual: 999\n"},
        {"core parameter", 3, [](Oskel2Chip& c) { c.cores[1].parameters.at("SOIF_GAIN_N").coarseValue = 6; },
         "Chip 3 core 1: Parameter SOIF_GAIN_N: coarseValue must be in [0,5]. Actual: 6\n"},
        {"moved parameter", 0, [](Oskel2Chip& c) { c.cores[0].parameters.at("SOIF_GAIN_N").address = 0x5000; },
         "Chip 0 core 0: Parameter SOIF_GAIN_N: address 20480 is invalid.\n"},
        {"neuron synapse tag", 0, [](Oskel2Chip& c) { c.cores[1].neurons[4].synapses[5].tag = 4000; },
         "Chip 0 core 1, neuron 4, synapse 5: Tag must be in [0,2047]. Actual: 4000\n"},
        {"neuron destination", 0, [](Oskel2Chip& c) { c.cores[3].neurons[255].destinations[3].xHop = -8; },
         "Chip 0 core 3, neuron 255, destination 3: xHop must be in [-7,7]. Actual: -8\n"},
        {"core identity", 0, [](Oskel2Chip& c) { c.cores[2].id = 1; }, "Chip 0 core id 1 is invalid.\n"},
        {"core id above 3", 0, [](Oskel2Chip& c) { c.cores[0].id = 7; }, "Chip 0 core id 7 is invalid.\n"},
        {"core cookie", 0, [](Oskel2Chip& c) { c.cores[3].cookie ^= 1; }, "Chip 0 core id 3 is invalid.\n"},
        {"pooling shift", 0, [](Oskel2Chip& c) { c.dvsIf.poolingShift.x = 4; },
         "Chip 0 DVS Interface: poolingShift.x must be in [0,3]. Actual: 4\n"},
        {"copy hop", 0, [](Oskel2Chip& c) { c.dvsIf.copyHop = {2, -2}; },
         "Chip 0 DVS Interface: copyHop.x must be in [-1,1]. Actual: 2\n"
         "Chip 0 DVS Interface: copyHop.y must be in [-1,1]. Actual: -2\n"},
        {"delay", 0, [](Oskel2Chip& c) { c.dvsIf.davisReqAckBugfixDelay_ns = 12; },
         "Chip 0 DVS Interface: davisReqAckBugfixDelay_ns must be in {4, 8, 16, 32}. Actual: 12\n"},
        {"dvs mode", 0, [](Oskel2Chip& c) { c.dvsIf.dvsMode = static_cast<DvsMode>(1); },
         "Chip 0 DVS Interface: dvsMode must be in {0, 2, 4}. Actual: 1\n"},
        {"window", 0, [](Oskel2Chip& c) { c.dvsIf.max.y = 512; },
         "Chip 0 DVS Interface: max.y must be in [0,511]. Actual: 512\n"},
        {"pixel destination", 0, [](Oskel2Chip& c) { c.dvsIf.pixelDestinations[4095].xHop = 8; },
         "Chip 0 DVS Interface: pixelDestinations[4095]: xHop must be in [-7,7]. Actual: 8\n"},
        {"filter element", 0, [](Oskel2Chip& c) { c.dvsIf.filter.insert({512, 0}); },
         "Chip 0 DVS Interface: filter element (512,0).x must be in [0,511]. Actual: 512\n"},
        {"reference monitors", 0,
         [](Oskel2Chip& c) { c.enablePg0ReferenceMonitor = c.enablePg1ReferenceMonitor = true; },
         "Chip 0: only one of enablePG0ReferenceMonitor and enablePG1ReferenceMonitor can be enabled at one time.\n"},
        {"pulse extenders of two cores", 0,
         [](Oskel2Chip& c) {
             // The extender limit covers both kinds and all cores together: extender 1 on core 0
             // clashes with extender 2 on core 3, even though each core has just one enabled.
             c.cores[0].enablePulseExtenderMonitor1 = true;
             c.cores[3].enablePulseExtenderMonitor2 = true;
         },
         "Chip 0: only one of enablePulseExtenderMonitor1 and enablePulseExtenderMonitor2 across all cores can be "
         "enabled at one time.\n"},
        {"pulse extenders of one core", 1,
         [](Oskel2Chip& c) { c.cores[2].enablePulseExtenderMonitor1 = c.cores[2].enablePulseExtenderMonitor2 = true; },
         "Chip 1: only one of enablePulseExtenderMonitor1 and enablePulseExtenderMonitor2 across all cores can be "
         "enabled at one time.\n"},
        {"one pulse extender", 0, [](Oskel2Chip& c) { c.cores[1].enablePulseExtenderMonitor2 = true; }, ""},
        {"both chip rules", 0,
         [](Oskel2Chip& c) {
             // Breaking both chip-wide rules must give both messages, reference monitors first, so
             // the first failure may not end the checks.
             c.enablePg0ReferenceMonitor = c.enablePg1ReferenceMonitor = true;
             // Here the same extender is enabled on two cores, which counts as a clash just like
             // two different ones.
             c.cores[0].enablePulseExtenderMonitor1 = c.cores[1].enablePulseExtenderMonitor1 = true;
         },
         "Chip 0: only one of enablePG0ReferenceMonitor and enablePG1ReferenceMonitor can be enabled at one time.\n"
         "Chip 0: only one of enablePulseExtenderMonitor1 and enablePulseExtenderMonitor2 across all cores can be "
         "enabled at one time.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row keeps changes from piling up; otherwise later rows would also
        // report the faults of earlier ones.
        Oskel2Chip chip = defaultChip();
        c.change(chip);
        bool valid = true;
        EXPECT_EQ(validationText(chip, c.index, &valid), c.text);
        // Ties the verdict to the output: a chip is valid exactly when nothing is expected in the
        // text.
        EXPECT_EQ(valid, c.text.empty());
    }
}

// An oversized filter must not cut validation short, so one run reports the size and the bad entry
// together.
TEST(Oskel2Chip, FilterLimitStillChecksEveryEntry) {
    Oskel2Chip chip = defaultChip();
    // These entries, (0,0) to (63,0), fill the filter exactly to its limit of 64 and are all in
    // range. The next insert is the 65th and also has x = 600, so it breaks both rules at once.
    for (unsigned i = 0; i < 64; ++i) chip.dvsIf.filter.insert({i, 0});
    chip.dvsIf.filter.insert({600, 7});
    const std::string text = validationText(chip, 0);
    EXPECT_EQ(text,
              "Chip 0 DVS Interface: filter size must be in [0,64]. Actual: 65\n"
              "Chip 0 DVS Interface: filter element (600,7).x must be in [0,511]. Actual: 600\n");
}

TEST(Oskel2Configuration, ValidatesEveryChipAndGrowsToFour) {
    Oskel2Configuration configuration;
    std::ostringstream quiet;
    EXPECT_TRUE(configuration.validate(quiet));

    // The requested count is capped at four and can only add chips: 7 gives 4, and after one chip
    // is removed by hand, asking for 2 or 0 leaves the remaining 3 in place.
    configuration.setNumberOfChips(7);
    EXPECT_EQ(configuration.chips.size(), 4u);
    configuration.chips.pop_back();
    configuration.setNumberOfChips(2);
    EXPECT_EQ(configuration.chips.size(), 3u);
    configuration.setNumberOfChips(0);
    EXPECT_EQ(configuration.chips.size(), 3u);

    // The faults sit on chips 0 and 2 with a good chip between them, which shows that validation
    // goes on after a failing chip and labels each message with the chip's position in the vector.
    configuration.chips[0].dvsIf.origin.x = 600;
    configuration.chips[2].bioamps.gain = 4;
    std::ostringstream out;
    EXPECT_FALSE(configuration.validate(out));
    EXPECT_EQ(out.str(),
              "Chip 0 DVS Interface: origin.x must be in [0,511]. Actual: 600\n"
              "Chip 2 Bioamps: gain must be in [0,3]. Actual: 4\n");
    // This stream was written to only by the first validation, before any change, so it shows that
    // a default configuration produces no messages.
    EXPECT_TRUE(quiet.str().empty());
}

TEST(Oskel2Core, InitAndRegisterBits) {
    Oskel2Core core;
    // The expected text is the wording of libstdc++ for an out-of-range array access, so this
    // check is tied to that standard library.
    EXPECT_THROW_TEXT(core.init(4), std::out_of_range, "array::at: __n (which is 4) >= _Nm (which is 4)");
    // A failed init leaves the new id behind but no parameters. The id is therefore stored before
    // the lookup that throws, and the parameters are filled only after it.
    EXPECT_EQ(core.id, 4u);
    EXPECT_TRUE(core.parameters.empty());

    // The same object can be initialised again after the failure.
    core.init(3);
    EXPECT_EQ(core.parameters.at("SOIF_GAIN_N").getPGAndBranchPair(), std::make_pair(1u, 2u));  // 3 with bit 0 flipped
    EXPECT_EQ(core.parameters.at("DESC_IGAIN_P").getPGAndBranchPair(), std::make_pair(1u, 65u));

    // The bits have the opposite sense of the flags: untouched flags give 0, and switching one off
    // sets its bit. Odd cores use the bit just above that of even cores, so SoifMem off is 2 for
    // core 0 and 4 for core 1, and SohoDegain off is bit 29 for core 2 and bit 30 for core 3.
    struct Case {
        std::uint32_t id;
        std::function<void(Oskel2Core::CoreSadcEnables&)> change;
        std::uint32_t bits;
    };
    const Case cases[] = {
        {0, [](auto&) {}, 0},
        {0, [](auto& e) { e.SoifMem = false; }, 2},
        {1, [](auto& e) { e.SoifMem = false; }, 4},
        {2, [](auto& e) { e.SohoDegain = false; }, 1u << 29},
        {3, [](auto& e) { e.SohoDegain = false; }, 1u << 30},
        {0, [](auto& e) { e.SyW42 = false; e.DescIdpi = false; }, (1u << 23) | (1u << 20)},
    };
    for (const auto& c : cases) {
        Oskel2Core probe;
        // Only the id is set, without init, because the bits depend on the id and the flags and
        // not on the parameter map.
        probe.id = c.id;
        c.change(probe.sadcEnables);
        EXPECT_EQ(probe.getSadcEnableBits(), c.bits) << c.id;
    }

    Oskel2Core monitor;
    monitor.neuronMonitoringOn = true;
    using B = MonitorBufferEnableBits;
    // The caller passes the bit for each of the four monitor flags, and the core returns those
    // whose flag is on. Only neuron monitoring is on here, so the result is the second argument
    // alone, 16 or bit 4.
    EXPECT_EQ(monitor.getMbeContrib(B::SyawStdbufAnCore0, B::NeuronMonitorCore0, B::PulseExtender1Core0,
                                    B::PulseExtender2Core0),
              16u);
}

TEST(Oskel2Chip, SettingsWriteTheirAerRegisterValues) {
    struct Case {
        const char* what;
        std::function<void(Oskel2Chip&)> change;
        AercRegister reg;
        std::uint32_t value;
    };
    // Some values worked out: origin {3, 2} gives 2 * 512 + 3 = 1027, as y sits nine bits above x.
    // Gain 3 gives 6, since the field starts at bit 1. A route hop of -1 gives 0x90, a sign bit
    // 0x80 plus magnitude 0x10. Cores 1 and 3 share bit positions but land in different disable
    // registers, one for cores 0/1 and one for cores 2/3.
    const Case cases[] = {
        {"DVS control example", [](Oskel2Chip& c) {
             auto& d = c.dvsIf;
             d.dvsMode = DvsMode::Davis346;
             d.onEvents = d.offEvents = d.copyEvents = true;
             d.poolingShift = {1, 2};
             // The hops take bits 10 to 13, x in the lower pair: -1 packs as binary 11 and 1 as
             // 01, which adds 0x0C00 + 0x1000 to the expected word.
             d.copyHop = {-1, 1};
             d.davisReqAckBugfixDelay_ns = 16;
             std::ostringstream sink;
             // Validation has to run before the register is read, because the delay reaches the
             // register only through it. The next row sets a delay of 32 without validating and
             // still reads 0.
             EXPECT_TRUE(c.dvsIf.validate([] { return std::string("Chip 0"); }, sink));
         }, AercRegister::DvsControl, 0x9F3C},
        {"delay not yet validated", [](Oskel2Chip& c) { c.dvsIf.davisReqAckBugfixDelay_ns = 32; },
         AercRegister::DvsControl, 0},
        {"copy hops both negative", [](Oskel2Chip& c) { c.dvsIf.copyHop = {-1, -1}; }, AercRegister::DvsControl,
         0x3C00},
        {"window origin", [](Oskel2Chip& c) { c.dvsIf.origin = {3, 2}; }, AercRegister::DvsOrigin, 2 * 512 + 3},
        {"window max", [](Oskel2Chip& c) { c.dvsIf.max = {511, 1}; }, AercRegister::DvsMax, 512 + 511},
        {"bioamp gain", [](Oskel2Chip& c) { c.bioamps.gain = 3; }, AercRegister::BioampControl, 6},
        {"bioamp OAUC", [](Oskel2Chip& c) { c.bioamps.monitorChannelOauc = true; }, AercRegister::BioampControl,
         32768},
        {"bioamp separate", [](Oskel2Chip& c) { c.bioamps.separateParameters = true; }, AercRegister::BioampControl,
         8},
        {"route 1 tag", [](Oskel2Chip& c) { c.bioamps.route[1].tag = 5; }, AercRegister::BioampRoutes, 5u << 27},
        {"route 0 hop", [](Oskel2Chip& c) { c.bioamps.route[0].xHop = -1; }, AercRegister::BioampRoutes, 0x90},
        {"chip SADC group 0", [](Oskel2Chip& c) { c.sadcEnables.NccfExtinViGroup0Pg0 = false; },
         AercRegister::SadcDisable01, 1},
        {"chip SADC group 2 PG1", [](Oskel2Chip& c) { c.sadcEnables.NccfExtinViGroup2Pg1 = false; },
         AercRegister::SadcDisable23, 0x80000000u},
        {"core 1 SOIF_MEM", [](Oskel2Chip& c) { c.cores[1].sadcEnables.SoifMem = false; },
         AercRegister::SadcDisable01, 4},
        {"core 3 SOIF_MEM", [](Oskel2Chip& c) { c.cores[3].sadcEnables.SoifMem = false; },
         AercRegister::SadcDisable23, 4},
        {"core 2 monitor buffer", [](Oskel2Chip& c) { c.cores[2].enableSyawStdbufAn = true; },
         AercRegister::MonitorBufferEnable, 1},
        {"core 3 neuron monitor", [](Oskel2Chip& c) { c.cores[3].neuronMonitoringOn = true; },
         AercRegister::MonitorBufferEnable, 1u << 7},
        {"core 1 pulse extender 2", [](Oskel2Chip& c) { c.cores[1].enablePulseExtenderMonitor2 = true; },
         AercRegister::MonitorBufferEnable, 1u << 13},
        {"chip flags", [](Oskel2Chip& c) { c.enablePg1ReferenceMonitor = c.paramGen1Powerdown = true; },
         AercRegister::MonitorBufferEnable, (1u << 9) | (1u << 19)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Oskel2Chip chip = defaultChip();
        c.change(chip);
        EXPECT_EQ(chip.getAercRegisterContent(c.reg), c.value);
    }
    // The number in the message is the register's enum value. The chip rejects a value outside the
    // enum, while the DVS and bioamp parts also reject real registers that belong to another part.
    EXPECT_THROW_TEXT(defaultChip().getAercRegisterContent(static_cast<AercRegister>(8)), std::invalid_argument,
                      "Bad reg argument (8) to getAercRegisterContent");
    EXPECT_THROW_TEXT(defaultChip().dvsIf.getAercRegisterContent(AercRegister::BioampControl), std::invalid_argument,
                      "Bad reg argument (3) to getAercRegisterContent");
    EXPECT_THROW_TEXT(defaultChip().bioamps.getAercRegisterContent(AercRegister::SadcDisable01), std::invalid_argument,
                      "Bad reg argument (5) to getAercRegisterContent");
}

TEST(Oskel2Chip, TextFormListsEverySetting) {
    Oskel2Chip chip = defaultChip();
    chip.paramGen0Powerdown = true;
    // Switched off so that the text shows a non-default value; these enables print as true or
    // false, whereas the chip's own flags print as 0 or 1.
    chip.sadcEnables.NccfExtinViGroup2Pg0 = false;
    const std::string text = chip.toString();
    EXPECT_NE(text.find("NCCF_EXTIN_VI_Group2_PG0 = false\nenablePG0ReferenceMonitor = 0\n"
                        "enablePG1ReferenceMonitor = 0\nparamGen0Powerdown = 1\nparamGen1Powerdown = 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("Core 2/3 Group 2 NCCF_PWLK_P PG1 branch 107: (0,0,P)\n"), std::string::npos);
    EXPECT_NE(text.find("Core 0/1 PG_BUF_N PG0 branch 0: (0,0,N)\n"), std::string::npos);
    EXPECT_NE(text.find("R2R_BUFFER_AMPB PG0 branch 125: (0,0,P)\n"), std::string::npos);

    Oskel2Core& core = chip.cores[1];
    core.monitoredNeuron = 200;
    core.neuronMonitoringOn = true;
    const std::string coreText = core.toString();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(coreText.rfind("Core 1:\nneuronMonitoringOn = true\nmonitoredNeuron = 200\n", 0), 0u);
    EXPECT_NE(coreText.find("SOIF_GAIN_N PG0 branch 2: (0,0,N)\n"), std::string::npos);
    EXPECT_NE(coreText.find("SOHO_DEGAIN = true\nenableSYAW_STDBUF_AN = false\nenablePulseExtenderMonitor1 = false\n"
                            "enablePulseExtenderMonitor2 = false\n"),
              std::string::npos);

    const std::string bioampText = chip.bioamps.toString();
    EXPECT_NE(bioampText.find("Channel 3 BF2VG PG2 branch 45: (0,0,N)\n"), std::string::npos);
    EXPECT_NE(bioampText.find("paramGen2Powerdown = false\ngain = 0\n"), std::string::npos);
    EXPECT_NE(bioampText.find("\nroute[0] = {----(+0,+0)0}\nroute[1] = {----(+0,+0)0}\n"), std::string::npos);

    // Compared as a whole, unlike the searches above, so adding, dropping or reordering a line in
    // the DVS text breaks this check.
    EXPECT_EQ(chip.dvsIf.toString(),
              "dropEvents = false\ndvsMode = Dvs128\noffEvents = false\nonEvents = false\npoolingShift = (0,0)\n"
              "copyEvents = false\ncopyHop = (+0,+0)\ndavisReqAckBugfixDelay = 4ns\norigin = (0,0)\nmax = (0,0)\n");
}

TEST(Oskel2Chip, CopyIsDeepAndMoveEmptiesMaps) {
    Oskel2Chip source = defaultChip();
    // Gives the filter one entry, so that finding it empty after the move means something.
    source.dvsIf.filter.insert({1, 2});
    Oskel2Chip copy = source;
    copy.cores[0].parameters.at("SOIF_GAIN_N").fineValue = 9;
    copy.cores[0].neurons[0].latchSoDc = true;
    EXPECT_EQ(source.cores[0].parameters.at("SOIF_GAIN_N").fineValue, 0u);
    EXPECT_FALSE(source.cores[0].neurons[0].latchSoDc);

    // The source is read after the move on purpose. Its maps and filter must be empty, while plain
    // members such as the core ids keep their values. A moved-from chip thus still looks numbered
    // but has lost its parameters, and must be assigned or filled again before use.
    Oskel2Chip moved = std::move(source);
    EXPECT_TRUE(source.globalParameters.empty());
    EXPECT_TRUE(source.cores[2].parameters.empty());
    EXPECT_TRUE(source.dvsIf.filter.empty());
    EXPECT_EQ(source.cores[2].id, 2u);
    EXPECT_EQ(moved.dvsIf.filter.size(), 1u);
}

}  // namespace
