/*
 * Checks the encoders that turn records into 40-bit words against literal values, and checks that
 * they refuse what does not fit. One table pairs calls with the word expected, mostly at the ends
 * of the ranges. A second one pairs calls that break a bound with the exact text of the exception.
 * The last test starts from whole records, a synapse and a parameter built from a table row, so
 * that the packing done by the records is covered together with the encoders.
 */
#include "oskel2/event_generators.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace oskel2;
using G = EventGenerators;

// Sets the fields directly instead of starting from a table row, so that it can also build
// parameters with a type or an address that the encoder must refuse.
Oskel2Parameter parameter(char type, std::uint32_t coarse, std::uint32_t fine, std::uint64_t address) {
    Oskel2Parameter p;
    p.type = type;
    p.coarseValue = coarse;
    p.fineValue = fine;
    p.address = address;
    return p;
}

TEST(Oskel2Words, RecordsEncodeToTheKnownWords) {
    Oskel2Destination toCore0Tag1;
    toCore0Tag1.core[0] = true;
    toCore0Tag1.tag = 1;
    Oskel2Destination farAway;
    farAway.core = {true, true, true, true};
    // Hops are encoded as sign and magnitude: -7 becomes the nibble F and +7 the nibble 7. With
    // four cores and tag 2047 the destination is 0x7FF7FF.
    farAway.xHop = -7;
    farAway.yHop = 7;
    farAway.tag = 2047;

    struct Case {
        const char* what;
        std::uint64_t word;
        std::uint64_t expected;
    };
    // The words can be worked out by hand. Bias P is 1 << 19 for the address, 5 << 9 for the
    // coarse value and 255 << 1 for the fine one, which makes 0x80BFE under the kind bit, and type
    // N adds bit 0. A destination begins at bit 12 in the table words but at bit 0 in an input
    // spike, so the same record appears as 0x1001000 in one and 0x1001 in the other.
    const Case cases[] = {
        {"CAM all ones", G::genProgramCamEvent(3, 255, 63, 2047, 2047), 0xFFFFFFFFFFull},
        {"CAM zero", G::genProgramCamEvent(0, 0, 0, 0, 0), 0xC000000000ull},
        {"CAM neuron 17", G::genProgramCamEvent(0, 17, 0, 0, 0), 0xC000000401ull},
        {"R1 LUT", G::genProgramR1LutEvent(2, 5, 3, Oskel2Destination()), 0xA000000817ull},
        {"R1 LUT far", G::genProgramR1LutEvent(0, 0, 0, farAway), 0xA000000000ull | (0x7FF7FFull << 12)},
        {"DVS LUT", G::genProgramDvsLutEvent(4095, toCore0Tag1), 0x9001001FFFull},
        {"DVS filter", G::genProgramDvsFilterEvent(63, 511, 511), 0x8000FFFFFFull},
        {"DVS filter unused row", G::genProgramDvsFilterEvent(5, 511, 511), 0x8000FFFFC0ull + 5},
        {"bias P", G::genParamGenEvent(parameter('P', 5, 255, 1ull << 19)), 0x4000080BFEull},
        {"bias N", G::genParamGenEvent(parameter('N', 5, 255, 1ull << 19)), 0x4000080BFFull},
        {"input spike", G::genInputSpikeEvent(toCore0Tag1), 0x2000001001ull},
        {"AER register", G::genAerControlEvent(AercRegister::MonitorBufferEnable, 0xFFFFFFFF), 0x1FFFFFFFF7ull},
        {"set latch", G::genConfigLatchEvent(3, 255, Latch::HoActive), 0x7FFEull},
        {"reset latches", G::genResetLatchesEvent(3, Latch::HoActive), 0x600Eull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.word, c.expected);
        // The boards send five bytes of a word, so anything above bit 39 would be lost on the way.
        EXPECT_EQ(c.word >> 40, 0u);
    }
}

// Out-of-range values (for instance written remotely) never become words.
TEST(Oskel2Words, OutOfRangeValuesThrowInsteadOfEncoding) {
    // A hop has three bits for its magnitude and a tag has 11 bits, so 8 and 2048 are the first
    // values that do not fit.
    Oskel2Destination badHop;
    badHop.xHop = 8;
    Oskel2Destination badTag;
    badTag.tag = 2048;
    struct Case {
        // The call is wrapped so that it runs inside the check. A direct call would throw while
        // the table is still being built.
        std::function<void()> build;
        const char* text;
    };
    // Each case breaks one bound and keeps the other arguments valid, so the text shows which
    // check fired. The text quotes the condition, so rewording a check means changing it here as
    // well. Lowercase 'p' is refused although table rows use lowercase letters: a parameter holds
    // 'P' or 'N'.
    const Case cases[] = {
        {[] { G::genProgramCamEvent(4, 0, 0, 0, 0); }, "genProgramCamEvent: bound violated: core < NumCores"},
        {[] { G::genProgramCamEvent(0, 256, 0, 0, 0); }, "genProgramCamEvent: bound violated: neuron < NeuronsPerCore"},
        {[] { G::genProgramCamEvent(0, 0, 64, 0, 0); },
         "genProgramCamEvent: bound violated: synapse < SynapsesPerNeuron"},
        {[] { G::genProgramCamEvent(0, 0, 0, 2048, 0); },
         "genProgramCamEvent: bound violated: synapticTag < (1U << TagWidthBits)"},
        {[] { G::genProgramCamEvent(0, 0, 0, 0, 2048); },
         "genProgramCamEvent: bound violated: synapseConfig <= (CamSynapseConfMask >> CamSynapseConfShift)"},
        {[] { G::genProgramR1LutEvent(0, 0, 4, {}); },
         "genProgramR1LutEvent: bound violated: fanoutTagIndex < TagsPerNeuron"},
        {[&] { G::genProgramR1LutEvent(0, 0, 0, badHop); },
         "genProgramR1LutEvent: bound violated: destination hops within [-7,7] and tag < (1U << TagWidthBits)"},
        {[] { G::genProgramDvsLutEvent(4096, {}); }, "genProgramDvsLutEvent: bound violated: row <= DvsLutRowMask"},
        {[&] { G::genProgramDvsLutEvent(0, badTag); },
         "genProgramDvsLutEvent: bound violated: destination hops within [-7,7] and tag < (1U << TagWidthBits)"},
        {[&] { G::genInputSpikeEvent(badTag); },
         "genInputSpikeEvent: bound violated: destination hops within [-7,7] and tag < (1U << TagWidthBits)"},
        {[] { G::genProgramDvsFilterEvent(64, 0, 0); },
         "genProgramDvsFilterEvent: bound violated: row <= DvsFilterRowMask"},
        {[] { G::genProgramDvsFilterEvent(0, 512, 0); },
         "genProgramDvsFilterEvent: bound violated: x <= (DvsFilterXAddrMask >> DvsFilterXAddrShift)"},
        {[] { G::genProgramDvsFilterEvent(0, 0, 512); },
         "genProgramDvsFilterEvent: bound violated: y <= (DvsFilterYAddrMask >> DvsFilterYAddrShift)"},
        {[] { G::genParamGenEvent(parameter('P', 0, 0, 1)); },
         "genParamGenEvent: bound violated: (param.getAddress() & ~(ParamGenPGMask | ParamGenBranchMask)) == 0"},
        {[] { G::genParamGenEvent(parameter('p', 0, 0, 0)); },
         "genParamGenEvent: bound violated: param.type == 'P' || param.type == 'N'"},
        {[] { G::genParamGenEvent(parameter('P', 6, 0, 0)); },
         "genParamGenEvent: bound violated: param.coarseValue <= MaxParamGenMasterSrcSel"},
        {[] { G::genParamGenEvent(parameter('P', 0, 256, 0)); },
         "genParamGenEvent: bound violated: param.fineValue <= MaxParamGenIDivFine"},
        {[] { G::genAerControlEvent(static_cast<AercRegister>(16), 0); },
         "genAerControlEvent: bound violated: reg is an AER control register (0 to 7)"},
        {[] { G::genConfigLatchEvent(0, 0, static_cast<Latch>(15)); },
         "genConfigLatchEvent: bound violated: latch is a latch id (0 to 14)"},
        {[] { G::genResetLatchesEvent(4, Latch::SoDc); }, "genResetLatchesEvent: bound violated: core < NumCores"},
    };
    for (const auto& c : cases) EXPECT_THROW_TEXT(c.build(), std::out_of_range, c.text);
}

TEST(Oskel2Words, WordsOfValidatedRecords) {
    Oskel2Synapse synapse;
    synapse.dendrite = Dendrite::ampa;
    synapse.stp = true;
    synapse.weight = {true, true, true, true};
    synapse.preciseDelay = synapse.mismatchedDelay = true;
    synapse.tag = 2047;
    // 0x47F is the packed synapse: two delay bits, four weight bits and stp fill the low seven
    // bits, and ampa adds 0x400.
    EXPECT_EQ(G::genProgramCamEvent(0, 0, 0, synapse.tag, synapse.getConf()),
              0xC000000000ull | (0x47Full << 27) | (2047ull << 16));

    // The row has no letter, and the name ends in P, so the type bit stays 0. PG1 gives 0x80000
    // and id 9 gives 9 << 12 = 0x9000, while coarse and fine are 0.
    const Oskel2Parameter bias({"SOIF_DC_P", 9, 0}, ParamGen::PG1);
    EXPECT_EQ(G::genParamGenEvent(bias), 0x4000000000ull | 0x80000 | 0x9000);
}

}  // namespace
