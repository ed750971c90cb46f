/*
 * Builds tarn2 configurations, turns them into register, weight, bias and neuron write events, and
 * compares the result with literal expected values. The first test fixes the complete default list
 * and its order; the next ones call the tensor functions directly to show how loop order and
 * address bits follow from the array dimensions. Those functions append to an EventList owned by
 * the caller, so a test clears it between calls and can inspect what was written before an
 * exception. The register tests call single generators with field values picked so that
 * neighbouring bit fields can be told apart.
 */
#include "support/bytes.hpp"
#include "tarn2/codec.hpp"
#include "tarn2/registers.hpp"
#include "tarn2/translation.hpp"
#include "tarn2/validation.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tarn2::configuration;
using namespace tarn2::event;

// Returns the plain struct rather than the InputEvent variant; push_back into an EventList does
// the conversion. The argument order must stay that of the aggregate, because the braces bind by
// position.
WriteRegisterValue reg(std::uint8_t layer, std::uint8_t type, std::uint8_t index, std::uint16_t data) {
    return {layer, type, index, data};
}

TEST(Tarn2Translation, DefaultConfigurationGivesItsRegisterValues) {
    EventList expected;
    for (std::uint8_t l = 0; l < 9; ++l) {
        const std::uint16_t kernel[] = {0, 0, 0, 0, 0, 0, 0x40, 0x50, 0x40};
        const std::uint16_t bias[] = {0, 0, 0, 0x80, 0x41, 0x04};
        // Entry 4 carries the layer number in its upper four bits, so layer 3 expects 0x30. It is
        // the one register value here that differs between the nine layers.
        const std::uint16_t neuron[] = {0, 0, 0, 0, std::uint16_t(l * 16), 0, 0, 0, 0, 0, 0, 0, 0x41, 0x40};
        // The comparison below is element by element, so this order is part of the expectation:
        // types 2, 3 and 0, then the layer's weight, bias and neuron writes, before the next layer
        // starts.
        for (std::uint8_t i = 0; i < 9; ++i) expected.push_back(reg(l, 2, i, kernel[i]));
        for (std::uint8_t i = 0; i < 6; ++i) expected.push_back(reg(l, 3, i, bias[i]));
        for (std::uint8_t i = 0; i < 14; ++i) expected.push_back(reg(l, 0, i, neuron[i]));
        expected.push_back(WriteWeightValue{l, 0, false, 0});
        expected.push_back(WriteBiasValue{l, 0, false, 0});
        expected.push_back(WriteNeuronValue{l, 0, false, 0});
    }
    const std::uint16_t readout[] = {0x3C, 0xCF, 0xF3, 0x3C, 0xCF, 0xF3, 0x3C, 0xCF,
                                     0xF3, 0x3C, 0xCF, 0xF3, 0, 0, 0x02, 0x10};
    for (std::uint8_t i = 0; i < 16; ++i) expected.push_back(reg(12, 0, i, readout[i]));
    expected.push_back(reg(13, 0, 0, 0x18));
    expected.push_back(reg(13, 0, 1, 0x58));
    // Index and value are paired because the indexes are not contiguous: 10 is absent, so a loop
    // counter could not supply them.
    const std::pair<std::uint8_t, std::uint16_t> dvs[] = {{0, 0x04}, {1, 0},     {2, 0},     {3, 0xFE}, {4, 0xFE},
                                                         {5, 0},    {6, 0xA9},  {7, 0},     {8, 0xF2}, {9, 0x1F},
                                                         {11, 0xF0}, {12, 0x81}, {13, 0x01}, {14, 0x01}, {15, 0x01}};
    for (const auto& [index, value] : dvs) expected.push_back(reg(15, 0, index, value));

    const auto events = tarnConfigurationToEvent(TarnConfiguration{});
    // Nine layers give 9 + 6 + 14 register writes and 3 memory writes each, 288 in total; 16 + 2 +
    // 15 more make 321. The assertion stops the test early when the count is off.
    ASSERT_EQ(events.size(), 321u);
    EXPECT_EQ(events, expected);

    // the whole list survives the input-interface words
    EXPECT_EQ(decodeInputInterfaceEvents(encodeInputInterfaceEvents(events)), events);
}

TEST(Tarn2Translation, WeightAndNeuronAddressesPackTheirIndexes) {
    util::tensor::Array<std::int8_t, 4> weights(2, 3, 3, 3);
    util::tensor::Array<bool, 4> kill(2, 3, 3, 3);
    // [o][i][j][k] = [1][2][1][2]
    weights.values[((1 * 3 + 2) * 3 + 1) * 3 + 2] = -7;
    kill.values[((1 * 3 + 2) * 3 + 1) * 3 + 2] = true;
    EventList events;
    // The address for o 1, i 2, j 1, k 2 is built from the low bits up: i takes two bits for 3
    // inputs, o one bit for 2 outputs, and the kernel position k * 3 + j = 7 sits above them. 7 <<
    // 3 | 1 << 2 | 2 gives 62.
    weightsArrayToEvents(4, weights, kill, events);
    ASSERT_EQ(events.size(), 54u);
    // loop order o, i, k, j: position ((1 * 3 + 2) * 3 + 2) * 3 + 1
    EXPECT_EQ(events[52], InputEvent(WriteWeightValue{4, 62, true, -7}));
    EXPECT_EQ(std::get<WriteWeightValue>(events[1]).address, 1u << 3);  // kernel position 1, no input or output bits

    util::tensor::Array<std::int16_t, 3> states(4, 5, 3);
    util::tensor::Array<bool, 3> stateKill(4, 5, 3);
    states.values[(2 * 5 + 4) * 3 + 1] = -300;  // [f][x][y] = [2][4][1]
    events.clear();
    // Unlike the kernel position, x and y get bit fields of their own. Two bits hold f, three hold
    // x for a width of 5, and y follows: 1 << 5 | 4 << 2 | 2 gives 50.
    neuronStatesArrayToEvents(6, states, stateKill, events);
    ASSERT_EQ(events.size(), 60u);
    EXPECT_EQ(events[(2 * 3 + 1) * 5 + 4], InputEvent(WriteNeuronValue{6, 50, false, -300}));
    EXPECT_EQ(std::get<WriteNeuronValue>(events[1]).address, 1u << 2);  // x fastest

    // one output feature adds no address bits
    util::tensor::Array<std::int8_t, 4> single(1, 4, 2, 2);
    // Event 4 + 3 is the last kernel position of input 1, since 2 x 2 positions come first for
    // input 0. Position 3 is shifted only by the two input bits.
    util::tensor::Array<bool, 4> singleKill(1, 4, 2, 2);
    events.clear();
    weightsArrayToEvents(0, single, singleKill, events);
    EXPECT_EQ(std::get<WriteWeightValue>(events[4 + 3]).address, 1u | (3u << 2));

    util::tensor::Array<std::int16_t, 1> biases(3);
    util::tensor::Array<bool, 1> biasKill(3);
    biases.values[2] = 1000;
    biasKill.values[2] = true;
    events.clear();
    biasArrayToEvents(8, biases, biasKill, events);
    EXPECT_EQ(events.back(), InputEvent(WriteBiasValue{8, 2, true, 1000}));
}

TEST(Tarn2Translation, MissingKillBitsThrowAfterTheEventsSoFar) {
    util::tensor::Array<std::int16_t, 1> biases(3);
    util::tensor::Array<bool, 1> kill(2);
    EventList events;
    // The third bias has no kill bit, so the call throws there and the two events already appended
    // stay in the caller's list.
    EXPECT_THROW(biasArrayToEvents(0, biases, kill, events), std::out_of_range);
    EXPECT_EQ(events.size(), 2u);

    TarnConfiguration config;
    config.cnn_layers[3].weights.values.clear();
    EXPECT_THROW(tarnConfigurationToEvent(config), std::out_of_range);
}

// Shapes beyond the storage whose strides never leave it stop at the stored values, as
// the other CNN families' translations do, instead of giving a write per position.
TEST(Tarn2Translation, ShapesBeyondTheStorageStopAtTheStoredValues) {
    util::tensor::Array<std::int8_t, 4> weights(1, 1, 1, 1);
    util::tensor::Array<bool, 4> kill(1, 1, 1, 1);
    // With zero offsets each position maps to element 0, so a bounds check on the index alone
    // would not trip and 1024 * 1024 writes would follow. The number of stored values has to end
    // the loop instead.
    weights.dimensions = kill.dimensions = {1, 1, 1024, 1024};
    weights.offsets = kill.offsets = {0, 0, 0, 0};
    EventList events;
    EXPECT_THROW_TEXT(weightsArrayToEvents(0, weights, kill, events), std::out_of_range,
                      "Tensor array dimensions name more than its 1 values");
    EXPECT_EQ(events.size(), 1u);

    util::tensor::Array<std::int16_t, 1> biases(2);
    util::tensor::Array<bool, 1> biasKill(2);
    biases.dimensions[0] = biasKill.dimensions[0] = 1u << 20;
    biases.offsets[0] = biasKill.offsets[0] = 0;
    events.clear();
    EXPECT_THROW(biasArrayToEvents(0, biases, biasKill, events), std::out_of_range);
    EXPECT_EQ(events.size(), 2u);

    util::tensor::Array<std::int16_t, 3> states(1, 1, 1);
    util::tensor::Array<bool, 3> stateKill(1, 1, 1);
    states.dimensions = stateKill.dimensions = {1, 1024, 1024};
    states.offsets = stateKill.offsets = {0, 0, 0};
    events.clear();
    EXPECT_THROW(neuronStatesArrayToEvents(0, states, stateKill, events), std::out_of_range);
    EXPECT_EQ(events.size(), 1u);

    TarnConfiguration config;
    config.cnn_layers[4].weights = weights;
    config.cnn_layers[4].weights_kill_bit = kill;
    EXPECT_THROW(tarnConfigurationToEvent(config), std::out_of_range);
}

TEST(Tarn2Registers, FieldsAreEncodedAndCutToWidth) {
    CnnLayerConfig layer;
    CnnLayerFactoryConfig factory;
    CnnLayerDebugConfig debug;
    layer.dimensions.stride = {3, 8};
    layer.destinations[0].pooling = 3;
    layer.destinations[1].pooling = 4;
    layer.threshold_low = -1;
    layer.threshold_high = 0x1234;
    // The count is stored less one in ten bits: 1024 becomes 0x3FF, which is why the two top bits
    // read 3 and the low byte 0xFF in the three register pairs checked below.
    layer.dimensions.output_shape.feature_count = 1024;
    EXPECT_EQ(generateLCRegisterKernel0(layer, factory, debug), 0);      // stride 3 codes as 0
    EXPECT_EQ(generateLCRegisterKernel1(layer, factory, debug), 3);      // stride 8
    EXPECT_EQ(generateLCRegisterNeuron0(layer, factory, debug), 2 << 2);  // pooling 3 -> 0, 4 -> 2
    EXPECT_EQ(generateLCRegisterNeuron9(layer, factory, debug), 0xFF);
    EXPECT_EQ(generateLCRegisterNeuron10(layer, factory, debug), 0xFF);
    EXPECT_EQ(generateLCRegisterNeuron7(layer, factory, debug), 0x34);
    EXPECT_EQ(generateLCRegisterNeuron8(layer, factory, debug), 0x12);
    EXPECT_EQ(generateLCRegisterKernel4(layer, factory, debug) >> 6, 3);
    EXPECT_EQ(generateLCRegisterKernel5(layer, factory, debug), 0xFF);
    EXPECT_EQ(generateLCRegisterBias2(layer, factory, debug), 0xFF);
    EXPECT_EQ(generateLCRegisterBias3(layer, factory, debug) & 3, 3);
    EXPECT_EQ(generateLCRegisterNeuron5(layer, factory, debug) >> 6, 3);
    EXPECT_EQ(generateLCRegisterNeuron6(layer, factory, debug), 0xFF);

    layer.destinations[0] = CnnLayerDestination{0x1B, true, 0x3FF, 8};  // layer cut to 4 bits
    // The shift 0x2C5 is split over two registers: its low six bits, 5, go above the first
    // destination's top two bits in Neuron2, and the remaining 0x0B lands in Neuron3. Neuron0
    // joins the cut layer 0xB with the pooling code 3 for 8, giving 0xB3.
    layer.destinations[1] = CnnLayerDestination{7, false, 0x2C5, 1};
    layer.monitor_enable = true;
    EXPECT_EQ(generateLCRegisterNeuron0(layer, factory, debug), 0xB3);
    EXPECT_EQ(generateLCRegisterNeuron1(layer, factory, debug), 0xFF);
    EXPECT_EQ(generateLCRegisterNeuron2(layer, factory, debug), 0x03 | (0x05 << 2));
    EXPECT_EQ(generateLCRegisterNeuron3(layer, factory, debug), 0x0B | 0x10 | 0x40);
    EXPECT_EQ(generateLCRegisterNeuron4(layer, factory, debug, 7), 0x77);

    EXPECT_EQ(translateDVSPooling(4), 2);
    EXPECT_EQ(translateDVSPooling(8), 0);
    EXPECT_EQ(translateOutNumChannels(3), 2);
    EXPECT_EQ(interpretImageMode(true, true, true), 0);
    EXPECT_EQ(interpretImageMode(true, true, false), 2);
    EXPECT_EQ(interpretImageMode(false, false, false), 7);
}

TEST(Tarn2Registers, ReadoutTimingStreamAndDvsPoolingFlags) {
    FactoryConfig factory;
    for (auto& n : factory.neurons) n = NeuronConfig{0, 0};
    // Neurons are packed six bits apiece without regard to byte borders. Here 2 << 3 | 5 = 0x15
    // starts at bit 6, so 0x40 falls in the first byte and 0x05 in the second; neuron 15 fills the
    // top six bits of byte 11.
    factory.neurons[1] = NeuronConfig{5, 2};
    factory.neurons[15] = NeuronConfig{7, 7};
    EXPECT_EQ(generateRORegisterReadout0(factory), 0x40);
    EXPECT_EQ(generateRORegisterReadout1(factory), 0x05);
    EXPECT_EQ(generateRORegisterReadout10(factory), 0x00);
    EXPECT_EQ(generateRORegisterReadout11(factory), 0xFC);

    ReadoutConfig readout;
    readout.p2s_input_selection = 2;
    readout.threshold = 0xABCD;
    EXPECT_EQ(generateRORegisterRoConf(readout, ReadoutDebugConfig{true}), 0x80 | 0x20 | 0x02);
    EXPECT_EQ(generateRORegisterThreshold0(readout), 0xCD);
    EXPECT_EQ(generateRORegisterThreshold1(readout), 0xAB);

    DvsLayerConfig dvs;
    dvs.pooling = {2, 4};
    dvs.origin = {5, 127};
    dvs.mirror = {true, false};
    dvs.destinations[0] = DvsLayerDestination{3, true};
    dvs.destinations[1].layer = 8;
    // The origin occupies bits 1 to 7 and leaves bit 0 for a flag: 5 << 1 | 1 is 0x0B, and 127 <<
    // 1 with the flag clear is 0xFE.
    EXPECT_EQ(generateDvsRegisterSampConf0(dvs), 0x0B);
    EXPECT_EQ(generateDvsRegisterSampConf1(dvs), 0xFE);
    EXPECT_EQ(generateDvsRegisterSampConf2(dvs), 0xFF);
    EXPECT_EQ(generateDvsRegisterDvsConf0(dvs), 0x14);
    // Both destination layers share this byte, 8 in the upper half and 3 in the lower, although
    // only the first destination was enabled here.
    EXPECT_EQ(generateDvsRegisterDvsConf1(dvs), 0x83);
    EXPECT_EQ(generateDvsRegisterSnsConf1(dvs, DvsCoreFactoryConfig{}), 0x1F | 0x40);
}

}  // namespace
