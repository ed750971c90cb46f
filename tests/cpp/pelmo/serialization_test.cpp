// Binary and JSON forms of the pelmo records, as derived from their declarations.
#include "pelmo/serialization.hpp"
#include "fixtures.hpp"
#include "pelmo/event.hpp"
#include "support/bytes.hpp"
#include "trelk/archive/json.hpp"

#include <gtest/gtest.h>

#include <cereal/archives/json.hpp>

#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace pelmo::configuration;
using namespace pelmo::event;
using testutil::bytes;
using testutil::hex;

// The binary layout has no padding and no field names: members follow one another in order,
// little-endian, at their own width. Moving or widening a member therefore changes these bytes,
// and data encoded earlier would decode to different values.
TEST(PelmoBinary, RecordsEncodeByteExact) {
    // The four monitors take two bytes each and carry no length in front, because a fixed array
    // has a known size. The record is thus 2 + 8 + 3 = 13 bytes long.
    DebugConfig debug{true, false, {1, 2, 3, 4}, 5, 6, true};
    // An optional is written as a flag byte that is 1 when it is empty, so this record ends in 01.
    // The aliased neuron below ends in 00 followed by its target 0x0102 as 02 01.
    ReservoirNeuron plain{-2, 1, 2, 3, {}};
    ReservoirNeuron aliased{-2, 1, 2, 3, 0x0102};
    OutputNeuron output{300, 4, 5, true};
    // A matrix is written as its dimensions 2 and 3, its offsets 3 and 1, a value count of 6 and
    // then one byte per weight. The counts take eight bytes each, and -1 and -128 appear as FF and
    // 80.
    WeightMatrix weights(2, 3);
    weights.values = {1, -1, 0, 2, 127, -128};

    // An event in a list is preceded by a four-byte index of its variant alternative, after the
    // eight-byte list length. Reordering the alternatives would change the index, such as 0 for
    // Spike or 2 for ReadRegisterValue. The tuple around the input events adds no bytes of its
    // own.
    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {trelk::serializeToBuffer(debug), "01 00 01 00 02 00 03 00 04 00 05 06 01"},
        {trelk::serializeToBuffer(plain), "FE FF 01 02 03 01"},
        {trelk::serializeToBuffer(aliased), "FE FF 01 02 03 00 02 01"},
        {trelk::serializeToBuffer(output), "2C 01 04 05 01"},
        {trelk::serializeToBuffer(weights),
         "02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
         "06 00 00 00 00 00 00 00 01 FF 00 02 7F 80"},
        {trelk::serializeToBuffer(std::vector<ReservoirNeuron>{}), "00 00 00 00 00 00 00 00"},
        {trelk::serializeToBuffer(std::vector<OutputEvent>{Spike{7, 1000}}),
         "01 00 00 00 00 00 00 00 00 00 00 00 07 E8 03 00 00"},
        {trelk::serializeToBuffer(std::make_tuple(std::vector<InputEvent>{ReadRegisterValue{0x12}})),
         "01 00 00 00 00 00 00 00 02 00 00 00 12"},
        {trelk::serializeToBuffer(std::vector<Measurement>{PowerMeasurement{1, 1.5}}),
         "01 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 00 00 00 F8 3F"},
    };
    for (const auto& [encoded, expected] : cases) EXPECT_EQ(hex(encoded), expected);
}

// Checks both ends of the encoding byte for byte and leaves the middle to the round trip, which
// needs the decoded record to compare equal in full.
TEST(PelmoBinary, ConfigurationRoundTripAndFrame) {
    auto c = pelmotest::sized(2, 3, 4, 2);
    c.manual_mode = true;
    c.time_resolution_wrap = 0x1234;
    c.done_interrupt_enable = true;
    c.reservoir.neurons[2].alias_target = 1;
    // In a 4 by 4 matrix, value 5 is row 1, column 1, since 1 * 4 + 1 = 5.
    c.reservoir.weights.values[5] = -7;
    c.debug.monitors = {9, 8, 7, 6};
    const auto encoded = trelk::serializeToBuffer(c);
    // The wrap value 0x1234 appears as 34 12 between the flags, which shows both its position and
    // its byte order.
    EXPECT_EQ(hex(std::vector<std::uint8_t>(encoded.begin(), encoded.begin() + 5)), "01 00 34 12 01");
    // The debug record comes last and takes 13 bytes: two flags, monitors 9, 8, 7 and 6 in two
    // bytes each, then three single bytes.
    EXPECT_EQ(hex(std::vector<std::uint8_t>(encoded.end() - 13, encoded.end())),
              "00 00 09 00 08 00 07 00 06 00 00 00 00");
    EXPECT_EQ(trelk::deserializeBuffer<PelmoConfiguration>(encoded), c);

    // Every truncation of the encoding is refused with an exception.
    for (std::size_t size = 0; size < encoded.size(); size += 7) {
        SCOPED_TRACE(size);
        // Cuts are made at 0, 7, 14 and so on, so the empty buffer is included, while the loop
        // bound leaves out the complete encoding.
        const std::vector<std::uint8_t> cut(encoded.begin(), encoded.begin() + size);
        EXPECT_ANY_THROW(trelk::deserializeBuffer<PelmoConfiguration>(cut));
    }
}

TEST(PelmoBinary, DecodingEdgeCases) {
    // A flag byte other than 0 means "no alias target".
    EXPECT_FALSE(trelk::deserializeBuffer<ReservoirNeuron>(bytes("FE FF 01 02 03 02")).alias_target.has_value());
    // The list length of 1 is valid, so decoding gets as far as the variant index. Index 4 selects
    // no output event, just as 5 below selects no input event.
    EXPECT_THROW_TEXT(trelk::deserializeBuffer<std::vector<OutputEvent>>(bytes("01 00 00 00 00 00 00 00 04 00 00 00")),
                      cereal::Exception, "Invalid 'index' selector when deserializing std::variant");
    EXPECT_THROW_TEXT(trelk::deserializeBuffer<std::vector<InputEvent>>(bytes("01 00 00 00 00 00 00 00 05 00 00 00")),
                      cereal::Exception, "Invalid 'index' selector when deserializing std::variant");
    // A neuron count beyond the bytes present is refused before anything is allocated.
    EXPECT_THROW(trelk::deserializeBuffer<std::vector<ReservoirNeuron>>(bytes("FF FF FF FF FF FF FF 0F 00")),
                 cereal::Exception);
}

// The text is compared exactly, so indentation, key order and key names are all part of what is
// kept. An unnamed outer value gets the key value0, and an empty optional is written without a
// data entry.
TEST(PelmoJson, RecordsWriteTheirDocuments) {
    const std::pair<std::string, std::string> cases[] = {
        {trelk::saveStateToJSON(Spike{3, 1000}),
         "{\n    \"value0\": {\n        \"neuron\": 3,\n        \"timestamp\": 1000\n    }\n}"},
        {trelk::saveStateToJSON(ReservoirNeuron{-5, 2, 3, 4, 12}), R"({
    "value0": {
        "threshold": -5,
        "v_mem_decay": 2,
        "i_syn_decay": 3,
        "i_syn2_decay": 4,
        "alias_target": {
            "nullopt": false,
            "data": 12
        }
    }
})"},
        {trelk::saveStateToJSON(ReservoirNeuron{}), R"({
    "value0": {
        "threshold": 0,
        "v_mem_decay": 0,
        "i_syn_decay": 0,
        "i_syn2_decay": 0,
        "alias_target": {
            "nullopt": true
        }
    }
})"},
        {trelk::saveStateToJSON([] {
             // A lambda builds this record because its matrices are filled in steps. The two
             // matrices show both forms: the fixed arrays become objects with numbered keys,
             // whereas the value list becomes a JSON array, even when empty.
             InputConfig input;
             input.weight_bit_shift = 4;
             input.weights = WeightMatrix(2, 3);
             input.weights.values = {1, -1, 0, 2, 127, -128};
             input.syn2_weights = WeightMatrix();
             return input;
         }()),
         R"({
    "value0": {
        "weight_bit_shift": 4,
        "weights": {
            "dimensions": {
                "value0": 2,
                "value1": 3
            },
            "offsets": {
                "value0": 3,
                "value1": 1
            },
            "values": [
                1,
                -1,
                0,
                2,
                127,
                -128
            ]
        },
        "syn2_weights": {
            "dimensions": {
                "value0": 0,
                "value1": 0
            },
            "offsets": {
                "value0": 0,
                "value1": 0
            },
            "values": []
        }
    }
})"},
        {trelk::saveStateToJSON(Readout{}),
         "{\n    \"value0\": {\n        \"neuron_values\": [],\n        \"timestamp\": 0\n    }\n}"},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(PelmoJson, ReadingChecksRangesAndIgnoresExtraKeys) {
    // The outer key need not be value0, and members are found by name, so timestamp may come
    // before neuron. Cut to eight bits, 300 would become 44, and the range check reports it
    // instead of storing that.
    Spike spike;
    EXPECT_THROW_TEXT(
        trelk::loadStateFromJSON(spike, R"({"other": {"timestamp": 9, "extra": 1, "neuron": 300}, "second": 5})"),
        cereal::Exception, "Value 300 of member neuron is outside the range 0 to 255");
    trelk::loadStateFromJSON(spike, R"({"other": {"timestamp": 9, "extra": 1, "neuron": 44}, "second": 5})");
    EXPECT_EQ(spike, (Spike{44, 9}));
    // The outer container may also be an array, in which case its first element is read.
    trelk::loadStateFromJSON(spike, R"([{"neuron": 3, "timestamp": 1000}])");
    EXPECT_EQ(spike, (Spike{3, 1000}));

    // The neuron starts with an alias target so that the later load has to clear it. Threshold
    // 40000 would wrap to 40000 - 65536 = -25536 in 16 bits, which is the value that is then
    // loaded legitimately.
    ReservoirNeuron neuron{0, 0, 0, 0, 7};
    EXPECT_THROW_TEXT(trelk::loadStateFromJSON(neuron, R"({"value0": {"threshold": 40000, "v_mem_decay": 1,
        "i_syn_decay": 2, "i_syn2_decay": 3, "alias_target": {"nullopt": true, "data": 7}}})"),
                      cereal::Exception, "Value 40000 of member threshold is outside the range -32768 to 32767");
    // With nullopt true the data entry is ignored, so the 7 in the text does not become an alias
    // target.
    trelk::loadStateFromJSON(neuron, R"({"value0": {"threshold": -25536, "v_mem_decay": 1, "i_syn_decay": 2,
        "i_syn2_decay": 3, "alias_target": {"nullopt": true, "data": 7}}})");
    EXPECT_EQ(neuron, (ReservoirNeuron{-25536, 1, 2, 3, {}}));

    DebugConfig debug;
    // The text lists five monitors for an array of four, and the surplus entry is ignored.
    trelk::loadStateFromJSON(debug, R"({"value0": {"clock_enable": true, "ram_power_enable": false,
        "monitors": [1, 2, 3, 4, 5], "input_write_select": 1, "input_read_select": 0, "input_select_enable": true}})");
    EXPECT_EQ(debug, (DebugConfig{true, false, {1, 2, 3, 4}, 1, 0, true}));

    // A number must be written as an unsigned integer to be read into an unsigned member, so both
    // -1 and 3.0 are refused. These errors come from two exception types, cereal's own and the one
    // it raises for rapidjson assertions, and std::runtime_error is the base of both.
    const std::pair<std::string, std::string> failures[] = {
        {R"({"value0": {"neuron": 3}})", "JSON Parsing failed - provided NVP (timestamp) not found"},
        {R"({"value0": {"neuron": -1, "timestamp": 0}})",
         "rapidjson internal assertion failure: data_.f.flags & kUintFlag"},
        {R"({"value0": {"neuron": 3.0, "timestamp": 0}})",
         "rapidjson internal assertion failure: data_.f.flags & kUintFlag"},
        {"", "rapidjson internal assertion failure: IsObject()"},
        {"{}", "JSONInputArchive internal error: null or empty iterator to object or array!"},
    };
    for (const auto& failure : failures) {
        const std::string& text = failure.first;
        const std::string& message = failure.second;
        SCOPED_TRACE(text);
        Spike target;
        EXPECT_THROW_TEXT(trelk::loadStateFromJSON(target, text), std::runtime_error, message);
    }
    ReservoirNeuron missingData;
    // When nullopt is false the data entry is required, and its absence is an error rather than an
    // empty optional.
    EXPECT_THROW_TEXT(trelk::loadStateFromJSON(missingData, R"({"value0": {"threshold": 1, "v_mem_decay": 1,
        "i_syn_decay": 2, "i_syn2_decay": 3, "alias_target": {"nullopt": false}}})"),
                      std::runtime_error, "JSON Parsing failed - provided NVP (data) not found");

    // A fixed list with fewer entries than it holds is refused, never read beyond.
    DebugConfig shortMonitors;
    EXPECT_ANY_THROW(trelk::loadStateFromJSON(shortMonitors, R"({"value0": {"clock_enable": true,
        "ram_power_enable": false, "monitors": [1, 2], "input_write_select": 1, "input_read_select": 0,
        "input_select_enable": true}})"));
    // A matrix whose values do not fill its dimensions is refused.
    WeightMatrix matrix;
    // Dimensions of 2 by 2 need four values, and three are given.
    EXPECT_ANY_THROW(trelk::loadStateFromJSON(matrix, R"({"value0": {"dimensions": [2, 2], "offsets": [2, 1],
        "values": [1, 2, 3]}})"));
}

TEST(PelmoJson, EveryRecordRoundTrips) {
    auto c = pelmotest::sized(3, 2, 2, 2);
    c.synapse2_enable = true;
    c.time_resolution_wrap = 65535;
    c.input.weights.values = {1, -2, 3, -4, 5, -6};
    // Alias target 0 is a real target and must not come back as an empty optional.
    c.reservoir.neurons[1] = {-300, 15, 14, 13, 0};
    c.reservoir.aliasing = true;
    c.readout.neurons[0] = {32767, 1, 2, true};
    c.debug = {true, true, {4095, 1, 0, 7}, 1, 1, true};
    // The target starts as a default configuration, so loading has to resize its matrices and
    // neuron lists as well as fill them.
    PelmoConfiguration back;
    trelk::loadStateFromJSON(back, trelk::saveStateToJSON(c));
    EXPECT_EQ(back, c);

    Readout readout{{1, -1, 32767, -32768}, 77};
    Readout readBack;
    trelk::loadStateFromJSON(readBack, trelk::saveStateToJSON(readout));
    EXPECT_EQ(readBack, readout);

    CurrentMeasurement current{1, 0.0025};
    CurrentMeasurement currentBack;
    trelk::loadStateFromJSON(currentBack, trelk::saveStateToJSON(current));
    EXPECT_EQ(currentBack.channel, current.channel);
    // The comparison is exact, so the text must carry enough digits to restore the same double.
    EXPECT_EQ(currentBack.value, current.value);
}

}  // namespace
