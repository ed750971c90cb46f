#include "support/bytes.hpp"
#include "tarn2/codec.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace tarn2::event;

struct EncodingCase {
    const char* name;
    std::vector<InputEvent> events;
    Words words;
};

// Each case also decodes back (DVS time stamps come back as 0).
const std::vector<EncodingCase>& encodingCases() {
    static const std::vector<EncodingCase> cases = {
        {"router run sharing its pointer",
         {RouterEvent{2, 5, 3, 4}, RouterEvent{2, 5, 6, 7}},
         {0x40300, 0x20805, 0x184, 0xff000, 0x307, 0xfc000}},
        {"router run with a new feature",
         {RouterEvent{2, 5, 3, 4}, RouterEvent{2, 6, 6, 7}},
         {0x40300, 0x20805, 0x184, 0x20806, 0xff000, 0x307, 0xfc000}},
        {"neuron write", {WriteNeuronValue{1, 0x1234, true, -2}}, {0x40040, 0x31234, 0x1fffe}},
        {"neuron writes of one layer share the header",
         {WriteNeuronValue{1, 1, false, 5}, WriteNeuronValue{1, 2, false, 6}},
         {0x40040, 0x20001, 0x5, 0x30002, 0x6}},
        {"register write", {WriteRegisterValue{12, 0, 14, 0x40}}, {0xc030e, 0x80040, 0xc8000}},
        {"register read then write: two sequences",
         {ReadRegisterValue{12, 0, 14}, WriteRegisterValue{12, 0, 14, 0x40}},
         {0xc030e, 0xc8000, 0xc030e, 0x80040, 0xc8000}},
        {"memory write", {WriteMemoryValue{1, 2, 3, 1, 0x155, 0x1ff}}, {0xd50d0, 0xa0155, 0x801ff, 0xc8000}},
        {"memory read", {ReadMemoryValue{1, 2, 3, 1, 0x155}}, {0xd54d0, 0xa0155, 0xc8000}},
        {"dvs event", {DvsEvent{true, 10, 20, 0}}, {0x40300, 0x23400, 0xff000, 0x10a14, 0xfc000}},
        {"sensor commands",
         {KillSensorPixel{1, 2}, KillSensorPixel{3, 4}, ResetSensorPixel{5, 6}},
         {0x40380, 0x82, 0xff000, 0x184, 0xfc000, 0x40380, 0xff000, 0x4286, 0xfc000}},
        {"weight, bias and reads",
         {WriteWeightValue{2, 0x2345, true, -1}, ReadWeightValue{3, 7, 200}, WriteBiasValue{4, 0x3ff, false, -2},
          ReadBiasValue{5, 9, 31}, ReadNeuronValue{6, 10, 17}},
         {0x400a0, 0x32345, 0x1ff, 0x400e8, 0x30007, 0xc8, 0x40130, 0x303ff, 0xfffe, 0x40178, 0x30009, 0x1f,
          0x40188, 0x3000a, 0x11}},
    };
    return cases;
}

TEST(Tarn2Codec, EncodingExamplesGiveTheirWordsAndDecodeBack) {
    for (const auto& c : encodingCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeInputInterfaceEvents(c.events), c.words);
        EXPECT_EQ(decodeInputInterfaceEvents(c.words), c.events);
    }
}

TEST(Tarn2Codec, FieldsAreCutToTheirWidths) {
    EXPECT_EQ(encodeInputInterfaceEvents({RouterEvent{2, 1024, 3, 4}}),
              (Words{0x40300, 0x20800, 0xff000, 0x184, 0xfc000}));
    EXPECT_EQ(encodeInputInterfaceEvents({WriteWeightValue{0, 0x12345, false, 1}}),
              (Words{0x40020, 0x32345, 0x1}));
}

// A run of neuron, weight or bias events ends where the layer changes: each event is
// written into its own layer.
TEST(Tarn2Codec, LayerChangeStartsANewHeader) {
    const std::vector<InputEvent> events = {WriteBiasValue{1, 0, false, 3}, WriteBiasValue{1, 1, false, 4},
                                            WriteBiasValue{2, 0, false, 5}};
    const Words words = encodeInputInterfaceEvents(events);
    EXPECT_EQ(words, (Words{0x40070, 0x20000, 0x3, 0x30001, 0x4, 0x400b0, 0x30000, 0x5}));
    EXPECT_EQ(decodeInputInterfaceEvents(words), events);
}

TEST(Tarn2Codec, CompressibleOnlyForRouterEventsOfTheSameDestination) {
    const std::vector<InputEvent> events = {RouterEvent{1, 2, 0, 0}, RouterEvent{1, 2, 1, 1}, RouterEvent{1, 3, 1, 1}};
    EXPECT_TRUE(isCurrentEventCompressible(events.begin() + 1, events.begin(), false));
    EXPECT_FALSE(isCurrentEventCompressible(events.begin() + 1, events.begin(), true));
    EXPECT_FALSE(isCurrentEventCompressible(events.begin() + 2, events.begin() + 1, false));
    const std::vector<InputEvent> mixed = {KillSensorPixel{}, RouterEvent{}};
    EXPECT_THROW(isCurrentEventCompressible(mixed.begin() + 1, mixed.begin(), false), std::bad_variant_access);
}

struct OutputCase {
    std::uint64_t word;
    OutputEvent event;
};

TEST(Tarn2Codec, OutputWordsDecodeByKind) {
    const std::uint64_t ts = std::uint64_t{0xDEADBEEF} << 32;
    const OutputCase cases[] = {
        {ts | (3u << 22) | (17u << 12) | (5u << 6) | 9u, Spike{3, 17, 5, 9, 0xDEADBEEF}},
        {ts | (8u << 22) | (1023u << 12) | (63u << 6) | 63u, Spike{8, 1023, 63, 63, 0xDEADBEEF}},
        {ts | (9u << 22) | (1u << 14) | (100u << 7) | 101u, Spike{9, 1, 100, 101, 0xDEADBEEF}},
        {ts | (10u << 22) | (1u << 14) | (127u << 7) | 1u, DvsEvent{true, 127, 1, 0xDEADBEEF}},
        {(11u << 22) | 0xFFFFFu, InputInterfaceEvent{0xFFFFF, false}},
        {(12u << 22) | 0x12345u, InputInterfaceEvent{0x12345, true}},
        {(12u << 22) | (1u << 21) | 0x12345u, S2PMonitorEvent{0x12345}},
        {(13u << 22) | (31u << 17) | (1u << 16) | 0xFFFEu, NeuronValue{31, true, -2}},
        {(14u << 22) | (4u << 17) | 0x7FFFu, BiasValue{4, false, 32767}},
        {(15u << 22) | (200u << 9) | (1u << 8) | 0x80u, WeightValue{200, true, -128}},
        {(15u << 22) | (1u << 21) | 0x1FFFFFu, ContextSensitiveEvent{0x1FFFFF}},
        // bits 31-26 never matter
        {(0x3Fu << 26) | (15u << 22) | (1u << 21) | 5u, ContextSensitiveEvent{5}},
    };
    std::vector<std::uint64_t> words;
    std::vector<OutputEvent> expected = {Spike{1, 1, 1, 1, 1}};  // batches append
    for (const auto& c : cases) {
        EXPECT_EQ(decodeOutputEvent(c.word), c.event) << std::hex << c.word;
        words.push_back(c.word);
        expected.push_back(c.event);
    }
    std::vector<OutputEvent> batch = {Spike{1, 1, 1, 1, 1}};
    decodeOutputEvents(words.data(), words.size(), batch);
    EXPECT_EQ(batch, expected);
}

TEST(Tarn2Codec, ContextSensitiveEventsTakeTheirMeaningFromTheRequest) {
    const ContextSensitiveEvent answer{0x1FFAB};
    EXPECT_EQ(decodeContextSensitiveEvent(answer, ReadRegisterValue{12, 1, 14}),
              OutputEvent(RegisterValue{12, 1, 14, 0xAB}));
    EXPECT_EQ(decodeContextSensitiveEvent(answer, WriteRegisterValue{3, 2, 1, 7}),
              OutputEvent(RegisterValue{3, 2, 1, 0xAB}));
    EXPECT_EQ(decodeContextSensitiveEvent(answer, ReadMemoryValue{1, 2, 3, 1, 0x155}),
              OutputEvent(MemoryValue{1, 2, 3, 0x155, 0x1AB}));
    EXPECT_EQ(decodeContextSensitiveEventAsReadoutEvent(ContextSensitiveEvent{0xFFFFFFFF}),
              OutputEvent(ReadoutValue{0x1FFFFF}));
    const char* wrong =
        "Wrong request type: it was not possible to match ContextSensitiveEvent type to the current request";
    for (const InputEvent& request : {InputEvent(WriteMemoryValue{}), InputEvent(RouterEvent{}),
                                      InputEvent(ReadNeuronValue{}), InputEvent(KillSensorPixel{})})
        EXPECT_THROW_TEXT(decodeContextSensitiveEvent(answer, request), std::runtime_error, wrong);
}

TEST(Tarn2Codec, RequestMatchingQueuesWritesTwiceWhileMatching) {
    const InputEvent readRegister = ReadRegisterValue{0, 0, 1};
    const InputEvent switchOn = WriteRegisterValue{12, 0, 14, 0x40};
    const InputEvent readMemory = ReadMemoryValue{0, 0, 1, 0, 5};
    const InputEvent otherWrite = WriteRegisterValue{0, 0, 3, 1};
    const InputEvent switchOff = WriteRegisterValue{12, 3, 14, 0x3F};

    std::deque<InputEvent> queue;
    EXPECT_TRUE(assembleRequestToMatchEventsImpl(queue, false, {readRegister, switchOn, readMemory, otherWrite}));
    // the write that switches matching on is queued once, a later write twice
    EXPECT_EQ(queue, (std::deque<InputEvent>{switchOn, readMemory, otherWrite, otherWrite}));

    // the write that switches matching off is queued once; later requests are not queued
    queue.clear();
    EXPECT_FALSE(assembleRequestToMatchEventsImpl(queue, true, {otherWrite, switchOff, readRegister, otherWrite}));
    EXPECT_EQ(queue, (std::deque<InputEvent>{otherWrite, otherWrite, switchOff}));

    // memory writes and asynchronous events are never queued; an empty batch keeps the flag
    queue.clear();
    EXPECT_TRUE(assembleRequestToMatchEventsImpl(queue, true, {WriteMemoryValue{}, RouterEvent{}, ReadNeuronValue{}}));
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(assembleRequestToMatchEventsImpl(queue, true, {}));
    EXPECT_FALSE(assembleRequestToMatchEventsImpl(queue, false, {}));

    const auto [flag, requests] = assembleRequestToMatchEvents(false, {switchOn, readRegister});
    EXPECT_TRUE(flag);
    EXPECT_EQ(requests, (std::vector<InputEvent>{switchOn, readRegister}));
}

}  // namespace
