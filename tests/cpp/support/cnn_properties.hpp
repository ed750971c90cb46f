// The property that the families configured by layer (tarn, mirel) share: random valid
// configurations, validated and translated, send memory writes whose input words decode,
// word by word, to the values the layers' lists show.
#pragma once

#include "support/cnn_layers.hpp"
#include "support/record_forms.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

namespace testutil {

// What the checks of a family's configuration bound, beyond the types of its members.
inline Rules cnnValidRules(const std::string& family) {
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
        // The factory and debug fields; a rule holds for every memory of a record's type,
        // so each is bounded by its narrowest field (the leak's one-bit word part).
        {ns + "TimingControlSRAM::clock_pulse", testutil::inRange(0, 63)},
        {ns + "TimingControlSRAM::clock_setup", testutil::inRange(0, 63)},
        {ns + "TimingControlSRAM::macro_read", testutil::inRange(0, 3)},
        {ns + "NeuronSetup::clock_delay", testutil::inRange(0, 7)},
        {ns + "NeuronSetup::reset_delay", testutil::inRange(0, 7)},
        {ns + "BIST::memory_sub_block", testutil::inRange(0, 7)},
        {ns + "BIST::word_part", testutil::inRange(0, 1)},
        {ns + "BIST::read_timing", testutil::inRange(0, 3)},
    };
    rules.insert(bounds.begin(), bounds.end());
    return rules;
}

// Why the decoded memory writes do not give back the layer's values as its lists show them.
// The family's input events hold neuron, weight and bias writes as alternatives 4, 6 and 8.
template <class Layer, class Event>
std::string cnnLayerDifference(const Layer& layer, std::uint8_t number, const std::vector<Event>& decoded) {
    return testutil::layerWritesDifference<std::variant_alternative_t<6, Event>, std::variant_alternative_t<8, Event>,
                                           std::variant_alternative_t<4, Event>>(
        layer, number, decoded, testutil::NeuronFields::yThenX, [](const Event&) {});
}

// validate -> translate -> words -> decode, for one family.
template <class Config, class Validate, class Translate, class Encode, class Decode, class Fits>
void sendsWhatItHolds(const std::string& family, Validate validate, Translate translate, Encode encode, Decode decode,
                      Fits fits) {
    const auto rules = cnnValidRules(family);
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
            const auto layer = cnnLayerDifference(config.cnn_layers[l], l, decoded);
            if (!layer.empty()) return failed(layer);
        }
        return true;
    });
    std::cout << "[ property ] " << family << ": " << cases << " configurations, " << events << " events" << std::endl;
}

}  // namespace testutil
