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

#include <set>
#include <sstream>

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

unsigned bitsFor(std::uint64_t count) {
    unsigned n = 0;
    for (auto v = count - 1; v != 0; v >>= 1) ++n;
    return n;
}

// Why the decoded memory writes do not give back the layer's values as its lists show them.
// The family's input events hold neuron, weight and bias writes as alternatives 4, 6 and 8.
template <class Layer, class Event>
std::string layerDifference(const Layer& layer, std::uint8_t number, const std::vector<Event>& decoded) {
    const auto weights = util::tensor::buildList(layer.weights);
    const auto weightKill = util::tensor::buildList(layer.weights_kill_bit);
    const auto biases = util::tensor::buildList(layer.biases);
    const auto biasKill = util::tensor::buildList(layer.biases_kill_bit);
    const auto states = util::tensor::buildList(layer.neurons_initial_value);
    const auto stateKill = util::tensor::buildList(layer.neurons_value_kill_bit);
    const auto& d = layer.weights.dimensions;
    const auto& n = layer.neurons_initial_value.dimensions;
    const unsigned bi = bitsFor(d[1]), bo = bitsFor(d[0]), bf = bitsFor(n[0]), by = bitsFor(n[2]);
    std::set<std::uint32_t> weightAddresses, biasAddresses, stateAddresses;
    std::ostringstream out;
    for (const auto& event : decoded) {
        if (const auto* w = std::get_if<6>(&event); w && w->layer == number) {
            const std::uint64_t a = w->address, i = a & ((1u << bi) - 1), o = (a >> bi) & ((1u << bo) - 1),
                                pos = a >> (bi + bo), p = pos % d[2], q = pos / d[2];
            if (o >= d[0] || i >= d[1] || q >= d[3] || !weightAddresses.insert(w->address).second)
                out << "weight address " << a << " names no element or one already written";
            else if (w->weight != weights[o][i][p][q] || w->kill != weightKill[o][i][p][q])
                out << "weights[" << o << "][" << i << "][" << p << "][" << q << "] is " << +weights[o][i][p][q]
                    << ", written " << +w->weight;
        } else if (const auto* b = std::get_if<8>(&event); b && b->layer == number) {
            if (b->address >= biases.size() || !biasAddresses.insert(b->address).second)
                out << "bias address " << b->address << " names no element or one already written";
            else if (b->bias != biases[b->address] || b->kill != biasKill[b->address])
                out << "biases[" << b->address << "] is " << biases[b->address] << ", written " << b->bias;
        } else if (const auto* s = std::get_if<4>(&event); s && s->layer == number) {
            const std::uint64_t a = s->address, f = a & ((1u << bf) - 1), y = (a >> bf) & ((1u << by) - 1),
                                x = a >> (bf + by);
            if (f >= n[0] || x >= n[1] || y >= n[2] || !stateAddresses.insert(s->address).second)
                out << "neuron address " << a << " names no element or one already written";
            else if (s->neuron_state != states[f][x][y] || s->kill != stateKill[f][x][y])
                out << "neurons_initial_value[" << f << "][" << x << "][" << y << "] is " << states[f][x][y]
                    << ", written " << s->neuron_state;
        }
        if (!out.str().empty()) return "layer " + std::to_string(number) + ": " + out.str();
    }
    if (weightAddresses.size() != layer.weights.values.size() || biasAddresses.size() != layer.biases.values.size() ||
        stateAddresses.size() != layer.neurons_initial_value.values.size())
        return "layer " + std::to_string(number) + ": not every weight, bias and neuron state was written";
    return {};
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
