// Properties over random valid tarn2 configurations: every record comes back through its
// forms, and what a configuration sends decodes to the values it holds.
#include "support/cnn_layers.hpp"
#include "support/record_forms.hpp"
#include "tarn2/codec.hpp"
#include "tarn2/serialization.hpp"
#include "tarn2/translation.hpp"
#include "tarn2/validation.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace tarn2::configuration;
using namespace tarn2::event;

// What the checks of a configuration bound, beyond the types of its members.
testutil::Rules validRules() {
    auto rules = testutil::cnnLayerRules("tarn2::configuration::CnnLayerConfig",
                                         "tarn2::configuration::CnnLayerDestination",
                                         "tarn2::configuration::DvsLayerDestination");
    const std::string ns = "tarn2::configuration::";
    // The keys are the qualified type and the member. A member without an entry takes any value of
    // its type, so a new bound in the validation needs an entry here, or the property reports that
    // a valid configuration is refused.
    const testutil::Rules bounds = {
        {ns + "DvsLayerConfig::origin", testutil::inRange(0, 127)},
        {ns + "DvsLayerConfig::cut", testutil::inRange(0, 127)},
        {ns + "DvsLayerConfig::pooling", testutil::oneOf({1, 2, 4})},
        {ns + "ReadoutConfig::input_address_interpretation", testutil::inRange(0, 3)},
        {ns + "ReadoutConfig::p2s_input_selection", testutil::inRange(0, 3)},
        {ns + "TimingControlSRAM::clock_pulse", testutil::inRange(0, 63)},
        {ns + "TimingControlSRAM::clock_setup", testutil::inRange(0, 63)},
        {ns + "TimingControlSRAM::macro_read", testutil::inRange(0, 3)},
        {ns + "NeuronConfig::clock_delay", testutil::inRange(0, 7)},
        {ns + "NeuronConfig::reset_delay", testutil::inRange(0, 7)},
        {ns + "FactoryConfig::delay_handshake_to_decoder", testutil::inRange(0, 7)},
        {ns + "FactoryConfig::decoder_delay", testutil::inRange(0, 7)},
        {ns + "FactoryConfig::out_num_channels", testutil::inRange(1, 3)},
        {ns + "DvsCoreFactoryConfig::current_control_p3", testutil::inRange(0, 15)},
        {ns + "DvsCoreFactoryConfig::current_control_p4", testutil::inRange(0, 15)},
        {ns + "DvsCoreFactoryConfig::current_control_p5", testutil::inRange(0, 15)},
        {ns + "DvsCoreFactoryConfig::current_control_p6", testutil::inRange(0, 15)},
        {ns + "DvsCoreFactoryConfig::current_control_p7", testutil::inRange(0, 15)},
        {ns + "DvsCoreFactoryConfig::current_out1", testutil::inRange(0, 63)},
        {ns + "DvsCoreFactoryConfig::current_out2", testutil::inRange(0, 63)},
        {ns + "DvsCoreFactoryConfig::current_out3", testutil::inRange(0, 63)},
        {ns + "DvsCoreFactoryConfig::current_out4", testutil::inRange(0, 63)},
        {ns + "CnnLayerDebugConfig::kernel_bist_read_timing", testutil::inRange(0, 3)},
        {ns + "CnnLayerDebugConfig::leak_bist_read_timing", testutil::inRange(0, 3)},
        {ns + "CnnLayerDebugConfig::neuron_bist_read_timing", testutil::inRange(0, 3)},
    };
    rules.insert(bounds.begin(), bounds.end());
    return rules;
}

// Fills the members one by one within their rules, then adjusts each CNN layer. The memory a layer
// needs depends on several members together, which rules for single members cannot bound.
TarnConfiguration randomValidConfiguration(testutil::RandomValues& random) {
    TarnConfiguration config;
    random.fill(config);
    for (std::uint8_t l = 0; l < config.cnn_layers.size(); ++l)
        testutil::shapeCnnLayer(config.cnn_layers[l], random, [l](const CnnLayerConfig& layer) {
            return computeWeightMemory(layer) <= tarn2::getMaximumWeightMemory(l) &&
                   computeNeuronMemory(layer) <= tarn2::getMaximumNeuronMemory(l);
        });
    return config;
}

// Why the decoded writes do not give back the layer's values as its lists show them.
std::string layerDifference(const CnnLayerConfig& layer, std::uint8_t number, const EventList& decoded) {
    // A later write to the same register replaces the earlier one, as the map keeps one value per
    // index.
    std::map<std::uint8_t, std::uint16_t> registers;
    // Weights, biases and neuron states are compared by the shared helper. The callback picks out
    // this layer's registers of type 0, which are needed for the thresholds below.
    auto difference = testutil::layerWritesDifference<WriteWeightValue, WriteBiasValue, WriteNeuronValue>(
        layer, number, decoded, testutil::NeuronFields::xThenY, [&](const auto& event) {
            if (const auto* r = std::get_if<WriteRegisterValue>(&event); r && r->layer == number && r->type == 0)
                registers[r->index] = r->data;
        });
    if (!difference.empty()) return difference;
    // A threshold lies in two registers, low byte first, and the cast restores its sign: -2 is
    // written as 0xFE and 0xFF, joined to 0xFFFE and read as -2 again. A register that was never
    // written reads as 0.
    const auto threshold = [&](std::uint8_t low) {
        return static_cast<std::int16_t>(registers[low] | (registers[low + 1] << 8));
    };
    if (threshold(7) != layer.threshold_high || threshold(9) != layer.threshold_low)
        return "layer " + std::to_string(number) + ": thresholds " + std::to_string(layer.threshold_high) + ", " +
               std::to_string(layer.threshold_low) + " written as " + std::to_string(threshold(7)) + ", " +
               std::to_string(threshold(9));
    return {};
}

TEST(Tarn2Properties, ValidConfigurationsSendWhatTheyHold) {
    const auto rules = validRules();
    std::uint64_t events = 0;
    const auto cases = testutil::runProperty(testutil::propertySeconds(2), 1, [&](std::uint64_t seed) {
        testutil::RandomValues random(seed, rules);
        const auto config = randomValidConfiguration(random);
        // Reports the seed and the configuration, so that the case can be rebuilt, and returns
        // false so that the caller can end the case with a single return.
        const auto failed = [&](const std::string& what) {
            ADD_FAILURE() << "seed " << seed << ": " << what << "\nconfiguration: "
                          << testutil::shortened(trelk::saveStateToJSON(config));
            return false;
        };
        // Checked first, so that a mistake in the rules above is not taken for one in the
        // translation.
        const auto [valid, report] = tarn2::validateConfiguration(config);
        if (!valid) return failed("a valid configuration is refused:\n" + report);
        EventList sent, decoded;
        // An exception that escaped would end the run without naming the seed, so it is turned
        // into a failure that does.
        try {
            sent = tarnConfigurationToEvent(config);
            decoded = decodeInputInterfaceEvents(encodeInputInterfaceEvents(sent));
        } catch (const std::exception& error) {
            return failed(std::string("threw: ") + error.what());
        }
        events += sent.size();
        std::string difference;
        // Equal lists show that encoder and decoder agree. A value that was translated wrongly
        // would appear in both, so the checks after this one compare the decoded writes with the
        // configuration itself.
        if (!testutil::same(sent, decoded, difference)) return failed("the words decode to other events: " + difference);
        for (std::uint8_t l = 0; l < config.cnn_layers.size(); ++l) {
            const auto layer = layerDifference(config.cnn_layers[l], l, decoded);
            if (!layer.empty()) return failed(layer);
        }
        // Layer 12 holds the readout registers here. The threshold is split over registers 12 and
        // 13, low byte first: 0x1234 is written as 0x34 and 0x12. Unlike the layer thresholds it
        // is joined without a cast to a signed type.
        std::map<std::uint8_t, std::uint16_t> readout;
        for (const auto& event : decoded)
            if (const auto* r = std::get_if<WriteRegisterValue>(&event); r && r->layer == 12) readout[r->index] = r->data;
        if ((readout[12] | (readout[13] << 8)) != config.readout.threshold)
            return failed("the readout threshold is not what was written");
        return true;
    });
    // The number of cases depends on the time allowed, so it is printed to show how much a passing
    // run covered.
    std::cout << "[ property ] " << cases << " configurations, " << events << " events" << std::endl;
}

}  // namespace

// These records are filled by AnyValues and not by the bounds above: a record has to survive its
// forms whether or not a configuration holding it would pass validation.
VELTO_RECORD_FORMS_TEST(Tarn2, testutil::AnyValues, TARN2_CONFIGURATION_RECORDS, TARN2_EVENT_RECORDS,
                        TARN2_EVENT_VECTORS);
