#include "tarn/translation.hpp"
#include "tarn/validation.hpp"

#include "support/tarn_family_fixture.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

using namespace tarn::configuration;
using namespace tarn::event;

const std::vector<std::uint8_t> layerCoreRegisters = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  16, 17, 18, 19, 20, 21,
                                                      32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46};

TEST(TarnTranslation, DefaultConfigurationInBlockOrder) {
    const auto events = tarnConfigurationToEvent(TarnConfiguration{});
    ASSERT_EQ(events.size(), 310u + 27u);

    std::size_t registers = 0, memory = 0, at = 0;
    for (std::uint8_t layer = 0; layer < 9; ++layer) {
        for (auto index : layerCoreRegisters) {
            const auto* write = std::get_if<WriteRegisterValue>(&events[at++]);
            ASSERT_NE(write, nullptr) << "layer " << int(layer) << " register " << int(index);
            EXPECT_EQ(write->layer, layer);
            EXPECT_EQ(write->index, index);
            ++registers;
        }
        EXPECT_EQ(events[at++], InputEvent(WriteWeightValue{layer, 0, false, 0}));
        EXPECT_EQ(events[at++], InputEvent(WriteBiasValue{layer, 0, false, 0}));
        EXPECT_EQ(events[at++], InputEvent(WriteNeuronValue{layer, 0, false, 0}));
        memory += 3;
    }
    for (auto [block, count] : {std::pair<std::uint8_t, std::uint8_t>{12, 16}, {13, 3}, {14, 12}}) {
        for (std::uint8_t index = 0; index < count; ++index) {
            const auto* write = std::get_if<WriteRegisterValue>(&events[at++]);
            ASSERT_NE(write, nullptr);
            EXPECT_EQ(write->layer, block);
            EXPECT_EQ(write->index, index);
            ++registers;
        }
    }
    EXPECT_EQ(registers, 310u);
    EXPECT_EQ(memory, 27u);
    // register 36 of layer L carries L in bits 4-7
    EXPECT_EQ(std::get<WriteRegisterValue>(events[20]).data, 0x00);
    EXPECT_EQ(std::get<WriteRegisterValue>(events[34 + 20]).data, 0x10);
}

struct AddressCase {
    const char* what;
    std::array<std::uint64_t, 4> shape;
    std::array<std::uint64_t, 4> position;
    std::uint32_t address;
};

TEST(TarnTranslation, WeightAddressesPackInputOutputAndKernelPosition) {
    const std::vector<AddressCase> cases = {
        {"2 x 3 x 3 x 3", {2, 3, 3, 3}, {1, 2, 0, 1}, 30},
        {"single weight", {1, 1, 1, 1}, {0, 0, 0, 0}, 0},
        {"one input feature: output in the low bits", {4, 1, 2, 2}, {3, 0, 0, 0}, 3},
        {"16 x 2 x 3 x 3: kernel from bit 5", {16, 2, 3, 3}, {0, 0, 1, 0}, 32},
        {"16 x 2 x 3 x 3: all parts", {16, 2, 3, 3}, {15, 1, 2, 2}, 1 + (15 << 1) + ((2 + 2 * 3) << 5)},
    };
    for (const auto& c : cases) {
        util::tensor::Array<std::int8_t, 4> weights(c.shape);
        util::tensor::Array<bool, 4> kill(c.shape);
        const auto flat = c.position[0] * weights.offsets[0] + c.position[1] * weights.offsets[1] +
                          c.position[2] * weights.offsets[2] + c.position[3] * weights.offsets[3];
        weights.values[flat] = -7;
        kill.values[flat] = true;
        std::vector<InputEvent> events;
        Translation::weightsArrayToEvents(4, weights, kill, events);
        ASSERT_EQ(events.size(), weights.values.size()) << c.what;
        EXPECT_EQ(events[flat], InputEvent(WriteWeightValue{4, c.address, true, -7})) << c.what;
    }
}

TEST(TarnTranslation, NeuronAndBiasAddresses) {
    util::tensor::Array<std::int16_t, 3> states(4, 8, 6);
    util::tensor::Array<bool, 3> kill(4, 8, 6);
    const auto flat = 3 * states.offsets[0] + 2 * states.offsets[1] + 5 * states.offsets[2];
    states.values[flat] = -300;
    std::vector<InputEvent> events;
    Translation::neuronStatesArrayToEvents(2, states, kill, events);
    ASSERT_EQ(events.size(), 4u * 8u * 6u);
    EXPECT_EQ(events[flat], InputEvent(WriteNeuronValue{2, 87, false, -300}));

    util::tensor::Array<std::int16_t, 1> biases(3);
    util::tensor::Array<bool, 1> biasKill(3);
    biases.values = {5, -3, 7};
    biasKill.values[1] = true;
    events.clear();
    Translation::biasArrayToEvents(8, biases, biasKill, events);
    EXPECT_EQ(events, (std::vector<InputEvent>{WriteBiasValue{8, 0, false, 5}, WriteBiasValue{8, 1, true, -3},
                                               WriteBiasValue{8, 2, false, 7}}));
}

TEST(TarnTranslation, EmptyArraysAndAppendingTwice) {
    TarnConfiguration config;
    tarntest::shapeLayer(config.cnn_layers[0], 0, 0, 0, 1, 1);
    std::vector<InputEvent> events;
    Translation::cnnLayerConfigToEvent(config.cnn_layers[0], {}, {}, 0, events);
    EXPECT_EQ(events.size(), 31u);

    events.clear();
    const TarnConfiguration defaults;
    tarnConfigurationToEvent(defaults, events);
    tarnConfigurationToEvent(defaults, events);
    ASSERT_EQ(events.size(), 2 * 337u);
    EXPECT_TRUE(std::equal(events.begin(), events.begin() + 337, events.begin() + 337));
}

TEST(TarnTranslation, ShortStorageStopsWithOutOfRange) {
    TarnConfiguration config;
    config.cnn_layers[1].weights_kill_bit.values.clear();  // kill array smaller than its value array
    std::vector<InputEvent> events;
    EXPECT_THROW(tarnConfigurationToEvent(config, events), std::out_of_range);
    EXPECT_EQ(events.size(), 34u + 31u);  // layer 0 and layer 1's registers stay

    TarnConfiguration truncated;
    truncated.cnn_layers[2].neurons_initial_value.dimensions = {2, 2, 2};
    EXPECT_THROW(tarnConfigurationToEvent(truncated), std::out_of_range);

    // Shapes far beyond the storage, with strides that never leave it, still stop at the
    // stored values instead of running on.
    util::tensor::Array<std::int8_t, 4> weights(1, 1, 1, 1);
    util::tensor::Array<bool, 4> kill(1, 1, 1, 1);
    weights.dimensions = kill.dimensions = {1ull << 40, 1ull << 40, 1ull << 40, 1ull << 40};
    weights.offsets = kill.offsets = {0, 0, 0, 0};
    events.clear();
    EXPECT_THROW(Translation::weightsArrayToEvents(0, weights, kill, events), std::out_of_range);
    EXPECT_EQ(events.size(), 1u);
    util::tensor::Array<std::int16_t, 1> biases(2);
    util::tensor::Array<bool, 1> biasKill(2);
    biases.dimensions[0] = biasKill.dimensions[0] = ~0ull;
    events.clear();
    EXPECT_THROW(Translation::biasArrayToEvents(0, biases, biasKill, events), std::out_of_range);
    EXPECT_EQ(events.size(), 2u);
}

// A configuration that passes validation never needs more bits than the word fields hold:
// every memory write survives encoding and decoding.
TEST(TarnTranslation, ValidConfigurationsFitTheWordFields) {
    TarnConfiguration config;
    tarntest::shapeLayer(config.cnn_layers[5], 64, 64, 4, 19, 16);
    tarntest::shapeLayer(config.cnn_layers[0], 64, 64, 2, 33, 32);
    tarntest::shapeLayer(config.cnn_layers[8], 1024, 1, 4, 19, 16);
    for (auto& v : config.cnn_layers[5].weights.values) v = -1;
    for (auto& v : config.cnn_layers[0].neurons_initial_value.values) v = -1;
    std::ostringstream text;
    ASSERT_TRUE(validate(config, text)) << text.str();

    const auto events = tarnConfigurationToEvent(config);
    std::size_t checked = 0;
    for (const auto& event : events) {
        if (std::holds_alternative<WriteRegisterValue>(event)) continue;
        ASSERT_EQ(decodeInputEvent(encodeInputInterfaceEvent(event), false), event) << "event " << checked;
        ++checked;
    }
    EXPECT_GT(checked, 100000u);
}

}  // namespace
