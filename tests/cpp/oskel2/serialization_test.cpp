// Binary and JSON forms of the oskel2 records.
#include "oskel2/chip.hpp"
#include "support/bytes.hpp"
#include "trelk/archive/json.hpp"
#include "oskel2/serialization.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace oskel2;
using testutil::bytes;
using testutil::hex;

TEST(Oskel2Binary, RecordsEncodeByteExact) {
    Oskel2Destination destination;
    destination.core = {true, false, false, true};
    destination.xHop = -1;
    destination.yHop = 2;
    destination.tag = 5;

    Oskel2Synapse synapse;
    synapse.dendrite = Dendrite::ampa;
    synapse.stp = true;
    synapse.weight = {true, false, true, false};
    synapse.mismatchedDelay = true;
    synapse.tag = 5;

    DvsFilterSet filter;
    filter.insert({3, 1});
    filter.insert({5, 0});

    Oskel2DvsInterface dvs;
    dvs.dvsMode = DvsMode::Davis346;
    const auto dvsBytes = trelk::serializeToBuffer(dvs);

    struct Case {
        const char* what;
        trelk::Buffer encoded;
        std::string expected;
    };
    const Case cases[] = {
        {"destination", trelk::serializeToBuffer(destination), "01 00 00 01 FF FF FF FF 02 00 00 00 05 00 00 00"},
        {"synapse", trelk::serializeToBuffer(synapse), "00 04 01 01 00 01 00 00 01 05 00 00 00"},
        {"copyHop", trelk::serializeToBuffer(util::Vec2<int>(-1, 2)), "FF FF FF FF 02 00 00 00"},
        {"filter order", trelk::serializeToBuffer(filter),
         "02 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 03 00 00 00 01 00 00 00"},
        {"empty map", trelk::serializeToBuffer(ParameterMap()), "00 00 00 00 00 00 00 00"},
        {"empty configuration", trelk::serializeToBuffer(Oskel2Configuration()), "00 00 00 00 00 00 00 00"},
        {"dvs mode", trelk::Buffer(dvsBytes.begin() + 1, dvsBytes.begin() + 5), "04 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hex(c.encoded), c.expected);
    }

    ParameterMap one;
    one.emplace("AB", Oskel2Parameter({"AB", 1, 'p'}, ParamGen::PG0));
    EXPECT_EQ(trelk::serializeToBuffer(one).size(), 48u);
    EXPECT_EQ(trelk::serializeToBuffer(Oskel2Neuron()).size(), 910u);
    EXPECT_EQ(trelk::serializeToBuffer(Oskel2Parameter()).size(), 30u);
    EXPECT_EQ(dvsBytes.size(), 65588u);
}

TEST(Oskel2Binary, ChipSizeFollowsItsParameterMaps) {
    Oskel2Chip chip;
    EXPECT_GT(trelk::serializeToBuffer(chip).size(), 997784u);
    for (auto& core : chip.cores) core.parameters.clear();
    chip.globalParameters.clear();
    chip.sharedParameters01.clear();
    chip.sharedParameters23.clear();
    for (auto& map : chip.sadcGroupParameters01) map.clear();
    for (auto& map : chip.sadcGroupParameters23) map.clear();
    chip.bioamps.commonParameters.clear();
    for (auto& map : chip.bioamps.channelParameters) map.clear();
    EXPECT_EQ(trelk::serializeToBuffer(chip).size(), 997784u);
    Oskel2Configuration configuration;
    configuration.chips.push_back(chip);
    EXPECT_EQ(trelk::serializeToBuffer(configuration).size(), 997792u);
}

TEST(Oskel2Binary, RoundTripKeepsAValidConfiguration) {
    Oskel2Configuration configuration;
    configuration.setNumberOfChips(2);
    auto& chip = configuration.chips[1];
    chip.cores[2].neurons[7].synapses[3].dendrite = Dendrite::gaba;
    chip.cores[2].neurons[7].destinations[1].xHop = -3;
    chip.cores[0].parameters.at("SOIF_GAIN_N").fineValue = 77;
    chip.dvsIf.filter.insert({10, 20});
    chip.bioamps.gain = 2;

    const auto encoded = trelk::serializeToBuffer(configuration);
    Oskel2Configuration decoded;
    decoded.setNumberOfChips(3);  // one more chip than the payload holds
    trelk::ByteInputStream stream(encoded);
    cereal::ComposablePortableBinaryInputArchive archive(stream);
    archive(decoded);
    ASSERT_EQ(decoded.chips.size(), 2u);
    EXPECT_EQ(decoded, configuration);
    std::ostringstream out;
    EXPECT_TRUE(decoded.validate(out)) << out.str();
    EXPECT_EQ(decoded.chips[1].cores[2].neurons[7].synapses[3].dendrite, Dendrite::gaba);
}

TEST(Oskel2Binary, BadInputIsRefused) {
    // A synapse cut short.
    EXPECT_THROW_TEXT(trelk::deserializeBuffer<Oskel2Synapse>(bytes("00 04 01 01 00 01 00 00 01 05 00 00")),
                      cereal::Exception, "Failed to read 4 bytes from input stream! Read 3");
    // A core flag byte other than 0 or 1 reads as true and packs to one bit.
    const auto destination =
        trelk::deserializeBuffer<Oskel2Destination>(bytes("02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_TRUE(destination.core[0]);
    EXPECT_EQ(destination.toBits(), 1u);
    // A map payload replaces the entries held; a name given twice keeps its first value.
    Oskel2Parameter first({"A_P", 1, 0}, ParamGen::PG0);
    Oskel2Parameter second = first;
    second.fineValue = 9;
    const auto entry = [](const std::string& name, const Oskel2Parameter& p) {
        auto bytes = trelk::serializeToBuffer(name, p);
        return bytes;
    };
    trelk::Buffer twice = bytes("02 00 00 00 00 00 00 00");
    for (const auto& part : {entry("A_P", first), entry("A_P", second)}) twice.insert(twice.end(), part.begin(), part.end());
    ParameterMap held;
    initParameterMap(held, {{"B_N", 2, 0}}, ParamGen::PG1);
    {
        trelk::ByteInputStream stream(twice);
        cereal::ComposablePortableBinaryInputArchive archive(stream);
        archive(held);
    }
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.at("A_P"), first);
    // A chip count that the payload cannot back: no chip list is sized from it.
    trelk::Buffer forged = bytes("FF FF FF FF FF FF FF 0F");
    forged.resize(forged.size() + 64, 0);
    EXPECT_THROW(trelk::deserializeBuffer<Oskel2Configuration>(forged), cereal::Exception);
    // A chip list from another payload whose count exceeds what follows.
    Oskel2Configuration two;
    two.setNumberOfChips(2);
    auto encoded = trelk::serializeToBuffer(two);
    encoded[0] = 200;
    EXPECT_THROW(trelk::deserializeBuffer<Oskel2Configuration>(encoded), cereal::Exception);
}

TEST(Oskel2Json, RecordsWriteTheirDocuments) {
    Oskel2Destination destination;
    destination.core = {true, false, false, true};
    destination.xHop = -1;
    destination.yHop = 2;
    destination.tag = 5;
    EXPECT_EQ(trelk::saveStateToJSON(destination),
              "{\n    \"value0\": {\n        \"core\": {\n            \"value0\": true,\n            \"value1\": false,\n"
              "            \"value2\": false,\n            \"value3\": true\n        },\n        \"xHop\": -1,\n"
              "        \"yHop\": 2,\n        \"tag\": 5\n    }\n}");
    EXPECT_EQ(trelk::saveStateToJSON(util::Vec2<unsigned int>(3, 4)),
              "{\n    \"value0\": {\n        \"x\": 3,\n        \"y\": 4\n    }\n}");

    Oskel2Parameter parameter({"SOIF_GAIN_N", 3, 0}, ParamGen::PG0);
    const std::string text = trelk::saveStateToJSON(parameter);
    EXPECT_NE(text.find("\"type\": 78,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"_address\": 12288,"), std::string::npos);
    EXPECT_NE(text.find("\"_initialType\": 1,"), std::string::npos);

    Oskel2Core core;
    core.init(1);
    core.parameters.clear();
    core.parameters.emplace("SOIF_GAIN_N", parameter);
    const std::string coreText = trelk::saveStateToJSON(core);
    EXPECT_NE(coreText.find("\"parameters\": [\n            {\n                \"key\": \"SOIF_GAIN_N\",\n"
                            "                \"value\": {"),
              std::string::npos);
    EXPECT_NE(coreText.find("\"_id\": 1,"), std::string::npos);
}

TEST(Oskel2Json, ConfigurationRoundTripAndBadChipLists) {
    Oskel2Configuration configuration;
    configuration.setNumberOfChips(1);
    configuration.chips[0].dvsIf.filter.insert({7, 1});
    configuration.chips[0].cores[3].monitoredNeuron = 200;
    const std::string text = trelk::saveStateToJSON(configuration);

    Oskel2Configuration loaded;
    loaded.setNumberOfChips(4);
    trelk::loadStateFromJSON(loaded, text);
    ASSERT_EQ(loaded.chips.size(), 1u);
    EXPECT_EQ(loaded, configuration);
    std::ostringstream out;
    EXPECT_TRUE(loaded.validate(out)) << out.str();

    // A long list of non-chips fails on its first entry without sizing the list to it.
    std::string forged = "{\"value0\": {\"chips\": [0";
    for (int i = 0; i < 200000; ++i) forged += ",0";
    forged += "]}}";
    EXPECT_THROW_TEXT(trelk::loadStateFromJSON(loaded, forged), cereal::RapidJSONException,
                      "rapidjson internal assertion failure: IsObject()");
    EXPECT_LE(loaded.chips.size(), 1u);
}

}  // namespace
