/*
 * Pins down how a PelmoConfiguration is validated, measured and compared. A table pairs
 * configuration builders with the exact text validation must write, and one test runs the rows
 * through both the stream overload and pelmo::validateConfiguration, expecting the same verdict
 * and text from both. Builders start from a default or a sized configuration and then change
 * chosen fields, so whatever they leave alone has to pass. The other tests run the reservoir check
 * by itself, read counts back from matrix shapes, and change one member at a time to exercise
 * equality. Because the text is compared whole, the wording and order of messages are fixed here
 * as well.
 */
#include "pelmo/configuration.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace {

using namespace pelmo::configuration;
using pelmotest::set;
using pelmotest::sized;

// One row of the validation table. The configuration is made by a function, so it is built only
// when the test reaches the row, and no row can affect another.
struct ValidationCase {
    const char* name;
    std::function<PelmoConfiguration()> make;
    std::string text;  // everything validation writes; empty means valid
};

// Applies one change to a fresh default configuration, for rows where the matrix sizes don't
// matter.
PelmoConfiguration withDefault(const std::function<void(PelmoConfiguration&)>& change) {
    PelmoConfiguration c;
    change(c);
    return c;
}

// The arguments of sized are input neurons, input expansion neurons, reservoir neurons and output
// neurons, in that order. Many rows put one value on the limit and another just past it, so both
// sides of a range are covered.
const ValidationCase validationCases[] = {
    {"default", [] { return PelmoConfiguration{}; }, ""},
    {"largest", [] { return sized(16, 1000, 1000, 8); }, ""},
    {"weight bit shifts",
     [] {
         return withDefault([](auto& c) {
             c.input.weight_bit_shift = 8;
             c.reservoir.weight_bit_shift = 9;
             c.readout.weight_bit_shift = 255;
         });
     },
     "Input weight bit shift must be in [0,7]. Actual: 8\n"
     "Reservoir weight bit shift must be in [0,7]. Actual: 9\n"
     "Output weight bit shift must be in [0,7]. Actual: 255\n"},
    {"input neurons and expansions",
     [] {
         auto c = sized(16, 4, 4, 1);
         // Both input counts come from the shape of this matrix, so replacing it moves them
         // together: 17 rows exceed the limit of 16, and 5 columns exceed the 4 reservoir neurons,
         // which cap the expansion count.
         c.input.weights = WeightMatrix(17, 5);
         return c;
     },
     "Active input neurons must be in [1,16]. Actual: 17\n"
     "Active input expansion neurons must be in [1,4]. Actual: 5\n"},
    {"16 inputs onto every reservoir neuron", [] { return sized(16, 4, 4, 1); }, ""},
    {"reservoir beyond 1000 neurons, fan-out over the first 1000 rows and columns only",
     [] {
         auto c = sized(1, 1, 1001, 1);
         c.reservoir.neurons.resize(1);  // not compared once the count is out of range
         c.readout.weights = WeightMatrix(1, 1);
         // Row 1000 gets 1001 connections but lies beyond the first 1000 rows, so no fan-out
         // message is expected for it.
         for (int column = 0; column <= 1000; ++column) set(c.reservoir.weights, 1000, column, 1);
         // Columns 937 to 1000 are 64 connections, one too many. Column 1000 isn't counted, which
         // leaves 63, exactly the limit, so row 0 is not reported either.
         for (int column = 937; column <= 1000; ++column) set(c.reservoir.weights, 0, column, 1);
         return c;
     },
     "Active reservoir neurons must be in [1,1000]. Actual: 1001\n"
     "Output weights dimensions must be: [1001][1]\n"},
    {"fan-out of 64 in one row",
     [] {
         auto c = sized(1, 1, 100, 1);
         // Row 2 has 64 connections and fails, row 3 has 63 and passes. The weights of -1 show
         // that a negative weight counts as a connection too.
         for (int column = 0; column < 64; ++column) set(c.reservoir.weights, 2, column, -1);
         for (int column = 0; column < 63; ++column) set(c.reservoir.weights, 3, column, 1);
         return c;
     },
     "Reservoir neuron 2 fanout must be in [0,63]. Actual: 64\n"},
    {"32001 connections",
     [] {
         auto c = sized(1, 1, 1000, 1);
         // Row 0 has 33 connections and the other 999 rows have 32: 33 + 31968 = 32001, one over
         // the total. No row comes near the fan-out limit of 63, so only the total is reported.
         for (int row = 0; row < 1000; ++row)
             for (int column = 0; column < (row == 0 ? 33 : 32); ++column) set(c.reservoir.weights, row, column, 1);
         return c;
     },
     "Reservoir connections count must be in [0,32000]. Actual: 32001\n"},
    {"neuron lists of the wrong length",
     [] {
         auto c = sized(1, 1, 2, 2);
         c.reservoir.neurons.resize(1);
         c.readout.neurons.resize(3);
         return c;
     },
     "Reservoir neurons configured must be 2. Actual: 1\n"
     "Output neurons configured must be 2. Actual: 3\n"},
    {"output neurons out of range",
     [] {
         auto c = sized(1, 1, 1, 9);
         // One neuron against a count of 9 gives no length message: as with the reservoir, the
         // list is not compared once the count is out of range.
         c.readout.neurons.resize(1);
         return c;
     },
     "Active output neurons must be in [1,8]. Actual: 9\n"},
    {"decays",
     [] {
         auto c = sized(1, 1, 2, 1);
         c.reservoir.neurons[1].v_mem_decay = 16;
         c.reservoir.neurons[1].i_syn_decay = 200;
         c.reservoir.neurons[1].i_syn2_decay = 16;  // not checked without the second synapse
         // 15 is the highest decay accepted, so only the synapse decay of 16 on the next line is
         // reported for this neuron.
         c.readout.neurons[0].v_mem_decay = 15;
         c.readout.neurons[0].i_syn_decay = 16;
         return c;
     },
     "Reservoir neuron 1 membrane potential decay must be in [0,15]. Actual: 16\n"
     "Reservoir neuron 1 synapse current decay must be in [0,15]. Actual: 200\n"
     "Output neuron 0 synapse current decay must be in [0,15]. Actual: 16\n"},
    {"second synapse off: its matrices and decays pass",
     [] {
         auto c = sized(1, 1, 1, 1);
         c.input.syn2_weights = WeightMatrix(3, 5);
         c.reservoir.syn2_weights = WeightMatrix(2, 7);
         c.reservoir.neurons[0].i_syn2_decay = 99;
         return c;
     },
     ""},
    {"second synapse on: its matrices and decays are checked",
     [] {
         auto c = sized(1, 1, 1, 1);
         // The same faults as in the row before. Only this switch differs, and it turns a silent
         // pass into three messages.
         c.synapse2_enable = true;
         c.input.syn2_weights = WeightMatrix(3, 5);
         c.reservoir.syn2_weights = WeightMatrix(2, 7);
         c.reservoir.neurons[0].i_syn2_decay = 99;
         return c;
     },
     "Input layer weights 2 dimensions must be: [1][1]\n"
     "Reservoir weights 2 dimensions must be: [1][1]\n"
     "Reservoir neuron 0 synapse current 2 decay must be in [0,15]. Actual: 99\n"},
    {"aliasing off: targets are not checked",
     [] {
         auto c = sized(1, 1, 4, 1);
         // Neuron 0 points at itself and neuron 1 past the last index, 3. Both would be reported
         // if aliasing were on, as the next row shows.
         c.reservoir.neurons[0].alias_target = 0;
         c.reservoir.neurons[1].alias_target = 4;
         return c;
     },
     ""},
    {"alias to itself, outside the reservoir, twice the same target",
     [] {
         auto c = sized(1, 1, 4, 1);
         c.reservoir.aliasing = true;
         c.reservoir.neurons[0].alias_target = 0;
         c.reservoir.neurons[1].alias_target = 4;
         // Neurons 2 and 3 share target 1. The uniqueness message names the shared target, not the
         // neurons pointing at it, and appears once for the pair.
         c.reservoir.neurons[2].alias_target = 1;
         c.reservoir.neurons[3].alias_target = 1;
         return c;
     },
     "Reservoir neuron 0 alias target must not be itself.\n"
     "Reservoir neuron 1 alias target must be in [0,3]. Actual: 4\n"
     "Reservoir neuron 1 must be a unique alias target.\n"},
    {"valid aliases",
     [] {
         auto c = sized(1, 1, 3, 1);
         c.reservoir.aliasing = true;
         // Neurons 0 and 2 alias each other, which is allowed, and neuron 1 keeps no target, which
         // is allowed as well.
         c.reservoir.neurons[0].alias_target = 2;
         c.reservoir.neurons[2].alias_target = 0;
         return c;
     },
     ""},
    {"debug monitors and input selection",
     [] {
         return withDefault([](auto& c) {
             // Indexes 0 and 1 hold the two ends of the range and pass; 4096 is the first value
             // rejected.
             c.debug.monitors = {4095, 0, 4096, 65535};
             c.debug.input_select_enable = true;
             c.debug.input_write_select = 2;
             c.debug.input_read_select = 1;
         });
     },
     "Monitor 2 must be in [0,4095]. Actual: 4096\n"
     "Monitor 3 must be in [0,4095]. Actual: 65535\n"
     "Input write select must be in {0, 1}. Actual: 2\n"},
    {"input selection ignored while disabled",
     [] {
         return withDefault([](auto& c) {
             c.debug.input_write_select = 2;
             c.debug.input_read_select = 7;
         });
     },
     ""},
    // A wrongly shaped reservoir is reported, never thrown out of the check.
    {"non-square reservoir",
     [] {
         auto c = sized(1, 1, 2, 1);
         // The first argument is the fill value, followed by rows and columns. The row count acts
         // as the neuron count, so the message asks for [2][2].
         c.reservoir.weights = WeightMatrix(1, 2, 5);  // 2 x 5, all ones
         return c;
     },
     "Reservoir weights dimensions must be: [2][2]\n"},
    {"matrix storage that does not fill the shape",
     [] {
         auto c = sized(2, 1, 3, 1);
         c.synapse2_enable = true;
         // Only the storage is resized; the dimensions stay as sized made them. Too few and too
         // many values are both faults, for example 3 values for a 2 x 1 matrix that needs 2.
         c.input.weights.values.resize(1);
         c.input.syn2_weights.values.resize(3);
         c.reservoir.weights.values.assign(2, 1);
         c.reservoir.syn2_weights.values.clear();
         c.readout.weights.values.resize(4);
         return c;
     },
     "Input layer weights hold 1 values but their dimensions [2][1] need 2\n"
     "Input layer weights 2 hold 3 values but their dimensions [2][1] need 2\n"
     "Reservoir weights hold 2 values but their dimensions [3][3] need 9\n"
     "Reservoir weights 2 hold 0 values but their dimensions [3][3] need 9\n"
     "Output weights hold 4 values but their dimensions [3][1] need 3\n"},
    {"reservoir offsets other than the row-major strides",
     [] {
         auto c = sized(1, 1, 2, 1);
         c.synapse2_enable = true;
         // In a 2 x 2 row-major matrix the value at row r and column c sits at 2 * r + c, hence
         // strides of [2][1]. A row stride of 100 would place row 1 far outside the four stored
         // values.
         c.reservoir.weights.offsets = {100, 1};
         c.reservoir.syn2_weights.offsets = {1, 2};
         c.input.syn2_weights.offsets = {9, 9};  // read in storage order only: not reported
         return c;
     },
     "Reservoir weights offsets must be: [2][1]. Actual: [100][1]\n"
     "Reservoir weights 2 offsets must be: [2][1]. Actual: [1][2]\n"},
    {"reservoir rows shorter than the reservoir",
     [] {
         auto c = sized(1, 1, 3, 1);
         // Three rows of one column, all ones. Only the shape is reported; no offset or connection
         // message may follow it.
         c.reservoir.weights = WeightMatrix(1, 3, 1);
         return c;
     },
     "Reservoir weights dimensions must be: [3][3]\n"},
    {"faults in every section, in section order",
     [] {
         auto c = sized(1, 1, 1, 1);
         // The faults are set from the last section to the first, so the expected order can only
         // come from validation itself.
         c.debug.monitors[0] = 5000;
         c.readout.neurons[0].v_mem_decay = 20;
         c.reservoir.neurons[0].i_syn_decay = 20;
         c.input.weight_bit_shift = 10;
         return c;
     },
     "Input weight bit shift must be in [0,7]. Actual: 10\n"
     "Reservoir neuron 0 synapse current decay must be in [0,15]. Actual: 20\n"
     "Output neuron 0 membrane potential decay must be in [0,15]. Actual: 20\n"
     "Monitor 0 must be in [0,4095]. Actual: 5000\n"},
};

// Runs the whole table. The trace puts the row's name into a failure message, as the rows share
// the same assertions.
TEST(PelmoValidation, CollectsEveryViolationInOrder) {
    for (const auto& testCase : validationCases) {
        SCOPED_TRACE(testCase.name);
        const auto configuration = testCase.make();
        std::ostringstream out;
        bool verdict = false;
        // The verdict is declared outside because the macro wraps its statement in a block of its
        // own. An exception ends the test here, since there would be no verdict to compare.
        ASSERT_NO_THROW(verdict = validate(configuration, out));
        EXPECT_EQ(out.str(), testCase.text);
        // The verdict has no column of its own in the table: a configuration is valid exactly when
        // nothing was written.
        EXPECT_EQ(verdict, testCase.text.empty());

        const auto [freeVerdict, freeText] = pelmo::validateConfiguration(configuration);
        EXPECT_EQ(freeVerdict, verdict);
        EXPECT_EQ(freeText, testCase.text);
    }
}

TEST(PelmoValidation, ReservoirStorageShorterThanShapeIsReportedNotThrown) {
    // The shape is right but the storage holds 2 of 9 values: nothing may be read past it.
    auto c = sized(1, 1, 3, 1);
    c.reservoir.weights.values.resize(2);
    std::ostringstream out;
    // Starts as true so that the false expected below must come from validate, which is called
    // here on the reservoir section alone.
    bool verdict = true;
    EXPECT_NO_THROW(verdict = validate(c.reservoir, false, out));
    EXPECT_FALSE(verdict);
    EXPECT_EQ(out.str(), "Reservoir weights hold 2 values but their dimensions [3][3] need 9\n");
}

TEST(PelmoConfigurationModel, CountsComeFromMatrixShapes) {
    // Four different sizes, so that a count taken from the wrong matrix or the wrong dimension
    // can't match by accident.
    const auto c = sized(3, 5, 7, 2);
    EXPECT_EQ(getInputNeuronCount(c.input), 3u);
    EXPECT_EQ(getInputExpansionNeuronCount(c.input), 5u);
    EXPECT_EQ(getReservoirNeuronCount(c.reservoir), 7u);
    EXPECT_EQ(getOutputNeuronCount(c.readout), 2u);

    const PelmoConfiguration defaults;
    EXPECT_EQ(getInputNeuronCount(defaults.input), 1u);
    // A default configuration has one neuron per list to match its 1 x 1 matrices, which is what
    // lets the "default" row validate.
    EXPECT_EQ(defaults.reservoir.neurons.size(), 1u);
    EXPECT_EQ(defaults.readout.neurons.size(), 1u);
    EXPECT_EQ(defaults.readout.weights.values, std::vector<std::int8_t>{0});
}

TEST(PelmoConfigurationModel, EqualityComparesEveryMember) {
    // Each entry must move its member away from the default, or the inequality check fails. An
    // alias target of 0 qualifies because the default is empty, and empty is not the same as
    // neuron 0. A member added to the configuration needs an entry here, as nothing else would
    // notice that equality ignores it.
    const std::pair<const char*, std::function<void(PelmoConfiguration&)>> changes[] = {
        {"manual_mode", [](auto& c) { c.manual_mode = true; }},
        {"synapse2_enable", [](auto& c) { c.synapse2_enable = true; }},
        {"time_resolution_wrap", [](auto& c) { c.time_resolution_wrap = 1; }},
        {"done_interrupt_enable", [](auto& c) { c.done_interrupt_enable = true; }},
        {"input.weight_bit_shift", [](auto& c) { c.input.weight_bit_shift = 1; }},
        {"input.weights value", [](auto& c) { c.input.weights.values[0] = 1; }},
        {"input.weights shape",
         [](auto& c) {
             // The single stored value stays as it was, so only a comparison of the dimensions can
             // tell the two matrices apart.
             c.input.weights.dimensions = {2, 1};
         }},
        {"input.syn2_weights", [](auto& c) { c.input.syn2_weights.values[0] = -1; }},
        {"reservoir.weight_bit_shift", [](auto& c) { c.reservoir.weight_bit_shift = 3; }},
        {"reservoir.weights", [](auto& c) { c.reservoir.weights.values[0] = 1; }},
        {"reservoir.syn2_weights", [](auto& c) { c.reservoir.syn2_weights.values[0] = 1; }},
        {"reservoir neuron threshold", [](auto& c) { c.reservoir.neurons[0].threshold = 1; }},
        {"reservoir neuron v_mem_decay", [](auto& c) { c.reservoir.neurons[0].v_mem_decay = 1; }},
        {"reservoir neuron i_syn_decay", [](auto& c) { c.reservoir.neurons[0].i_syn_decay = 1; }},
        {"reservoir neuron i_syn2_decay", [](auto& c) { c.reservoir.neurons[0].i_syn2_decay = 1; }},
        {"reservoir neuron alias_target", [](auto& c) { c.reservoir.neurons[0].alias_target = 0; }},
        {"reservoir neuron count", [](auto& c) { c.reservoir.neurons.emplace_back(); }},
        {"reservoir.aliasing", [](auto& c) { c.reservoir.aliasing = true; }},
        {"readout.weight_bit_shift", [](auto& c) { c.readout.weight_bit_shift = 1; }},
        {"readout.weights", [](auto& c) { c.readout.weights.values[0] = 1; }},
        {"output neuron threshold", [](auto& c) { c.readout.neurons[0].threshold = -1; }},
        {"output neuron v_mem_decay", [](auto& c) { c.readout.neurons[0].v_mem_decay = 1; }},
        {"output neuron i_syn_decay", [](auto& c) { c.readout.neurons[0].i_syn_decay = 1; }},
        {"output neuron interrupt_enable", [](auto& c) { c.readout.neurons[0].interrupt_enable = true; }},
        {"debug.clock_enable", [](auto& c) { c.debug.clock_enable = true; }},
        {"debug.ram_power_enable", [](auto& c) { c.debug.ram_power_enable = true; }},
        {"debug.monitors", [](auto& c) { c.debug.monitors[3] = 1; }},
        {"debug.input_write_select", [](auto& c) { c.debug.input_write_select = 1; }},
        {"debug.input_read_select", [](auto& c) { c.debug.input_read_select = 1; }},
        {"debug.input_select_enable", [](auto& c) { c.debug.input_select_enable = true; }},
    };
    const PelmoConfiguration reference;
    // Two defaults must be equal first; otherwise the inequalities in the loop would prove nothing
    // about the changed member.
    EXPECT_TRUE(reference == PelmoConfiguration{});
    EXPECT_FALSE(reference != PelmoConfiguration{});
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // A new object for each entry keeps earlier changes from hiding a member that is not
        // compared.
        PelmoConfiguration changed;
        change(changed);
        EXPECT_FALSE(changed == reference);
        EXPECT_TRUE(changed != reference);
    }

    // Offsets take no part; both alias targets empty, or equal, compare equal.
    PelmoConfiguration offsets;
    // Validation does check reservoir offsets, so two configurations that compare equal can still
    // get different verdicts.
    offsets.reservoir.weights.offsets = {7, 7};
    EXPECT_EQ(offsets, reference);
    ReservoirNeuron a, b;
    a.alias_target = b.alias_target = 5;
    EXPECT_EQ(a, b);
    b.alias_target = 6;
    EXPECT_NE(a, b);
}

}  // namespace
