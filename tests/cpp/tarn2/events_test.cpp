/*
 * Pins down what other code relies on in the event types: their printed text, their equality and
 * their place in the variants. The text is checked through a table of small functions, each
 * building one event and describing it. Equality is probed with pairs that differ in a single
 * member or have two members swapped. The variant checks fix the number of alternatives, selected
 * positions, the default alternative and the registered names, so adding or moving an alternative
 * has to be matched here. The tests share no state and may run in any order.
 */
#include "tarn2/events.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace tarn2::event;

// The event types have no common base that the table could use, so each case wraps its own event
// in a function that returns the text.
struct DescriptionCase {
    std::function<std::string()> describe;
    std::string expected;
};

TEST(Tarn2Events, DescriptionsPrintFieldsAsNumbersInTheirOwnOrder) {
    // Small integer members must print as numbers and not as characters: KillSensorPixel{66, 65}
    // would otherwise show the letters B and A. Members are given with y before x, while the text
    // puts x first. Spacing is compared as it stands, including "value1048575", "layer12" and the
    // commas without a blank in WriteMemoryValue.
    const DescriptionCase cases[] = {
        {[] { return RouterEvent{2, 1023, 5, 9}.getDescription(); }, "Router event layer 2, feature 1023, x 9, y 5"},
        {[] { return DvsEvent{true, 3, 4, 4294967295u}.getDescription(); },
         "DvsEvent event p 1, x 4, y 3, timestamp 4294967295"},
        {[] { return KillSensorPixel{66, 65}.getDescription(); }, "KillSensorPixel event x 65, y 66"},
        {[] { return ResetSensorPixel{1, 2}.getDescription(); }, "ResetSensorPixel event x 2, y 1"},
        {[] { return WriteNeuronValue{1, 70000, false, -1}.getDescription(); },
         "WriteNeuronValue event layer 1, address 70000, kill 0, neuronState -1"},
        {[] { return ReadNeuronValue{3, 12, 31}.getDescription(); },
         "ReadNeuronValue event layer 3, address 12, monitorTag 31"},
        {[] { return WriteWeightValue{4, 65536, true, -128}.getDescription(); },
         "WriteWeightValue event layer 4, address 65536, kill 1, weight -128"},
        {[] { return ReadWeightValue{5, 6, 255}.getDescription(); },
         "ReadWeightValue event layer 5, address 6, monitorTag 255"},
        {[] { return WriteBiasValue{6, 7, true, -1}.getDescription(); },
         "WriteBiasValue event layer 6, address 7, kill 1, bias -1"},
        {[] { return ReadBiasValue{7, 8, 9}.getDescription(); }, "ReadBiasValue event layer 7, address 8, monitorTag 9"},
        {[] { return WriteRegisterValue{12, 0, 14, 64}.getDescription(); },
         "WriteRegisterValue event layer 12, type 0, index 14, data 64"},
        {[] { return ReadRegisterValue{15, 1, 2}.getDescription(); },
         "ReadRegisterValue event layer 15, type 1, index 2"},
        {[] { return WriteMemoryValue{1, 2, 3, 1, 341, 511}.getDescription(); },
         "WriteMemoryValue event dataSel 1,id 2,layer 3, type 1, address 341, data 511"},
        {[] { return ReadMemoryValue{1, 2, 3, 1, 341}.getDescription(); },
         "ReadMemoryValue event dataSel 1, id 2, layer 3, type 1, address 341"},
        {[] { return Spike{3, 17, 5, 9, 4294967295u}.getDescription(); },
         "Spike event layer 3, feature 17, x 9, y 5, timestamp 4294967295"},
        {[] { return InputInterfaceEvent{1048575, true}.getDescription(); },
         "InputInterfaceEvent event value1048575, msp 1"},
        {[] { return S2PMonitorEvent{5}.getDescription(); }, "S2PMonitorEvent event value 5"},
        {[] { return NeuronValue{4, true, -32768}.getDescription(); },
         "NeuronValue event monitorTag 4, kill 1, neuronState -32768"},
        {[] { return BiasValue{4, false, 32767}.getDescription(); }, "BiasValue event monitorTag 4, kill 0, bias 32767"},
        {[] { return WeightValue{200, true, -5}.getDescription(); }, "WeightValue event monitorTag 200, kill 1, weight -5"},
        {[] { return RegisterValue{12, 0, 14, 3}.getDescription(); },
         "RegisterValue event layer12, type 0, index 14, data 3"},
        {[] { return MemoryValue{1, 2, 3, 341, 511}.getDescription(); },
         "MemoryValue event dataSel 1, id 2, layer 3, address 341, data 511"},
        {[] { return ReadoutValue{2097151}.getDescription(); }, "ReadoutValue event value 2097151"},
        {[] { return ContextSensitiveEvent{7}.getDescription(); }, "ContextSensitiveEvent event value 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.describe(), c.expected);
}

TEST(Tarn2Events, EqualityComparesEveryMember) {
    EXPECT_EQ((DvsEvent{true, 1, 2, 3}), (DvsEvent{true, 1, 2, 3}));
    // The two events differ in the timestamp alone, the last member, so a comparison that stopped
    // early would call them equal.
    EXPECT_FALSE((DvsEvent{true, 1, 2, 3}) == (DvsEvent{true, 1, 2, 4}));
    EXPECT_FALSE((WriteMemoryValue{0, 0, 0, 0, 0, 1}) == (WriteMemoryValue{0, 0, 0, 0, 0, 2}));
    // The same numbers with y and x exchanged must not be equal.
    EXPECT_FALSE((Spike{1, 2, 3, 4, 5}) == (Spike{1, 2, 4, 3, 5}));
}

TEST(Tarn2Events, VariantsHaveTheirAlternativesInWireOrder) {
    EXPECT_EQ(std::variant_size_v<InputEvent>, 14u);
    EXPECT_EQ(std::variant_size_v<OutputEvent>, 11u);
    // Index 13 is the last of the fourteen input alternatives. The position has a meaning of its
    // own, so a new type cannot be inserted in the middle without shifting those behind it.
    EXPECT_EQ(InputEvent(ReadMemoryValue{}).index(), 13u);
    EXPECT_EQ(InputEvent(WriteRegisterValue{}).index(), 10u);
    // DvsEvent is a member of both variants, at position 1 in each.
    EXPECT_EQ(InputEvent(DvsEvent{}).index(), 1u);
    EXPECT_EQ(OutputEvent(DvsEvent{}).index(), 1u);
    EXPECT_EQ(OutputEvent(ContextSensitiveEvent{}).index(), 10u);
    EXPECT_EQ(Measurement(PowerMeasurement{}).index(), 1u);
    // A default-constructed variant holds its first alternative, value-initialised. std::get
    // throws if another type has moved to the front.
    EXPECT_EQ(std::get<RouterEvent>(InputEvent{}), RouterEvent{});
    EXPECT_EQ(std::get<Spike>(OutputEvent{}), Spike{});
    // The registered names include the namespace and are compared as literal text, so a changed
    // registration shows up here.
    EXPECT_EQ(trelk::RegisterImplementation<InputEvent>::registerName(), "tarn2::event::InputEvent");
    EXPECT_EQ(trelk::RegisterImplementation<OutputEvent>::registerName(), "tarn2::event::OutputEvent");
    EXPECT_EQ(trelk::RegisterImplementation<Measurement>::registerName(), "tarn2::event::Measurement");
}

}  // namespace
