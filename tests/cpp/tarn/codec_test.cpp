/*
 * Pins the bit layout of the 64-bit words that carry events, in both directions. Output words are
 * decoded one at a time and in batches, and the batch result is held to the single-word one. Input
 * events are encoded to literal words first, then sent back through the decoder, whose flag
 * chooses between a spike and a router event for words with the same markers. The tests share no
 * state and compare whole events, timestamps included.
 */
#include "tarn/event.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace tarn::event;

struct OutputCase {
    const char* what;
    std::uint64_t word;
    OutputEvent expected;
};

TEST(TarnOutputWord, DecodesEverySelector) {
    // Bits 24-27 select the kind, and 0 to 8 are spikes of that layer. In 0x03ABCFBF the layer is
    // 3, bits 14-23 give feature 0x2AF, bits 7-12 give 0x1F and bits 0-5 give 0x3F; the upper half
    // is the timestamp.
    const std::vector<OutputCase> cases = {
        {"zero word", 0, Spike{}},
        {"layer 8 spike", 0x08000000, Spike{8, 0, 0, 0, 0}},
        {"DVS of layer 9, p set", 0x09004000, DvsEvent{true, 0, 0, 9, 0}},
        {"spike fields and timestamp", 0x12345678'03ABCFBFull, Spike{3, 0x2AF, 0x1F, 0x3F, 0x12345678}},
        {"spike ignores bits 6, 13 and 28-31", 0xF0002040ull, Spike{}},
        {"DVS of layer 10", 0x00000001'0A003F85ull, DvsEvent{false, 0x7F, 0x05, 10, 1}},
        {"selector 11 keeps 21 bits", 0x0BFFFFFF, InputInterfaceEvent{0x1FFFFF, false, 0}},
        {"selector 12 keeps 20 bits", 0xFFFFFFFF'0CFFFFFFull, InputInterfaceEvent{0xFFFFF, true, 0xFFFFFFFF}},
        {"neuron value", 0x00000007'0D0BFFFEull, NeuronValue{5, true, -2, 7}},
        {"bias value", 0x0E3E8000, BiasValue{31, false, -32768, 0}},
        {"weight value", 0x0F015780, WeightValue{0xAB, true, -128, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeOutputEvent(c.word), c.expected) << c.what;
}

TEST(TarnOutputWord, BatchDecodingAppendsWhatSingleWordsGive) {
    // From n = 415 the last product passes 24 bits and mixes into the selector. That is harmless,
    // as the expected events come from the same words, and the smaller n already cover all sixteen
    // selectors.
    std::vector<std::uint64_t> words;
    // more than one internal chunk, every selector
    for (std::uint64_t n = 0; n < 600; ++n) words.push_back((n * 0x01010101ull) << 32 | (n % 16) << 24 | (n * 0x9E37ull));
    // The event already present shows that decoding appends and does not clear or overwrite.
    std::vector<OutputEvent> events = {ReadoutValue{42}};
    decodeOutputEvents(words.data(), words.size(), events);
    ASSERT_EQ(events.size(), words.size() + 1);
    EXPECT_EQ(events[0], OutputEvent(ReadoutValue{42}));
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(events[i + 1], decodeOutputEvent(words[i])) << i;
    decodeOutputEvents(words.data(), 0, events);
    EXPECT_EQ(events.size(), words.size() + 1);
}

TEST(TarnOutputWord, ReadBackDecodersFillOnlyTheirFields) {
    const std::vector<OutputCase> cases = {
        {"register", 0xFFFFFFFF'03EAFFFFull, RegisterValue{15, 0x2A, 0x1FF, 0}},
        {"memory", 0x0000000'0257F2FFull, MemoryValue{9, 0x0BF9, 0xFF, 0}},
        {"probe", 0x1FF, ProbeValue{15, 31}},
        {"readout", 0xFFFFFFFF'12345678ull, ReadoutValue{0x12345678}},
    };
    // The set upper halves must not leak into the timestamp, and register data keeps nine bits:
    // 0xFFFF reads as 0x1FF.
    EXPECT_EQ(decodeRegisterValueEvent(cases[0].word), cases[0].expected);
    EXPECT_EQ(decodeMemoryValueEvent(cases[1].word), cases[1].expected);
    EXPECT_EQ(decodeProbeValueEvent(cases[2].word), cases[2].expected);
    EXPECT_EQ(decodeReadoutValueEvent(cases[3].word), cases[3].expected);

    // layer 5, address 0x1ABC, block 6, word part 2, type 1, expected 0x155, data 0x0AA, error 3
    const std::uint64_t bist = 5ull | 0x1ABCull << 4 | 6ull << 17 | 2ull << 20 | 1ull << 22 | 0x155ull << 25 |
                               0x0AAull << 34 | 3ull << 43 | 1ull << 24 | 0xFull << 45;
    // Bit 24 and bits 45-48 are set in the word only to be ignored. The record lists data before
    // expected, the reverse of their order in the word.
    EXPECT_EQ(decodeBistValueEvent(bist), OutputEvent(BistValue{5, 0x1ABC, 6, 2, 1, 0x0AA, 0x155, 3}));
}

TEST(TarnInputWord, EncodesEachAlternative) {
    // The kinds that give 0 have no input interface form. For the others, bits 35-36 tell neuron
    // writes (0), neuron reads (1), weights (2) and biases (3) apart; bit 30 marks a weight read
    // and bit 27 a bias read. Negative values are cut to their field, so -2 becomes 0xFFFE and
    // leaves the kill bit alone.
    const std::vector<std::pair<InputEvent, std::uint64_t>> cases = {
        {ResetSensorPixel{}, 0x1C000004000ull},
        {ReadRegisterValue{1, 2}, 0},
        {WriteMemoryValue{1, 2, 3}, 0},
        {ReadMemoryValue{1, 2}, 0},
        {ReadProbe{3}, 0},
        {RouterEvent{1, 2, 3, 4}, 0x18001008184ull},
        {Spike{1, 2, 3, 4, 0xFFFFFFFF}, 0xFFFFFFFF'01008184ull | 0x18000000000ull},
        {KillSensorPixel{5, 6}, 0x1C000000286ull},
        {WriteNeuronValue{2, 300, true, -2}, 2ull << 37 | 300ull << 17 | 1ull << 16 | 0xFFFE},
        {ReadNeuronValue{2, 300, 7}, 2ull << 37 | 1ull << 35 | 300ull << 17 | 7},
        {WriteWeightValue{3, 30, false, -1}, 3ull << 37 | 1ull << 36 | 30ull << 9 | 0xFF},
        {ReadWeightValue{3, 30, 9}, 3ull << 37 | 1ull << 36 | 1ull << 30 | 30ull << 9 | 9},
        {WriteBiasValue{4, 10, true, 0x1234}, 4ull << 37 | 3ull << 35 | 10ull << 17 | 1ull << 16 | 0x1234},
        {ReadBiasValue{4, 10, 1}, 4ull << 37 | 3ull << 35 | 1ull << 27 | 10ull << 17 | 1},
        {WriteRegisterValue{3, 5, 0x1234}, 0x10000000'00C51234ull},
        // Members are not masked: a wide x reaches the y field above it.
        {KillSensorPixel{0, 255}, 0x1C0000000FFull},
    };
    for (const auto& [event, word] : cases)
        EXPECT_EQ(encodeInputInterfaceEvent(event), word) << "alternative " << event.index();
}

TEST(TarnInputWord, RoundTripsWhileMembersFitTheirFields) {
    // Layers stay at 8 or below: layer 12 would set bits 39 and 40, the pair that marks a router
    // event.
    const std::vector<InputEvent> cases = {
        RouterEvent{15, 1023, 127, 127},     RouterEvent{0, 0, 0, 0},
        KillSensorPixel{127, 127},           ResetSensorPixel{},
        WriteNeuronValue{8, 0x3FFFF, true, -1}, ReadNeuronValue{8, 0x3FFFF, 31},
        WriteWeightValue{8, 0x1FFFFF, true, -128}, ReadWeightValue{7, 0x1FFFFF, 255},
        WriteBiasValue{8, 1023, true, -32768},  ReadBiasValue{6, 1023, 31},
    };
    for (const auto& event : cases)
        EXPECT_EQ(decodeInputEvent(encodeInputInterfaceEvent(event), false), event) << "alternative " << event.index();

    // A spike keeps its place only without a timestamp: the encoder puts it over the markers.
    const InputEvent quiet = Spike{3, 100, 20, 30, 0};
    EXPECT_EQ(decodeInputEvent(encodeInputInterfaceEvent(quiet), true), quiet);
    const InputEvent stamped = Spike{3, 100, 20, 30, 5};
    // Timestamp 5 lands on bits 32 and 34, which decoding reads as timestamp bits 4 and 6, so 80
    // comes back.
    EXPECT_NE(decodeInputEvent(encodeInputInterfaceEvent(stamped), true), stamped);
}

// The register write at the end holds 0xC5 above its data; read as a neuron write, its lowest bit
// is the kill flag and the rest is address 0x62.
TEST(TarnInputWord, DecodesSpikeTimestampAndFallsBackToNeuronWrites) {
    // bits 28-37 are timestamp bits 0-9, bits 41-62 its bits 10-31
    const std::uint64_t word = 0x18000000000ull | 0x3FFull << 28 | 1ull << 41 | 0x0500ABCDull;
    EXPECT_EQ(decodeInputEvent(word, true), InputEvent(Spike{5, 0x2, 0x57, 0x4D, 0x7FF}));
    EXPECT_EQ(decodeInputEvent(word, false), InputEvent(RouterEvent{5, 0x2, 0x57, 0x4D}));
    // a register-write word has none of the markers that step 1 and 2 look for
    EXPECT_EQ(decodeInputEvent(encodeInputInterfaceEvent(WriteRegisterValue{3, 5, 0x1234}), false),
              InputEvent(WriteNeuronValue{0, 0x62, true, 0x1234}));
}

TEST(TarnEventRecords, DefaultsAndEqualityCoverTheUnreflectedTimestamp) {
    EXPECT_EQ(DvsEvent{}.layer, 1);
    DvsEvent a, b;
    b.timestamp = 1;
    EXPECT_NE(a, b);
    EXPECT_EQ(ResetSensorPixel{}, ResetSensorPixel{});
    EXPECT_EQ(InputEvent{}.index(), 0u);
    // A new alternative fails here first; the encoding table above has to gain a case for it too.
    EXPECT_EQ(std::variant_size_v<InputEvent>, 15u);
    EXPECT_EQ(std::variant_size_v<OutputEvent>, 11u);
}

}  // namespace
