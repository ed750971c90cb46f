/*
 * Holds the mirel family to the behaviour of the tarn family, using tarn as the reference. The two
 * have distinct C++ types, so events are compared through describe, which turns an event into a
 * text without its namespace, and configurations are moved across by carried before both sides
 * validate and translate them. The remaining tests pin what is mirel's own: type and registration
 * names, the measurement records and the tensor rules.
 */
#include "mirel/translation.hpp"
#include "mirel/validation.hpp"
#include "tarn/translation.hpp"
#include "tarn/validation.hpp"

#include "support/bytes.hpp"
#include "trelk/archive/json.hpp"
#include "mirel/serialization.hpp"
#include "tarn/serialization.hpp"
#include "support/tarn_validation_cases.hpp"
#include "support/tensor_rules.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The comparisons below mean something only while the families have separate types. Were one an
// alias of the other, they would compare a function with itself.
static_assert(!std::is_same<tarn::event::Spike, mirel::event::Spike>::value);
static_assert(!std::is_same<tarn::event::InputEvent, mirel::event::InputEvent>::value);
static_assert(!std::is_same<tarn::configuration::CNNLayerConfig, mirel::configuration::CNNLayerConfig>::value);
// The alternative's index is part of the compared text, so the number of alternatives is pinned
// here as well.
static_assert(std::variant_size_v<mirel::event::InputEvent> == 15 && std::variant_size_v<mirel::event::OutputEvent> == 11);

// Detects a timestamp member: the specialisation below is chosen when the expression
// record.timestamp is well formed for T, and this false default otherwise.
template <class T, class = void>
struct HasTimestamp : std::false_type {};
template <class T>
struct HasTimestamp<T, std::void_t<decltype(std::declval<T>().timestamp)>> : std::true_type {};

// Alternative index, record type name without its namespace, binary form and timestamp.
template <class Variant>
std::string describe(const Variant& event) {
    return std::visit(
        [&](const auto& record) {
            using R = std::decay_t<decltype(record)>;
            std::string name(typeName<R>());
            // Keeps what follows the last "::", so that "mirel::event::Spike" and
            // "tarn::event::Spike" both become "Spike" and can be equal.
            name = name.substr(name.rfind("::") + 2);
            std::string text = std::to_string(event.index()) + " " + name + " " + testutil::hex(trelk::serializeToBuffer(record));
            // The branch must be decided at compile time, since records without the member would
            // not compile here.
            if constexpr (HasTimestamp<R>::value) text += " t=" + std::to_string(record.timestamp);
            return text;
        },
        event);
}

template <class Variant>
std::vector<std::string> describeAll(const std::vector<Variant>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
}

TEST(MirelFamily, NamesLiveInTheirOwnNamespace) {
    EXPECT_EQ(typeName<mirel::event::Spike>(), "mirel::event::Spike");
    EXPECT_EQ(typeName<mirel::configuration::MirelConfiguration>(), "mirel::configuration::MirelConfiguration");
    EXPECT_EQ(typeName<tarn::configuration::TarnConfiguration>(), "tarn::configuration::TarnConfiguration");
    EXPECT_EQ(typeName<mirel::configuration::ProbePointRouter1>(), "mirel::configuration::ProbePointRouter1");
    EXPECT_EQ(mirel::event::DvsEvent{}.layer, 1);
    // The variants register under their full names. The last part is the same in both families, so
    // only the namespace tells the registrations apart.
    EXPECT_EQ(trelk::RegisterImplementation<tarn::event::InputEvent>::registerName(), "tarn::event::InputEvent");
    EXPECT_EQ(trelk::RegisterImplementation<tarn::event::OutputEvent>::registerName(), "tarn::event::OutputEvent");
    EXPECT_EQ(trelk::RegisterImplementation<mirel::event::InputEvent>::registerName(), "mirel::event::InputEvent");
    EXPECT_EQ(trelk::RegisterImplementation<mirel::event::OutputEvent>::registerName(), "mirel::event::OutputEvent");
}

TEST(MirelFamily, DecodesAndEncodesLikeTarn) {
    const std::vector<std::uint64_t> words = {
        0,          0x08000000, 0x09004000, 0x12345678'03ABCFBFull, 0x0A003F85, 0x0BFFFFFF, 0xFFFFFFFF'0CFFFFFFull,
        0x0D0BFFFE, 0x0E3E8000, 0x0F015780, 0x1C000004000ull,       0x1C000000286ull,  0x18001008184ull,
        0x10000000'00C51234ull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 3ull << 37 | 1ull << 36 | 1ull << 30 | 0x1FF,
    };
    // Every word goes through every decoder, whether or not it suits it, so the families must also
    // agree on words that a decoder would not normally meet, up to all bits set.
    for (auto word : words) {
        EXPECT_EQ(describe(mirel::event::decodeOutputEvent(word)), describe(tarn::event::decodeOutputEvent(word)));
        EXPECT_EQ(describe(mirel::event::decodeRegisterValueEvent(word)), describe(tarn::event::decodeRegisterValueEvent(word)));
        EXPECT_EQ(describe(mirel::event::decodeMemoryValueEvent(word)), describe(tarn::event::decodeMemoryValueEvent(word)));
        EXPECT_EQ(describe(mirel::event::decodeBistValueEvent(word)), describe(tarn::event::decodeBistValueEvent(word)));
        EXPECT_EQ(describe(mirel::event::decodeProbeValueEvent(word)), describe(tarn::event::decodeProbeValueEvent(word)));
        EXPECT_EQ(describe(mirel::event::decodeReadoutValueEvent(word)), describe(tarn::event::decodeReadoutValueEvent(word)));
        // The flag changes how an input word is decoded, so both settings are tried. Encoding the
        // two results again also compares the encoders.
        for (bool asSpike : {false, true}) {
            const auto t = tarn::event::decodeInputEvent(word, asSpike);
            const auto m = mirel::event::decodeInputEvent(word, asSpike);
            EXPECT_EQ(describe(m), describe(t)) << std::hex << word;
            EXPECT_EQ(mirel::event::encodeInputInterfaceEvent(m), tarn::event::encodeInputInterfaceEvent(t));
        }
    }
    // A fixed value, not a comparison with tarn: the default record must give exactly this word,
    // which is also in the list above.
    EXPECT_EQ(mirel::event::encodeInputInterfaceEvent(mirel::event::ResetSensorPixel{}), 0x1C000004000ull);
}

// A tarn configuration as mirel's: by its JSON state, and the layers' tensors (of the same
// types in both families) as they are, since a tensor that breaks its rules does not load.
mirel::configuration::MirelConfiguration carried(const tarn::configuration::TarnConfiguration& tarnConfig) {
    auto sound = tarnConfig;
    // First pass: the layers are replaced by defaults, so that loading the rest of the
    // configuration cannot fail on a tensor that breaks its rules.
    for (auto& layer : sound.cnn_layers) layer = tarn::configuration::CNNLayerConfig{};
    mirel::configuration::MirelConfiguration mirelConfig;
    trelk::loadStateFromJSON(mirelConfig, trelk::saveStateToJSON(sound));
    for (std::size_t l = 0; l < tarnConfig.cnn_layers.size(); ++l) {
        const auto& from = tarnConfig.cnn_layers[l];
        auto& to = mirelConfig.cnn_layers[l];
        // Second pass, layer by layer: the plain settings travel as JSON while the six tensors are
        // held at their defaults, and are then assigned directly. A tensor added to the layer must
        // join both lists, or its invalid cases would fail to load or its values be lost.
        auto withoutTensors = from;
        const tarn::configuration::CNNLayerConfig defaults;
        withoutTensors.weights = defaults.weights;
        withoutTensors.weights_kill_bit = defaults.weights_kill_bit;
        withoutTensors.biases = defaults.biases;
        withoutTensors.biases_kill_bit = defaults.biases_kill_bit;
        withoutTensors.neurons_initial_value = defaults.neurons_initial_value;
        withoutTensors.neurons_value_kill_bit = defaults.neurons_value_kill_bit;
        trelk::loadStateFromJSON(to, trelk::saveStateToJSON(withoutTensors));
        to.weights = from.weights;
        to.weights_kill_bit = from.weights_kill_bit;
        to.biases = from.biases;
        to.biases_kill_bit = from.biases_kill_bit;
        to.neurons_initial_value = from.neurons_initial_value;
        to.neurons_value_kill_bit = from.neurons_value_kill_bit;
    }
    return mirelConfig;
}

// The same configurations, carried from tarn to mirel, give the same report texts and the
// same write events.
TEST(MirelFamily, ValidatesAndTranslatesLikeTarn) {
    for (const auto& c : tarntest::validationCases()) {
        tarn::configuration::TarnConfiguration tarnConfig;
        c.change(tarnConfig);
        const auto mirelConfig = carried(tarnConfig);
        // Proves that the carrying lost nothing. It stops the test, because different inputs would
        // make the comparisons below meaningless.
        ASSERT_EQ(trelk::serializeToBuffer(mirelConfig), trelk::serializeToBuffer(tarnConfig)) << c.what;

        std::ostringstream mirelText;
        // Validity and report text are checked against the table of cases, not just against tarn,
        // so a change made to both families alike is noticed too.
        EXPECT_EQ(mirel::configuration::validate(mirelConfig, mirelText), c.valid) << c.what;
        EXPECT_EQ(mirelText.str(), c.text) << c.what;
        EXPECT_EQ(mirel::validateConfiguration(mirelConfig), tarn::validateConfiguration(tarnConfig)) << c.what;

        // Only valid configurations are translated; nothing is expected of the events of an
        // invalid one.
        if (!c.valid) continue;
        const auto tarnEvents = tarn::event::tarnConfigurationToEvent(tarnConfig);
        const auto mirelEvents = mirel::event::mirelConfigurationToEvent(mirelConfig);
        EXPECT_EQ(describeAll(mirelEvents), describeAll(tarnEvents)) << c.what;
    }
}

TEST(MirelFamily, MeasurementsAreVariantAlternativesWithChannelAndValueInBothForms) {
    mirel::event::Measurement m = mirel::event::PowerMeasurement{3, 1.5};
    EXPECT_EQ(m.index(), 2u);
    // One byte for channel 3, then the double 1.5 (0x3FF8000000000000) with its low byte first.
    // The index of the alternative is not in the bytes, since the record is serialized and not the
    // variant.
    EXPECT_EQ(testutil::hex(trelk::serializeToBuffer(std::get<2>(m))), "03 00 00 00 00 00 00 F8 3F");
    // The channel must appear as the number 1, although a one-byte integer could also be written
    // as a character.
    EXPECT_EQ(trelk::saveStateToJSON(mirel::event::VoltageMeasurement{1, 0.25}),
              "{\n    \"value0\": {\n        \"channel\": 1,\n        \"value\": 0.25\n    }\n}");
}

TEST(MirelFamily, LayerTensorsSetWholeKeepTheirRules) {
    testutil::layerTensorsSetWholeKeepTheirRules<mirel::configuration::MirelConfiguration>(
        [](const auto& c) { return mirel::event::mirelConfigurationToEvent(c); });
}

}  // namespace
