#include "support/bytes.hpp"
#include "tarn2/configuration.hpp"
#include "tarn2/serialization.hpp"
#include "tarn2/translation.hpp"
#include "support/tensor_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace tarn2::configuration;
using namespace tarn2::event;
using trelk::Buffer;

TEST(Tarn2Configuration, DefaultsFollowTheirTypes) {
    const CnnLayerConfig layer;
    EXPECT_EQ(layer.weights.dimensions, (std::array<std::uint64_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ(layer.weights.values, std::vector<std::int8_t>{0});
    EXPECT_EQ(layer.weights_kill_bit.values, std::vector<bool>{false});
    EXPECT_EQ(layer.biases.dimensions, (std::array<std::uint64_t, 1>{1}));
    EXPECT_EQ(layer.neurons_initial_value.dimensions, (std::array<std::uint64_t, 3>{1, 1, 1}));
    EXPECT_EQ(layer.neurons_value_kill_bit.offsets, (std::array<std::uint64_t, 3>{1, 1, 1}));
    EXPECT_EQ(layer.dimensions.getWeightsArrayDimensions(), (std::array<std::size_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ(layer.destinations[1].pooling, 1);

    const FactoryConfig factory;
    for (const auto& l : factory.cnn_layers) {
        EXPECT_EQ(std::make_tuple(l.kernel.clock_pulse, l.kernel.clock_setup, l.kernel.macro_read), std::make_tuple(32, 16, 1));
        EXPECT_EQ(std::make_tuple(l.leak.clock_pulse, l.leak.clock_setup, l.leak.macro_read), std::make_tuple(16, 32, 1));
        EXPECT_EQ(std::make_tuple(l.neuron.clock_pulse, l.neuron.clock_setup, l.neuron.macro_read), std::make_tuple(16, 0, 1));
    }
    const TimingControlSRAM sram;
    EXPECT_EQ(std::make_tuple(sram.clock_pulse, sram.clock_setup, sram.macro_read), std::make_tuple(0, 0, 0));

    const DvsLayerConfig dvs;
    EXPECT_EQ(dvs.origin, (util::Vec2<std::uint8_t>{0, 0}));
    EXPECT_EQ(dvs.cut, (util::Vec2<std::uint8_t>{127, 127}));
    EXPECT_EQ(dvs.pooling, (util::Vec2<std::uint8_t>{1, 1}));
    EXPECT_TRUE(dvs.on_channel && dvs.off_channel && !dvs.merge && dvs.pass_sensor_events);
    EXPECT_TRUE(DvsDebugConfig{}.sensorEnableStartup1);
}

TEST(Tarn2Configuration, ArrayDimensionsFollowTheShapes) {
    CnnLayerDimensions d;
    d.kernel_size = 3;
    d.input_shape = {2, {10, 12}};
    d.output_shape = {16, {32, 30}};
    EXPECT_EQ(d.getWeightsArrayDimensions(), (std::array<std::size_t, 4>{16, 2, 3, 3}));
    EXPECT_EQ(d.getBiasesArrayDimensions(), (std::array<std::size_t, 1>{16}));
    EXPECT_EQ(d.getNeuronStatesArrayDimensions(), (std::array<std::size_t, 3>{16, 32, 30}));
}

TEST(Tarn2Configuration, EqualityIgnoresWhatItIsDefinedToIgnore) {
    CnnLayerConfig a, b;
    b.monitor_enable = true;
    b.weights_kill_bit.values[0] = true;
    b.neurons_value_kill_bit.values[0] = true;
    EXPECT_EQ(a, b);
    b.weights.values[0] = 1;
    EXPECT_NE(a, b);

    TarnConfiguration x, y;
    y.readout.threshold = 9;
    y.factory_config.decoder_delay = 7;
    y.debug_config.dvs.test_enable = true;
    EXPECT_EQ(x, y);
    y.dvs_layer.merge = true;
    EXPECT_NE(x, y);
    y = x;
    y.cnn_layers[8].threshold_high = 1;
    EXPECT_NE(x, y);
}

// ---- binary form ----

TarnConfiguration withEmptyTensors() {
    TarnConfiguration config;
    for (auto& layer : config.cnn_layers) {
        layer.weights.values.clear();
        layer.weights_kill_bit.values.clear();
        layer.biases.values.clear();
        layer.biases_kill_bit.values.clear();
        layer.neurons_initial_value.values.clear();
        layer.neurons_value_kill_bit.values.clear();
    }
    return config;
}

TEST(Tarn2Serialization, RecordsTravelInMemberTableOrder) {
    CnnLayerDestination destination{3, true, 0x1234, 2};
    EXPECT_EQ(testutil::hex(trelk::serializeToBuffer(destination)), "03 01 34 12 02");
    DvsLayerDestination dvsDestination;
    dvsDestination.layer = 5;
    dvsDestination.enable = true;
    EXPECT_EQ(testutil::hex(trelk::serializeToBuffer(dvsDestination)), "05 01");

    DvsLayerConfig dvs;
    dvs.monitor_sensor_enable = true;
    dvs.destinations[1].layer = 8;
    dvs.origin = {1, 2};
    EXPECT_EQ(testutil::hex(trelk::serializeToBuffer(dvs)),
              "01 00 00 00 08 00 00 00 01 01 01 02 01 01 7F 7F 00 00 01");
    EXPECT_EQ(trelk::serializeToBuffer(ReadoutConfig{}).size(), 7u);
    EXPECT_EQ(trelk::serializeToBuffer(FactoryConfig{}).size(), 159u);
    EXPECT_EQ(trelk::serializeToBuffer(DebugConfig{}).size(), 70u);
    EXPECT_EQ(trelk::serializeToBuffer(withEmptyTensors().cnn_layers[0]).size(), 334u);
}

TEST(Tarn2Serialization, WholeConfigurationSizeAndRoundTrip) {
    auto config = withEmptyTensors();
    EXPECT_EQ(trelk::serializeToBuffer(config).size(), 3261u);
    config.cnn_layers[0].weights.values.assign(54, 1);
    EXPECT_EQ(trelk::serializeToBuffer(config).size(), 3261u + 54u);

    TarnConfiguration full;
    full.cnn_layers[2].dimensions.output_shape = {2, {3, 4}};
    full.cnn_layers[2].neurons_initial_value = util::tensor::Array<std::int16_t, 3>(2, 3, 4);
    full.cnn_layers[2].neurons_initial_value.values[5] = -7;
    full.factory_config.neurons[15].reset_delay = 3;
    full.debug_config.cnn_layers_config[8].leak_bist_read_timing = 2;
    const Buffer bytes = trelk::serializeToBuffer(full);
    const auto back = trelk::deserializeBuffer<TarnConfiguration>(bytes);
    EXPECT_EQ(trelk::serializeToBuffer(back), bytes);
    EXPECT_EQ(back, full);
}

TEST(Tarn2Serialization, EventVectorsCarryAlternativeIndexes) {
    EXPECT_EQ(testutil::hex(trelk::serializeToBuffer(std::vector<InputEvent>{})), "00 00 00 00 00 00 00 00");
    EXPECT_EQ(testutil::hex(trelk::serializeToBuffer(std::vector<InputEvent>{KillSensorPixel{1, 2}})),
              "01 00 00 00 00 00 00 00 02 00 00 00 01 02");
    const double four = 2.5;
    Buffer expected = testutil::bytes("04");
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&four);
    expected.insert(expected.end(), raw, raw + 8);
    EXPECT_EQ(trelk::serializeToBuffer(PowerMeasurement{4, 2.5}), expected);

    const std::vector<OutputEvent> output = {Spike{1, 2, 3, 4, 5}, ContextSensitiveEvent{6}, DvsEvent{true, 1, 2, 3}};
    EXPECT_EQ(trelk::deserializeBuffer<std::vector<OutputEvent>>(trelk::serializeToBuffer(output)), output);

    EXPECT_THROW_TEXT(trelk::deserializeBuffer<std::vector<OutputEvent>>(testutil::bytes("01 00 00 00 00 00 00 00 0B 00 00 00 00 00 00 00")),
                      cereal::Exception, "Invalid 'index' selector when deserializing std::variant");
    EXPECT_THROW(trelk::deserializeBuffer<std::vector<InputEvent>>(testutil::bytes("05 00 00 00 00 00 00 00 02 00 00 00 01")),
                 cereal::Exception);
}

// ---- JSON state ----

TEST(Tarn2Json, DocumentsFollowTheMemberTables) {
    DvsLayerDestination destination;
    destination.layer = 3;
    destination.enable = true;
    EXPECT_EQ(trelk::saveStateToJSON(destination),
              "{\n    \"value0\": {\n        \"layer\": 3,\n        \"enable\": true\n    }\n}");
    EXPECT_EQ(trelk::saveStateToJSON(NeuronConfig{3, 5}),
              "{\n    \"value0\": {\n        \"clock_delay\": 3,\n        \"reset_delay\": 5\n    }\n}");
    EXPECT_EQ(trelk::saveStateToJSON(ResetSensorPixel{3, 5}),
              "{\n    \"value0\": {\n        \"y\": 3,\n        \"x\": 5\n    }\n}");
    EXPECT_EQ(trelk::saveStateToJSON(ResetSensorPixel{3, 5}), trelk::saveStateToJSON(KillSensorPixel{3, 5}));

    const auto spike = trelk::saveStateToJSON(Spike{1, 2, 3, 4, 4294967295u});
    EXPECT_NE(spike.find("\"timestamp\": 4294967295"), std::string::npos);
    EXPECT_NE(trelk::saveStateToJSON(WeightValue{1, false, -128}).find("\"weight\": -128"), std::string::npos);
    EXPECT_NE(trelk::saveStateToJSON(CurrentMeasurement{1, 2.0}).find("\"value\": 2.0"), std::string::npos);
    EXPECT_NE(trelk::saveStateToJSON(CurrentMeasurement{1, std::numeric_limits<double>::quiet_NaN()}).find("\"value\": NaN"),
              std::string::npos);

    CnnLayerConfig layer;
    layer.threshold_low = -32768;
    const auto text = trelk::saveStateToJSON(layer);
    EXPECT_NE(text.find("\"threshold_low\": -32768"), std::string::npos);
    const char* keys[] = {"\"destinations\"", "\"return_to_zero\"", "\"leak_enable\"", "\"threshold_high\"",
                          "\"threshold_low\"", "\"monitor_enable\"", "\"dimensions\"", "\"weights\"",
                          "\"weights_kill_bit\"", "\"biases\"", "\"biases_kill_bit\"", "\"neurons_initial_value\"",
                          "\"neurons_value_kill_bit\""};
    std::size_t at = 0;
    for (const char* key : keys) {
        const auto found = text.find(key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
}

TEST(Tarn2Json, ReadingFindsKeysInAnyOrderAndReportsFaults) {
    ReadoutConfig readout;
    EXPECT_THROW_TEXT(trelk::loadStateFromJSON(readout, R"({"x": {"p2s_input_selection": 2, "bypass_enable": true,
        "input_address_interpretation": 3, "low_pass_filter_32_not_16": false, "low_pass_filter_disable": true,
        "threshold": 70000}})"),
                      cereal::Exception, "Value 70000 of member threshold is outside the range 0 to 65535");
    trelk::loadStateFromJSON(readout, R"({"x": {"p2s_input_selection": 2, "bypass_enable": true, "extra": 1,
        "input_address_interpretation": 3, "low_pass_filter_32_not_16": false, "low_pass_filter_disable": true,
        "threshold": 4464}})");
    EXPECT_EQ(readout.threshold, 4464);
    EXPECT_EQ(readout.p2s_input_selection, 2);
    EXPECT_FALSE(readout.low_pass_filter_32_not_16);

    ReadoutConfig untouched;
    EXPECT_THROW_TEXT(trelk::loadStateFromJSON(untouched, R"({"value0": {"bypass_enable": true}})"), cereal::Exception,
                      "JSON Parsing failed - provided NVP (threshold) not found");
    EXPECT_FALSE(untouched.bypass_enable);

    FactoryConfig factory;
    auto text = trelk::saveStateToJSON(FactoryConfig{});
    text.replace(text.find("\"macro_read\""), 12, "\"macro_reed\"");
    EXPECT_THROW_TEXT(trelk::loadStateFromJSON(factory, text), cereal::Exception,
                      "JSON Parsing failed - provided NVP (macro_read) not found");

    DvsLayerConfig dvs;
    EXPECT_THROW_TEXT(trelk::loadStateFromJSON(dvs, R"({"value0": {"monitor_sensor_enable": true, "monitor_enable": false,
        "destinations": {}}})"),
                      cereal::Exception, "JSONInputArchive internal error: null or empty iterator to object or array!");

    // fewer array entries than the array holds: refused, nothing read past them
    auto shortArray = trelk::saveStateToJSON(DvsLayerConfig{});
    const auto from = shortArray.find("\"destinations\"");
    shortArray.replace(from, shortArray.find("\"mirror_diagonal\"") - from,
                       "\"destinations\": [{\"layer\": 4, \"enable\": true}], ");
    EXPECT_THROW_TEXT(trelk::loadStateFromJSON(dvs, shortArray), cereal::Exception,
                      "JSONInputArchive internal error: null or empty iterator to object or array!");
    EXPECT_THROW_TEXT(trelk::loadStateFromJSON(dvs, R"({"value0": {"monitor_sensor_enable": true, "monitor_enable": false,
        "destinations": [{"layer": 4, "enable": 1}, {"layer": 4, "enable": true}]}})"),
                      cereal::RapidJSONException, "rapidjson internal assertion failure: IsBool()");
}

TEST(Tarn2Json, WholeConfigurationRoundTrips) {
    TarnConfiguration config;
    config.cnn_layers[4].weights = util::tensor::Array<std::int8_t, 4>(2, 1, 1, 1);
    config.cnn_layers[4].weights.values = {-3, 4};
    config.dvs_layer.destinations[1] = DvsLayerDestination{7, true};
    config.factory_config.dvs.current_out4 = 9;
    config.debug_config.readout.readout_scan_en = true;
    const auto text = trelk::saveStateToJSON(config);
    TarnConfiguration back;
    trelk::loadStateFromJSON(back, text);
    EXPECT_EQ(back, config);
    EXPECT_EQ(trelk::saveStateToJSON(back), text);
}

TEST(Tarn2Configuration, LayerTensorsSetWholeKeepTheirRules) {
    testutil::layerTensorsSetWholeKeepTheirRules<TarnConfiguration>(
        [](const TarnConfiguration& c) { return tarnConfigurationToEvent(c); });
}

}  // namespace
