// Binary and JSON forms of the oskel1 values.
#include "oskel1/configuration.hpp"
#include "oskel1/events.hpp"
#include "oskel1/generators.hpp"
#include "support/bytes.hpp"
#include "trelk/archive/json.hpp"
#include "oskel1/serialization.hpp"

#include <gtest/gtest.h>


namespace {

using namespace oskel1;
using testutil::bytes;
using testutil::hex;

TEST(Oskel1Binary, RecordsEncodeByteExact) {
    // Every byte of the spike is different, so a swapped field or byte order changes the text:
    // timestamp 0x01020304 comes out as 04 03 02 01, low byte first.
    Spike spike;
    spike.timestamp = 0x01020304;
    spike.neuronId = 0x0506;
    spike.coreId = 7;
    spike.chipId = 8;
    Oskel1Synapse synapse{Oskel1SynType::AMPA, 300, 2};
    Oskel1ParameterGroup empty;
    // With the map emptied, just its count and the two ids are left to encode, core before chip.
    empty.paramMap.clear();
    empty.coreId = 3;
    empty.chipId = 2;
    Oskel1Configuration none;
    none.chips.clear();
    struct Case {
        const char* what;
        trelk::Buffer encoded;
        std::string expected;
    };
    // An event starts with the four-byte index of its variant alternative, here 0. Strings, maps
    // and vectors start with an eight-byte count: the parameter has 0C for its 12 characters, the
    // name, then coarse 05, fine 64 (100), and the type as a string of length 1. The synapse type
    // takes four bytes, and 300 is written as 2C 01.
    const Case cases[] = {
        {"event", trelk::serializeToBuffer(Oskel1Event(spike)), "00 00 00 00 04 03 02 01 06 05 07 08"},
        {"synapse", trelk::serializeToBuffer(synapse), "03 00 00 00 2C 01 02"},
        {"parameter", trelk::serializeToBuffer(Oskel1Parameter("PULSE_PWLK_P", 5, 100, "P")),
         "0C 00 00 00 00 00 00 00 50 55 4C 53 45 5F 50 57 4C 4B 5F 50 05 64 01 00 00 00 00 00 00 00 50"},
        {"empty group", trelk::serializeToBuffer(empty), "00 00 00 00 00 00 00 00 03 02"},
        {"no chips", trelk::serializeToBuffer(none), "00 00 00 00 00 00 00 00"},
        {"no rates", trelk::serializeToBuffer(std::vector<double>()), "00 00 00 00 00 00 00 00"},
        {"no stimulus", trelk::serializeToBuffer(std::vector<FpgaSpikeEvent>()), "00 00 00 00 00 00 00 00"},
        {"stimulus event", trelk::serializeToBuffer(FpgaSpikeEvent(1, 300, 2, 10)), "01 00 2C 01 02 00 0A 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hex(c.encoded), c.expected);
    }
    // The total size catches a field that is added or widened in a neuron, whose bytes are not
    // spelled out here.
    EXPECT_EQ(trelk::serializeToBuffer(Oskel1Neuron()).size(), 484u);
}

TEST(Oskel1Binary, BadInputIsRefused) {
    const auto neuron = trelk::serializeToBuffer(Oskel1Neuron());
    // One byte short of a neuron: the last one-byte read finds nothing, and the load throws
    // instead of returning a partial record.
    EXPECT_THROW_TEXT(trelk::deserializeBuffer<Oskel1Neuron>(trelk::Buffer(neuron.begin(), neuron.end() - 1)),
                      cereal::Exception, "Failed to read 1 bytes from input stream! Read 0");
    EXPECT_THROW_TEXT(trelk::deserializeBuffer<Oskel1Event>(bytes("02 00 00 00 00")), cereal::Exception,
                      "Invalid 'index' selector when deserializing std::variant");
    EXPECT_THROW(trelk::deserializeBuffer<Oskel1Event>(bytes("FF FF FF FF 00")), cereal::Exception);
    // The synapse type comes back as the number in the bytes, with no exception.
    EXPECT_EQ(int(trelk::deserializeBuffer<Oskel1Synapse>(bytes("07 00 00 00 2C 01 02")).synType), 7);
    // A key given twice keeps its first value.
    trelk::Buffer twice = bytes("02 00 00 00 00 00 00 00");
    for (int fine : {1, 2}) {
        // Key and value written one after the other form a map entry, so the buffer announces two
        // entries and then carries both under the same key, with fine values 1 and 2.
        const auto entry =
            trelk::serializeToBuffer(std::string("IF_DC_P"), Oskel1Parameter("IF_DC_P", 0, std::uint8_t(fine)));
        twice.insert(twice.end(), entry.begin(), entry.end());
    }
    // The two id bytes that close a group; without them the read would run out of input.
    twice.push_back(0);
    twice.push_back(0);
    const auto group = trelk::deserializeBuffer<Oskel1ParameterGroup>(twice);
    ASSERT_EQ(group.paramMap.size(), 1u);
    EXPECT_EQ(group.paramMap.at("IF_DC_P").fineValue, 1);
}

TEST(Oskel1Json, WorkedExampleAndRoundTrips) {
    Spike spike;
    spike.timestamp = 1000;
    spike.neuronId = 5;
    spike.coreId = 2;
    spike.chipId = 1;
    EXPECT_EQ(trelk::saveStateToJSON(spike),
              "{\n    \"value0\": {\n        \"timestamp\": 1000,\n        \"neuronId\": 5,\n        \"coreId\": 2,\n"
              "        \"chipId\": 1\n    }\n}");

    Oskel1Configuration configuration;
    configuration.chips[1].cores[2].neurons[3].synapses[4].synType = Oskel1SynType::AMPA;
    configuration.chips[1].cores[2].neurons[3].destinations[1].coreMask = 200;
    configuration.chips[3].cores[0].parameterGroup.paramMap["R2R_P"].fineValue = 1;
    const std::string text = trelk::saveStateToJSON(configuration);
    Oskel1Configuration back;
    // The receiver starts with two chips, so loading has to bring the list to the four in the
    // text.
    back.chips.resize(2);
    trelk::loadStateFromJSON(back, text);
    ASSERT_EQ(back.chips.size(), 4u);
    EXPECT_EQ(back.chips[1].cores[2].neurons[3].synapses[4].synType, Oskel1SynType::AMPA);
    EXPECT_EQ(back.chips[1].cores[2].neurons[3].destinations[1].coreMask, 200);
    EXPECT_EQ(back.chips[3].cores[0].parameterGroup.paramMap["R2R_P"].fineValue, 1);
    // Saving again and comparing the text covers all saved fields, not just the three changed
    // ones.
    EXPECT_EQ(trelk::saveStateToJSON(back), text);

    const std::string group = trelk::saveStateToJSON(Oskel1ParameterGroup());
    // Positions in the text show that the biases are saved in name order.
    EXPECT_LT(group.find("IF_AHTAU_N"), group.find("R2R_P"));
    EXPECT_LT(group.find("PULSE_PWLK_P"), group.find("R2R_P"));
}

}  // namespace
