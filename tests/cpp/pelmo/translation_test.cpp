/*
 * Checks the list of register and memory writes that pelmoConfigurationToEvent produces from a
 * configuration. The tests build small configurations with sized and set, translate them, and then
 * compare either the whole list or the part picked out by memoryBetween or finalRegister. Order
 * matters as well as content: some registers are written before the memory and again after it, so
 * a register's final value differs from its first. The last tests cover configurations that cannot
 * be translated, and confirm that one accepted by validateConfiguration does translate.
 */
#include "fixtures.hpp"
#include "pelmo/event.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace pelmo::event {
// Readable failure output for event lists.
inline void PrintTo(const InputEvent& event, std::ostream* out) {
    // GoogleTest finds this function through the namespace of the event types, so it has to be
    // declared there and not in the unnamed namespace below.
    std::visit(
        [out](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // The address is converted to int because a std::uint8_t would be printed as a
            // character. The switch back to std::dec is needed because std::hex stays set on the
            // stream.
            if constexpr (std::is_same<E, WriteRegisterValue>::value)
                *out << "reg " << int(e.address) << " <- 0x" << std::hex << e.data << std::dec;
            else if constexpr (std::is_same<E, WriteMemoryValue>::value)
                *out << "mem " << e.address << " <- 0x" << std::hex << e.data << std::dec;
            else
                *out << "other event";
        },
        event);
}
}  // namespace pelmo::event

namespace {

using namespace pelmo::event;
using pelmo::configuration::PelmoConfiguration;
using pelmo::configuration::WeightMatrix;
using pelmotest::set;
using pelmotest::sized;

InputEvent reg(std::uint8_t address, std::uint32_t data) { return WriteRegisterValue{address, data}; }
InputEvent mem(std::uint32_t address, std::uint32_t data) { return WriteMemoryValue{address, data}; }

// The memory writes of a list that fall into [first, last].
std::vector<InputEvent> memoryBetween(const std::vector<InputEvent>& events, std::uint32_t first, std::uint32_t last) {
    // Both bounds are included and the order of the list is kept, so a caller can check the
    // sequence as well as the values.
    std::vector<InputEvent> out;
    for (const auto& e : events)
        if (const auto* m = std::get_if<WriteMemoryValue>(&e); m && m->address >= first && m->address <= last)
            out.push_back(e);
    return out;
}

// The last value written to a register.
std::uint32_t finalRegister(const std::vector<InputEvent>& events, std::uint8_t address) {
    // This start value is returned when the register was never written, and it makes such a case
    // fail against the values expected below.
    std::uint32_t value = 0xDEADBEEF;
    for (const auto& e : events)
        if (const auto* r = std::get_if<WriteRegisterValue>(&e); r && r->address == address) value = r->data;
    return value;
}

TEST(PelmoTranslation, DefaultConfigurationGivesTheTwentyFiveWrites) {
    // Register 1 is set to 0x10000 and registers 4 to 7 to all ones before the first memory write,
    // and they get their configured values after the last one. The decay and threshold regions
    // have two entries each, one for the reservoir neuron and one for the output neuron after it.
    const std::vector<InputEvent> expected = {
        reg(1, 0x10000), reg(4, 0xFFFFFFFF), reg(5, 0xFFFFFFFF), reg(6, 0xFFFFFFFF), reg(7, 0xFFFFFFFF),
        mem(256, 0),     mem(42296, 0),      mem(35272, 0),      mem(35273, 0),      mem(37280, 0),
        mem(37281, 0),   mem(38288, 0),      mem(38289, 0),      mem(139296, 0),     reg(1, 0),
        reg(2, 0),       reg(3, 0),          reg(4, 0x7F),       reg(5, 0x00010001), reg(6, 0),
        reg(7, 0),       reg(8, 0),          reg(24, 0),         reg(22, 0),         reg(23, 0),
    };
    EXPECT_EQ(pelmoConfigurationToEvent(PelmoConfiguration{}), expected);
    // under the name the Python binding gives it too
    EXPECT_EQ(pelmo::pelmoConfigurationToEvent(PelmoConfiguration{}), expected);
}

// Weights and thresholds are widened to 32 bits with their sign, so -128 becomes 0xFFFFFF80 and
// not 0x80. A positive 32767 stays 0x7FFF. The output threshold is at 38289 because one reservoir
// neuron comes before it.
TEST(PelmoTranslation, SignedValuesAreSignExtended) {
    PelmoConfiguration c;
    c.input.weights.values[0] = -1;
    c.reservoir.neurons[0].threshold = -2;
    c.readout.weights.values[0] = -128;
    c.readout.neurons[0].threshold = 32767;
    const auto events = pelmoConfigurationToEvent(c);
    EXPECT_EQ(memoryBetween(events, 256, 256), std::vector<InputEvent>{mem(256, 0xFFFFFFFF)});
    EXPECT_EQ(memoryBetween(events, 38288, 38289),
              (std::vector<InputEvent>{mem(38288, 0xFFFFFFFE), mem(38289, 0x7FFF)}));
    EXPECT_EQ(memoryBetween(events, 139296, 139296), std::vector<InputEvent>{mem(139296, 0xFFFFFF80)});
}

// The connections are stored as one count per neuron, followed by the targets and weights of all
// rows joined together. Here neuron 0 reaches neuron 1 with weight 5, and neuron 1 reaches neuron
// 0 with -3. A nonzero first weight is what makes a connection, so the counts do not change when
// the second synapse is enabled.
TEST(PelmoTranslation, ReservoirConnectionLists) {
    struct Case {
        const char* name;
        bool synapse2;
        std::vector<InputEvent> expected;  // writes from the fan-out counts to the last list
    };
    const Case cases[] = {
        {"first synapse",
         false,
         {mem(42296, 1), mem(42297, 1), mem(43296, 1), mem(43297, 0), mem(75296, 5), mem(75297, 0xFFFFFFFD)}},
        // The second weight is written for every connection, 0 included.
        {"second synapse",
         true,
         {mem(42296, 1), mem(42297, 1), mem(43296, 1), mem(43297, 0), mem(75296, 5), mem(75297, 0xFFFFFFFD),
          mem(107296, 0), mem(107297, 9)}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto c = sized(1, 1, 2, 1);
        c.synapse2_enable = testCase.synapse2;
        set(c.reservoir.weights, 0, 1, 5);
        set(c.reservoir.weights, 1, 0, -3);
        set(c.reservoir.syn2_weights, 1, 0, 9);
        set(c.reservoir.syn2_weights, 1, 1, 4);  // no connection: never written
        // The range ends just before 139296, where the readout weights start.
        EXPECT_EQ(memoryBetween(pelmoConfigurationToEvent(c), 42296, 139295), testCase.expected);
    }
}

TEST(PelmoTranslation, NeuronParametersAreGroupedByRegion) {
    // Two reservoir neurons put the output neuron at index 2 of the shared regions. The second
    // synapse decay has no entry for it.
    auto c = sized(1, 1, 2, 1);
    c.synapse2_enable = true;
    // The parameters all have different values, so a swapped field or region would show up in the
    // comparison.
    for (int r = 0; r < 2; ++r)
        c.reservoir.neurons[r] = {
            static_cast<std::int16_t>(10 + r), std::uint8_t(2 + r), std::uint8_t(4 + r), std::uint8_t(6 + r), {}};
    c.readout.neurons[0] = {-20, 8, 9, false};
    const std::vector<InputEvent> expected = {
        mem(35272, 4),  mem(35273, 5),  mem(35274, 9),           // synapse decay
        mem(36280, 6),  mem(36281, 7),                           // second synapse decay
        mem(37280, 2),  mem(37281, 3),  mem(37282, 8),           // membrane decay
        mem(38288, 10), mem(38289, 11), mem(38290, 0xFFFFFFEC),  // threshold
    };
    EXPECT_EQ(memoryBetween(pelmoConfigurationToEvent(c), 35272, 39295), expected);
}

TEST(PelmoTranslation, AliasFlagsAndTargets) {
    auto c = sized(1, 1, 3, 1);
    c.reservoir.neurons[0].alias_target = 2;
    // A target that is set while aliasing is off produces no writes at all.
    EXPECT_TRUE(memoryBetween(pelmoConfigurationToEvent(c), 39296, 42295).empty());

    c.reservoir.aliasing = true;
    // The flag is 2 for a neuron that has a target and 1 for a neuron that is one. With neuron 0
    // pointing to neuron 2, the flags are 2, 0 and 1. A neuron without a target still gets a 0 in
    // the target region, so the entries stay aligned with the neuron numbers.
    const std::vector<InputEvent> expected = {mem(39296, 2), mem(39297, 0), mem(39298, 1),
                                              mem(40296, 2), mem(40297, 0), mem(40298, 0)};
    EXPECT_EQ(memoryBetween(pelmoConfigurationToEvent(c), 39296, 42295), expected);
}

TEST(PelmoTranslation, EventsWriteRegionsInOrder) {
    auto c = sized(2, 3, 4, 2);
    c.synapse2_enable = true;
    c.reservoir.aliasing = true;
    set(c.reservoir.weights, 0, 1, 1);
    const auto events = pelmoConfigurationToEvent(c);
    // Each event named by its register or memory region; consecutive repeats folded.
    const std::map<std::uint32_t, std::string> regions = {
        {256, "input"},       {16256, "input2"},    {35272, "syn decay"},  {36280, "syn2 decay"},
        {37280, "mem decay"}, {38288, "threshold"}, {39296, "alias flag"}, {40296, "alias target"},
        {42296, "fanout"},    {43296, "target"},    {75296, "weight"},     {107296, "weight2"},
        {139296, "readout"},
    };
    std::vector<std::string> order;
    for (const auto& e : events) {
        // upper_bound finds the first region that starts after the address, and the one before it
        // contains the address. This relies on memory writes starting at 256, the lowest key in
        // the map.
        std::string name;
        if (const auto* r = std::get_if<WriteRegisterValue>(&e))
            name = "r" + std::to_string(r->address);
        else
            name = std::prev(regions.upper_bound(std::get<WriteMemoryValue>(e).address))->second;
        // Folding repeats keeps the expected list independent of the region sizes. A region that
        // was left and entered again would still appear twice.
        if (order.empty() || order.back() != name) order.push_back(name);
    }
    const std::vector<std::string> expected = {
        "r1",           "r4",      "r5",      "r6",        "r7",         "input",     "input2",    "fanout",
        "target",       "weight",  "weight2", "syn decay", "syn2 decay", "mem decay", "threshold", "alias flag",
        "alias target", "readout", "r1",      "r2",        "r3",         "r4",        "r5",        "r6",
        "r7",           "r8",      "r24",     "r22",       "r23",
    };
    EXPECT_EQ(order, expected);
}

TEST(PelmoTranslation, ConfigurationsSetTheirRegisterValues) {
    struct Case {
        const char* name;
        std::function<PelmoConfiguration()> make;
        std::map<std::uint8_t, std::uint32_t> registers;  // final values
    };
    // Register 2 holds each size minus one. For 2 inputs, 3 expansion, 4 reservoir and 2 output
    // neurons it is 0x10030021, which reads from the top as 1, 3, 2 and 1. The largest sizes fill
    // it with 7, 999, 999 and 15.
    const Case cases[] = {
        {"sizes and flags",
         [] {
             auto c = sized(2, 3, 4, 2);
             c.manual_mode = true;
             c.synapse2_enable = true;
             c.reservoir.aliasing = true;
             // The three shifts are different so that their places in register 1 can be told
             // apart: 0x7537 has 7, 5 and 3 from the top, above the flags in the lowest digit.
             c.input.weight_bit_shift = 3;
             c.reservoir.weight_bit_shift = 5;
             c.readout.weight_bit_shift = 7;
             c.time_resolution_wrap = 0xBEEF;
             c.done_interrupt_enable = true;
             c.readout.neurons[1].interrupt_enable = true;
             set(c.reservoir.weights, 0, 1, 1);
             return c;
         },
         {{1, 0x7537},
          {2, 0x10030021},
          {3, 0xBEEF},
          {4, 0x33007F},
          {5, 0x10001},
          {6, 0x10001},
          {7, 0x10001},
          {8, 0x10002}}},
        {"largest", [] { return sized(16, 1000, 1000, 8); }, {{2, 0x73E73E7F}, {5, 0xF00FF}, {6, 0}, {7, 0}}},
        {"2001 input weights start a second bank",
         [] {
             PelmoConfiguration c;
             // 3 * 667 = 2001 weights, one more than a bank holds, so register 5 gains a second
             // bit and its low half becomes 3.
             c.input.weights = WeightMatrix(3, 667);
             return c;
         },
         {{5, 0x10003}}},
        {"32000 connections fill sixteen banks",
         [] {
             auto c = sized(1, 1, 1000, 1);
             c.synapse2_enable = true;
             // 1000 rows of 32 connections fill the target region from 43296 up to the start of
             // the weights at 75296. At 2000 entries per bank that takes sixteen bits.
             for (int row = 0; row < 1000; ++row)
                 for (int column = 0; column < 32; ++column) set(c.reservoir.weights, row, column, 1);
             return c;
         },
         {{6, 0xFFFFFFFF}, {7, 0xFFFF0001}}},
        {"debug",
         [] {
             PelmoConfiguration c;
             // Monitors are packed in pairs with the second in the upper half, and 12 bits of each
             // are kept. The last one, 0x1234, therefore appears as 0x234 in register 23.
             c.debug = {true, true, {0xFFF, 1, 2, 0x1234}, 3, 1, true};
             return c;
         },
         {{24, 0x80030003}, {22, 0x10FFF}, {23, 0x2340002}}},
        {"selections only by their lowest bit",
         [] {
             PelmoConfiguration c;
             // The value 2 has a lowest bit of 0, so neither selection leaves anything in register
             // 24.
             c.debug.input_write_select = 2;
             c.debug.input_read_select = 2;
             return c;
         },
         {{24, 0}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto events = pelmoConfigurationToEvent(testCase.make());
        // Only the listed registers are compared, so a case names just those that its settings
        // affect.
        for (const auto& [address, value] : testCase.registers) {
            SCOPED_TRACE("register " + std::to_string(address));
            EXPECT_EQ(finalRegister(events, address), value);
        }
    }
}

// The translation is reachable without validation: inconsistent configurations fail
// with a clear error instead of reading or writing outside their lists.
TEST(PelmoTranslation, RefusesWhatItCannotTranslate) {
    struct Case {
        const char* name;
        std::function<void(PelmoConfiguration&)> change;
        std::string text;
    };
    // The changes apply to a configuration with 3 reservoir and 2 output neurons. The expected
    // texts contain the actual numbers, so they also show which check stopped the translation.
    const Case cases[] = {
        {"short reservoir neuron list", [](auto& c) { c.reservoir.neurons.resize(2); },
         "Reservoir weights have 3 rows but only 2 reservoir neurons are configured."},
        {"no reservoir neurons", [](auto& c) { c.reservoir.neurons.clear(); },
         "Reservoir weights have 3 rows but only 0 reservoir neurons are configured."},
        {"short output neuron list", [](auto& c) { c.readout.neurons.resize(1); },
         "Output weights have 2 columns but only 1 output neurons are configured."},
        {"alias target equal to the reservoir size",
         [](auto& c) {
             // Targets are numbered from 0, so 2 is the last one inside a reservoir of 3. Aliasing
             // has to be on for the targets to be looked at.
             c.reservoir.aliasing = true;
             c.reservoir.neurons[1].alias_target = 3;
         },
         "Reservoir neuron 1 alias target 3 lies outside the reservoir of 3 neurons."},
        {"alias target far outside",
         [](auto& c) {
             c.reservoir.aliasing = true;
             c.reservoir.neurons[0].alias_target = 65535;
         },
         "Reservoir neuron 0 alias target 65535 lies outside the reservoir of 3 neurons."},
        {"reservoir storage shorter than its shape", [](auto& c) { c.reservoir.weights.values.resize(4, 1); },
         "Reservoir weights hold 4 values but their dimensions [3][3] need 9."},
        {"second synapse matrix smaller than the first",
         [](auto& c) {
             // The second matrix is read at the connections of the first, so a nonzero weight at
             // [2][2] is needed to reach beyond its single value.
             c.synapse2_enable = true;
             c.reservoir.syn2_weights = WeightMatrix(1, 1);
             set(c.reservoir.weights, 2, 2, 1);
         },
         "Reservoir weights 2 element [2][2] lies outside its 1 values."},
        {"offsets that point outside the storage",
         [](auto& c) {
             // An element is found at row * 100 + column. Row 0 still falls on values 0 to 2, and
             // [1][0] is the first to land outside, at 100.
             c.reservoir.weights.offsets = {100, 1};
         },
         "Reservoir weights element [1][0] lies outside its 9 values."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case starts from a new configuration, so one change cannot affect the next.
        auto c = sized(1, 1, 3, 2);
        testCase.change(c);
        EXPECT_THROW_TEXT(pelmoConfigurationToEvent(c), std::out_of_range, testCase.text);
    }
}

TEST(PelmoTranslation, ValidConfigurationsAlwaysTranslate) {
    // Aliases that validation accepts never trip the translation's own checks.
    auto c = sized(4, 8, 8, 3);
    c.reservoir.aliasing = true;
    // The targets form a ring in which neuron 7 points back to 0. Each neuron therefore has a
    // target and is one, without pointing to itself.
    for (int r = 0; r < 8; ++r) c.reservoir.neurons[r].alias_target = static_cast<std::uint16_t>((r + 1) % 8);
    const auto [valid, text] = pelmo::validateConfiguration(c);
    ASSERT_TRUE(valid) << text;
    const auto events = pelmoConfigurationToEvent(c);
    // Both flag bits are set for all eight neurons, 2 + 1 = 3.
    for (std::uint32_t r = 0; r < 8; ++r)
        EXPECT_EQ(memoryBetween(events, 39296 + r, 39296 + r), std::vector<InputEvent>{mem(39296 + r, 3)});
}

}  // namespace
