#include "tarn/configuration.hpp"
#include "tarn/event.hpp"

#include "support/bytes.hpp"
#include "trelk/archive/json.hpp"
#include "tarn/serialization.hpp"
#include "tarn/translation.hpp"
#include "support/tensor_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace tarn::configuration;
using namespace tarn::event;
using testutil::bytes;
using testutil::hex;

std::string repeat(const std::string& hexText, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += (out.empty() ? "" : " ") + hexText;
    return out;
}

TEST(TarnSerialization, DefaultRecordsInBinaryForm) {
    const std::vector<std::pair<trelk::Buffer, std::string>> cases = {
        {trelk::serializeToBuffer(DVSLayerConfig{}),
         "00 00 00 00 00 01 01 00 01 00 00 40 00 00 00 00 00 01 01 7F 7F 00 00 00 00"},
        {trelk::serializeToBuffer(IOShape{}), "01 00 01 01"},
        {trelk::serializeToBuffer(CNNLayerDimensions{}), "00 00 01 01 01 01 00 01 01 01 00 01 01"},
        {trelk::serializeToBuffer(CNNLayerConfig{}.destinations), "00 00 00 00 01 00 00 00 00 01"},
        {trelk::serializeToBuffer(ReadoutConfig{}), "00 00 00 01 00"},
        {trelk::serializeToBuffer(FactorySettings{}),
         "00 " + repeat("00 00 00 10 10 01 10 10 01 10 10 01", 9) + " " + repeat("04 07", 16) + " 04 01"},
        {trelk::serializeToBuffer(DebugConfig{}),
         repeat(repeat("00", 15) + " 00 00 01 00 00 00 01 00 00 00 01 00", 9) + " " +
             repeat("00", 24)},
    };
    for (const auto& [buffer, expected] : cases) EXPECT_EQ(hex(buffer), expected);

    EXPECT_EQ(trelk::serializeToBuffer(CNNLayerConfig{}).size(), 342u);
    EXPECT_EQ(trelk::serializeToBuffer(TarnConfiguration{}.cnn_layers).size(), 3078u);
    const TarnConfiguration config;
    EXPECT_EQ(trelk::serializeToBuffer(std::forward_as_tuple(config)).size(), 3518u);
}

TEST(TarnSerialization, ConfigurationRoundTripsThroughBothForms) {
    TarnConfiguration config;
    config.cnn_layers[3].threshold_high = -1;
    config.cnn_layers[3].biases = util::tensor::Array<std::int16_t, 1>(2);
    config.cnn_layers[3].biases.values = {5, -3};
    config.dvs_layer.cut = {10, 20};
    config.dvs_layer.pass_sensor_events = false;
    config.readout.threshold = 777;
    config.factory_settings.readout[15].reset_delay = 2;
    config.debug_config.router3 = ProbePointRouter3::C7ToC8;

    const auto buffer = trelk::serializeToBuffer(config);
    const auto fromBinary = trelk::deserializeBuffer<TarnConfiguration>(buffer);
    EXPECT_EQ(trelk::serializeToBuffer(fromBinary), buffer);
    EXPECT_EQ(fromBinary.dvs_layer.pass_sensor_events, false);

    TarnConfiguration fromJson;
    trelk::loadStateFromJSON(fromJson, trelk::saveStateToJSON(config));
    EXPECT_EQ(trelk::serializeToBuffer(fromJson), buffer);

    // the binary form of a layer starts with its destinations, then the thresholds
    const auto layer = trelk::serializeToBuffer(config.cnn_layers[3]);
    EXPECT_EQ(hex(trelk::Buffer(layer.begin() + 10, layer.begin() + 17)), "01 00 FF FF 00 00 00");
}

TEST(TarnSerialization, JsonTextOfRecords) {
    EXPECT_EQ(trelk::saveStateToJSON(DVSLayerConfig{}), R"({
    "value0": {
        "destinations": {
            "value0": {
                "layer": 0,
                "enable": false
            },
            "value1": {
                "layer": 0,
                "enable": false
            }
        },
        "merge": false,
        "on_channel": true,
        "off_channel": true,
        "mirror_diagonal": false,
        "pass_sensor_events": true,
        "monitor_enable": false,
        "monitor_sensor_enable": false,
        "sensor_timing": 64,
        "current_control_p3": 0,
        "current_control_p4": 0,
        "current_control_p5": 0,
        "current_control_p6": 0,
        "current_control_p7": 0,
        "pooling": {
            "x": 1,
            "y": 1
        },
        "cut": {
            "x": 127,
            "y": 127
        },
        "origin": {
            "x": 0,
            "y": 0
        },
        "mirror": {
            "x": false,
            "y": false
        }
    }
})");

    CNNLayerConfig layer;
    layer.biases = util::tensor::Array<std::int16_t, 1>(2);
    layer.biases.values = {5, -3};
    const auto text = trelk::saveStateToJSON(layer);
    EXPECT_NE(text.find(R"(
        "biases": {
            "dimensions": {
                "value0": 2
            },
            "offsets": {
                "value0": 1
            },
            "values": [
                5,
                -3
            ]
        },
)"),
              std::string::npos)
        << text;

    EXPECT_EQ(trelk::saveStateToJSON(RouterEvent{1, 2, 3, 4}), R"({
    "value0": {
        "layer": 1,
        "feature": 2,
        "y": 3,
        "x": 4
    }
})");
    const std::string neuron = R"({
    "value0": {
        "layer": 2,
        "address": 300,
        "kill": true,
        "neuron_state": -2
    }
})";
    EXPECT_EQ(trelk::saveStateToJSON(WriteNeuronValue{2, 300, true, -2}), neuron);
    WriteNeuronValue loaded;
    trelk::loadStateFromJSON(loaded, neuron);
    EXPECT_EQ(loaded, (WriteNeuronValue{2, 300, true, -2}));

    const auto document = trelk::saveStateToJSON(TarnConfiguration{});
    std::size_t at = 0;
    for (const char* key : {"\"cnn_layers\"", "\"dvs_layer\"", "\"readout\"", "\"factory_settings\"", "\"debug_config\""}) {
        const auto found = document.find(key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
}

TEST(TarnSerialization, JsonTextOfSmallRecords) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {trelk::saveStateToJSON(IOShape{}),
         "{\n    \"value0\": {\n        \"feature_count\": 1,\n        \"size\": {\n            \"x\": 1,\n"
         "            \"y\": 1\n        }\n    }\n}"},
        {trelk::saveStateToJSON(TimingControlSRAM{}),
         "{\n    \"value0\": {\n        \"clock_pulse\": 16,\n        \"clock_setup\": 16,\n"
         "        \"macro_read\": 1\n    }\n}"},
        {trelk::saveStateToJSON(CNNLayerProbePoints{}),
         "{\n    \"value0\": {\n        \"kernel\": 0,\n        \"kernel_enable\": false,\n"
         "        \"neuron\": 0,\n        \"neuron_enable\": false,\n        \"leak\": 0,\n"
         "        \"leak_enable\": false\n    }\n}"},
        {trelk::saveStateToJSON(NeuronValue{5, true, -3, 99}),
         "{\n    \"value0\": {\n        \"monitor_tag\": 5,\n        \"kill\": true,\n"
         "        \"neuron_state\": -3\n    }\n}"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);

    // out-of-width values are refused; the timestamp stays as it was
    NeuronValue value;
    value.timestamp = 7;
    EXPECT_THROW_TEXT(
        trelk::loadStateFromJSON(value, R"({"x": {"neuron_state": 40000, "kill": false, "monitor_tag": 300}})"),
        cereal::Exception, "Value 300 of member monitor_tag is outside the range 0 to 255");
    trelk::loadStateFromJSON(value, R"({"x": {"neuron_state": -25536, "kill": false, "monitor_tag": 44}})");
    EXPECT_EQ(value, (NeuronValue{44, false, -25536, 7}));
}

TEST(TarnSerialization, EventListsInBinaryForm) {
    const std::vector<std::pair<std::vector<InputEvent>, std::string>> inputs = {
        {{}, "00 00 00 00 00 00 00 00"},
        {{RouterEvent{1, 2, 3, 4}}, "01 00 00 00 00 00 00 00 01 00 00 00 01 02 00 03 04"},
        {{WriteNeuronValue{2, 300, true, -2}}, "01 00 00 00 00 00 00 00 04 00 00 00 02 2C 01 00 00 01 FE FF"},
        {{ResetSensorPixel{}}, "01 00 00 00 00 00 00 00 03 00 00 00"},
        {{ReadProbe{5}}, "01 00 00 00 00 00 00 00 0E 00 00 00 05"},
    };
    for (const auto& [events, expected] : inputs) {
        const auto buffer = trelk::serializeToBuffer(std::forward_as_tuple(events));
        EXPECT_EQ(hex(buffer), expected);
        EXPECT_EQ(trelk::deserializeBuffer<std::vector<InputEvent>>(buffer), events);
    }

    const std::vector<OutputEvent> outputs = {DvsEvent{true, 3, 4, 9, 77}, ReadoutValue{0x01020304}};
    EXPECT_EQ(trelk::serializeToBuffer(std::vector<OutputEvent>{Spike{}, BistValue{}}).size(), 8u + 13u + 15u);
    EXPECT_EQ(hex(trelk::serializeToBuffer(outputs)),
              "02 00 00 00 00 00 00 00 01 00 00 00 01 03 04 09 0A 00 00 00 04 03 02 01");
    // the unreflected timestamp does not travel
    const auto back = trelk::deserializeBuffer<std::vector<OutputEvent>>(trelk::serializeToBuffer(outputs));
    EXPECT_EQ(std::get<DvsEvent>(back[0]).timestamp, 0u);

    EXPECT_THROW_TEXT(trelk::deserializeBuffer<std::vector<InputEvent>>(bytes("01 00 00 00 00 00 00 00 0F 00 00 00")),
                      cereal::Exception, "Invalid 'index' selector when deserializing std::variant");
    // every variant takes at least its 4-byte index: two cannot fit in the 4 bytes left
    EXPECT_THROW_TEXT(trelk::deserializeBuffer<std::vector<InputEvent>>(bytes("02 00 00 00 00 00 00 00 03 00 00 00")),
                      cereal::Exception, "Invalid size 2 read from input stream! Only 4 bytes remain");
}

TEST(TarnSerialization, TensorMembersAsNestedLists) {
    using Members = decltype(trelk::MetaHolder<CNNLayerConfig>::members);
    static_assert(Members::size == 13);
    const auto& weights = trelk::entry<7>(trelk::MetaHolder<CNNLayerConfig>::members);
    const auto& biases = trelk::entry<9>(trelk::MetaHolder<CNNLayerConfig>::members);
    EXPECT_STREQ(weights.name, "weights");

    CNNLayerConfig layer;
    using List4 = util::tensor::List<std::int8_t, 4>;
    EXPECT_EQ(weights.pyGetter(layer), (List4{{{{0}}}}));

    const auto before = layer.weights;
    EXPECT_THROW_TEXT(weights.pySetter(layer, List4{{{{1, 2}}}, {{{3}}}}), std::invalid_argument,
                      "Input vector dimensions are not consistent.");
    EXPECT_EQ(layer.weights, before);
    // empty levels give empty dimensions and never read past a list
    EXPECT_THROW(weights.pySetter(layer, List4{{}, {{{1}}}}), std::invalid_argument);
    EXPECT_EQ(layer.weights, before);
    weights.pySetter(layer, List4{{}});
    EXPECT_EQ(layer.weights.dimensions, (std::array<std::uint64_t, 4>{1, 0, 0, 0}));
    EXPECT_TRUE(layer.weights.values.empty());

    weights.pySetter(layer, List4{{{{1, 2}, {3, 4}}}, {{{5, 6}, {7, 8}}}});
    EXPECT_EQ(layer.weights.dimensions, (std::array<std::uint64_t, 4>{2, 1, 2, 2}));
    EXPECT_EQ(layer.weights.offsets, (std::array<std::uint64_t, 4>{4, 4, 2, 1}));
    biases.pySetter(layer, {1, 2, 3, 4, 5});
    EXPECT_EQ(layer.biases.dimensions[0], 5u);
}

TEST(TarnSerialization, EqualityLeavesOutMonitorKillBitsAndSettings) {
    TarnConfiguration a, b;
    b.readout.threshold = 9;
    b.factory_settings.io_drive_strength = 1;
    b.debug_config.router0 = ProbePointRouter0::B2DLSB;
    b.cnn_layers[2].monitor_enable = true;
    b.cnn_layers[2].biases_kill_bit.values[0] = true;
    b.dvs_layer.pass_sensor_events = false;
    b.dvs_layer.monitor_sensor_enable = true;
    EXPECT_EQ(a, b);
    b.cnn_layers[2].weights.values[0] = 1;
    EXPECT_NE(a, b);
    b = a;
    b.dvs_layer.mirror.y = true;
    EXPECT_NE(a, b);

    EXPECT_EQ(trelk::enumName(ProbePointRouter3::DVSToReadout), "DVSToReadout");
    EXPECT_EQ(static_cast<int>(ProbePointRouter3::DVSToReadout), 12);
    EXPECT_EQ(static_cast<int>(ProbePointRouter0::MonitorRouterFromC0), 19);
    EXPECT_EQ(static_cast<int>(ProbePointRouter2::DVSToC6), 24);
    EXPECT_EQ(trelk::enumFromName<DVSProbePoint>("ImageCut_ROI"), DVSProbePoint::ImageCut_ROI);
}

TEST(TarnSerialization, LayerTensorsSetWholeKeepTheirRules) {
    testutil::layerTensorsSetWholeKeepTheirRules<TarnConfiguration>(
        [](const TarnConfiguration& c) { return tarnConfigurationToEvent(c); });
}

}  // namespace
