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
#include <set>
#include <sstream>

namespace {

using namespace tarn2::configuration;
using namespace tarn2::event;

// What the checks of a configuration bound, beyond the types of its members.
testutil::Rules validRules() {
    auto rules = testutil::cnnLayerRules("tarn2::configuration::CnnLayerConfig",
                                         "tarn2::configuration::CnnLayerDestination",
                                         "tarn2::configuration::DvsLayerDestination");
    const std::string ns = "tarn2::configuration::";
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

unsigned bitsFor(std::uint64_t count) { return tarn2::event::bitlen(count - 1); }

// Why the decoded writes do not give back the layer's values as its lists show them.
std::string layerDifference(const CnnLayerConfig& layer, std::uint8_t number, const EventList& decoded) {
    const auto weights = util::tensor::buildList(layer.weights);
    const auto weightKill = util::tensor::buildList(layer.weights_kill_bit);
    const auto biases = util::tensor::buildList(layer.biases);
    const auto biasKill = util::tensor::buildList(layer.biases_kill_bit);
    const auto states = util::tensor::buildList(layer.neurons_initial_value);
    const auto stateKill = util::tensor::buildList(layer.neurons_value_kill_bit);
    const auto& d = layer.weights.dimensions;
    const auto& n = layer.neurons_initial_value.dimensions;
    const unsigned bIn = bitsFor(d[1]), bOut = bitsFor(d[0]), bF = bitsFor(n[0]), bX = bitsFor(n[1]);
    std::set<std::uint32_t> weightAddresses, biasAddresses, stateAddresses;
    std::map<std::uint8_t, std::uint16_t> registers;
    std::ostringstream out;
    for (const auto& event : decoded) {
        if (const auto* w = std::get_if<WriteWeightValue>(&event); w && w->layer == number) {
            const std::uint64_t a = w->address, i = a & ((1u << bIn) - 1), o = (a >> bIn) & ((1u << bOut) - 1),
                                p = a >> (bIn + bOut), j = p % d[2], k = p / d[2];
            if (o >= d[0] || i >= d[1] || k >= d[3] || !weightAddresses.insert(w->address).second) {
                out << "weight address " << a << " names no element or one already written";
            } else if (w->weight != weights[o][i][j][k] || w->kill != weightKill[o][i][j][k]) {
                out << "weights[" << o << "][" << i << "][" << j << "][" << k << "] is " << +weights[o][i][j][k]
                    << " (kill " << weightKill[o][i][j][k] << "), written " << +w->weight << " (kill " << w->kill << ")";
            }
        } else if (const auto* b = std::get_if<WriteBiasValue>(&event); b && b->layer == number) {
            if (b->address >= biases.size() || !biasAddresses.insert(b->address).second)
                out << "bias address " << b->address << " names no element or one already written";
            else if (b->bias != biases[b->address] || b->kill != biasKill[b->address])
                out << "biases[" << b->address << "] is " << biases[b->address] << ", written " << b->bias;
        } else if (const auto* s = std::get_if<WriteNeuronValue>(&event); s && s->layer == number) {
            const std::uint64_t a = s->address, f = a & ((1u << bF) - 1), x = (a >> bF) & ((1u << bX) - 1),
                                y = a >> (bF + bX);
            if (f >= n[0] || x >= n[1] || y >= n[2] || !stateAddresses.insert(s->address).second)
                out << "neuron address " << a << " names no element or one already written";
            else if (s->neuron_state != states[f][x][y] || s->kill != stateKill[f][x][y])
                out << "neurons_initial_value[" << f << "][" << x << "][" << y << "] is " << states[f][x][y]
                    << ", written " << s->neuron_state;
        } else if (const auto* r = std::get_if<WriteRegisterValue>(&event); r && r->layer == number && r->type == 0) {
            registers[r->index] = r->data;
        }
        if (!out.str().empty()) return "layer " + std::to_string(number) + ": " + out.str();
    }
    if (weightAddresses.size() != layer.weights.values.size() || biasAddresses.size() != layer.biases.values.size() ||
        stateAddresses.size() != layer.neurons_initial_value.values.size())
        return "layer " + std::to_string(number) + ": not every weight, bias and neuron state was written";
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
        const auto failed = [&](const std::string& what) {
            ADD_FAILURE() << "seed " << seed << ": " << what << "\nconfiguration: "
                          << testutil::shortened(trelk::saveStateToJSON(config));
            return false;
        };
        const auto [valid, report] = tarn2::validateConfiguration(config);
        if (!valid) return failed("a valid configuration is refused:\n" + report);
        EventList sent, decoded;
        try {
            sent = tarnConfigurationToEvent(config);
            decoded = decodeInputInterfaceEvents(encodeInputInterfaceEvents(sent));
        } catch (const std::exception& error) {
            return failed(std::string("threw: ") + error.what());
        }
        events += sent.size();
        std::string difference;
        if (!testutil::same(sent, decoded, difference)) return failed("the words decode to other events: " + difference);
        for (std::uint8_t l = 0; l < config.cnn_layers.size(); ++l) {
            const auto layer = layerDifference(config.cnn_layers[l], l, decoded);
            if (!layer.empty()) return failed(layer);
        }
        std::map<std::uint8_t, std::uint16_t> readout;
        for (const auto& event : decoded)
            if (const auto* r = std::get_if<WriteRegisterValue>(&event); r && r->layer == 12) readout[r->index] = r->data;
        if ((readout[12] | (readout[13] << 8)) != config.readout.threshold)
            return failed("the readout threshold is not what was written");
        return true;
    });
    std::cout << "[ property ] " << cases << " configurations, " << events << " events" << std::endl;
}

}  // namespace

VELTO_RECORD_FORMS_TEST(Tarn2, testutil::AnyValues, TARN2_CONFIGURATION_RECORDS, TARN2_EVENT_RECORDS,
                        TARN2_EVENT_VECTORS);
