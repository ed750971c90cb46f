// Properties over random valid tarn and mirel configurations: every record comes back
// through its forms, and the memory writes a configuration sends decode, word by word,
// to the values its lists show.
#include "mirel/serialization.hpp"
#include "mirel/translation.hpp"
#include "mirel/validation.hpp"
#include "support/cnn_layers.hpp"
#include "support/record_forms.hpp"
#include "tarn/serialization.hpp"
#include "tarn/translation.hpp"
#include "tarn/validation.hpp"

#include <gtest/gtest.h>

namespace {

// What the checks of a family's configuration bound, beyond the types of its members.
testutil::Rules validRules(const std::string& family) {
    const std::string ns = family + "::configuration::";
    auto rules = testutil::cnnLayerRules(ns + "CNNLayerConfig", ns + "CNNLayerDestination", ns + "DVSLayerDestination");
    const testutil::Rules bounds = {
        {ns + "DVSLayerConfig::origin", testutil::inRange(0, 127)},
        {ns + "DVSLayerConfig::cut", testutil::inRange(0, 127)},
        {ns + "DVSLayerConfig::pooling", testutil::oneOf({1, 2, 4})},
        {ns + "DVSLayerConfig::current_control_p3", testutil::inRange(0, 15)},
        {ns + "DVSLayerConfig::current_control_p4", testutil::inRange(0, 15)},
        {ns + "DVSLayerConfig::current_control_p5", testutil::inRange(0, 15)},
        {ns + "DVSLayerConfig::current_control_p6", testutil::inRange(0, 15)},
        {ns + "DVSLayerConfig::current_control_p7", testutil::inRange(0, 15)},
        {ns + "ReadoutConfig::input_address_interpretation", testutil::inRange(0, 3)},
    };
    rules.insert(bounds.begin(), bounds.end());
    return rules;
}

// Why the decoded memory writes do not give back the layer's values as its lists show them.
// The family's input events hold neuron, weight and bias writes as alternatives 4, 6 and 8.
template <class Layer, class Event>
std::string layerDifference(const Layer& layer, std::uint8_t number, const std::vector<Event>& decoded) {
    return testutil::layerWritesDifference<std::variant_alternative_t<6, Event>, std::variant_alternative_t<8, Event>,
                                           std::variant_alternative_t<4, Event>>(
        layer, number, decoded, testutil::NeuronFields::yThenX, [](const Event&) {});
}

// validate -> translate -> words -> decode, for one family.
template <class Config, class Validate, class Translate, class Encode, class Decode, class Fits>
void sendsWhatItHolds(const std::string& family, Validate validate, Translate translate, Encode encode, Decode decode,
                      Fits fits) {
    const auto rules = validRules(family);
    std::uint64_t events = 0;
    const auto cases = testutil::runProperty(testutil::propertySeconds(2), 1, [&](std::uint64_t seed) {
        testutil::RandomValues random(seed, rules);
        Config config;
        random.fill(config);
        for (std::uint8_t l = 0; l < config.cnn_layers.size(); ++l)
            testutil::shapeCnnLayer(config.cnn_layers[l], random, [&](const auto& layer) { return fits(layer, l); });
        const auto failed = [&](const std::string& what) {
            ADD_FAILURE() << family << ", seed " << seed << ": " << what << "\nconfiguration: "
                          << testutil::shortened(trelk::saveStateToJSON(config));
            return false;
        };
        const auto [valid, report] = validate(config);
        if (!valid) return failed("a valid configuration is refused:\n" + report);
        auto sent = translate(config);
        decltype(sent) memory, decoded;
        // The input words of the memory writes; registers travel as configuration writes.
        for (const auto& event : sent) {
            const auto index = event.index();
            if (index == 4 || index == 6 || index == 8) {
                memory.push_back(event);
                decoded.push_back(decode(encode(event), false));
            }
        }
        events += sent.size();
        std::string difference;
        if (!testutil::same(memory, decoded, difference)) return failed("the words decode to other events: " + difference);
        for (std::uint8_t l = 0; l < config.cnn_layers.size(); ++l) {
            const auto layer = layerDifference(config.cnn_layers[l], l, decoded);
            if (!layer.empty()) return failed(layer);
        }
        return true;
    });
    std::cout << "[ property ] " << family << ": " << cases << " configurations, " << events << " events" << std::endl;
}

TEST(TarnProperties, ValidConfigurationsSendWhatTheyHold) {
    sendsWhatItHolds<tarn::configuration::TarnConfiguration>(
        "tarn", [](const auto& c) { return tarn::validateConfiguration(c); },
        [](const auto& c) { return tarn::event::tarnConfigurationToEvent(c); },
        [](const auto& e) { return tarn::event::encodeInputInterfaceEvent(e); },
        [](std::uint64_t w, bool spike) { return tarn::event::decodeInputEvent(w, spike); },
        [](const auto& layer, std::uint8_t l) {
            return tarn::configuration::computeWeightMemory(layer) <= tarn::getMaximumWeightMemory(l) &&
                   tarn::configuration::computeNeuronMemory(layer) <= tarn::getMaximumNeuronMemory(l);
        });
}

TEST(MirelProperties, ValidConfigurationsSendWhatTheyHold) {
    sendsWhatItHolds<mirel::configuration::MirelConfiguration>(
        "mirel", [](const auto& c) { return mirel::validateConfiguration(c); },
        [](const auto& c) { return mirel::event::mirelConfigurationToEvent(c); },
        [](const auto& e) { return mirel::event::encodeInputInterfaceEvent(e); },
        [](std::uint64_t w, bool spike) { return mirel::event::decodeInputEvent(w, spike); },
        [](const auto& layer, std::uint8_t l) {
            return mirel::configuration::computeWeightMemory(layer) <= mirel::getMaximumWeightMemory(l) &&
                   mirel::configuration::computeNeuronMemory(layer) <= mirel::getMaximumNeuronMemory(l);
        });
}

}  // namespace

VELTO_RECORD_FORMS_TEST(Tarn, testutil::AnyValues, TARN_RECORDS, TARN_VECTORS);
VELTO_RECORD_FORMS_TEST(Mirel, testutil::AnyValues, MIREL_RECORDS, MIREL_VECTORS);
