// The names a CNN chip family (tarn, mirel) gives its register generators, its translation
// of one block or array at a time and the parts of its validation, called as a caller
// calls them: free functions of <family>::event and <family>::configuration::detail, each
// against what the shared templates (cnn/translation.hpp, cnn/validation.hpp) give.
//
// The body of one test file per family: the includer defines CNN_NAMES_FAMILY (the family's
// namespace) and CNN_NAMES_SUITE (the suite's name), and includes the family's
// translation.hpp and validation.hpp first. No include guard: each test program includes
// it once; its names stay in a namespace of their own, apart from those of the program's
// other sources (unity batches).

#include "support/cnn_layers.hpp"
#include "support/random_records.hpp"
#include "trelk/reflect/type_name.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace {
namespace cnn_family_names {

namespace family = CNN_NAMES_FAMILY;
namespace ev = family::event;
namespace detail = family::configuration::detail;
using Shared = ev::Translation;
using SharedValidation = family::Validation;
using Config = SharedValidation::ChipConfiguration;
using family::configuration::CNNLayerConfig;

// Random configurations whose layers are small and shaped as their dimensions say.
Config randomConfiguration(std::uint64_t seed) {
    const std::string ns = std::string(typeName<Config>());
    const std::string prefix = ns.substr(0, ns.rfind("::") + 2);
    testutil::RandomValues random(seed, testutil::cnnLayerRules(prefix + "CNNLayerConfig", prefix + "CNNLayerDestination",
                                                                prefix + "DVSLayerDestination"));
    Config config;
    random.fill(config);
    for (auto& layer : config.cnn_layers)
        testutil::shapeCnnLayer(layer, random, [](const CNNLayerConfig& l) {
            return family::configuration::computeWeightMemory(l) <= 512 &&
                   family::configuration::computeNeuronMemory(l) <= 512;
        });
    return config;
}

constexpr std::uint64_t seeds = 24;

using Registers = std::map<std::uint16_t, std::uint16_t>;

TEST(CNN_NAMES_SUITE, GeneratorsMakeEachBlocksRegisterMap) {
    for (std::uint64_t seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto config = randomConfiguration(seed);
        const auto& f = config.factory_settings;
        const auto& debug = config.debug_config;
        const auto& dvs = config.dvs_layer;
        const auto& readout = config.readout;

        const std::uint64_t L = seed % 9;
        const auto& c = config.cnn_layers[L];
        const auto& s = f.cnn_layers_settings[L];
        const auto& d = debug.cnn_layers_config[L];
        const Registers layerCore = {
            {0, ev::generateLCRegister00(c)},     {1, ev::generateLCRegister01(c)},
            {2, ev::generateLCRegister02(c)},     {3, ev::generateLCRegister03(c)},
            {4, ev::generateLCRegister04(c)},     {5, ev::generateLCRegister05(c)},
            {6, ev::generateLCRegister06(s)},     {7, ev::generateLCRegister07(s)},
            {8, ev::generateLCRegister08(d)},     {9, ev::generateLCRegister09(d)},
            {16, ev::generateLCRegister16(c, d)}, {17, ev::generateLCRegister17(c, s)},
            {18, ev::generateLCRegister18(c)},    {19, ev::generateLCRegister19(c, s)},
            {20, ev::generateLCRegister20(s)},    {21, ev::generateLCRegister21(d)},
            {32, ev::generateLCRegister32(c)},    {33, ev::generateLCRegister33(c)},
            {34, ev::generateLCRegister34(c)},    {35, ev::generateLCRegister35(c)},
            {36, ev::generateLCRegister36(c, L)}, {37, ev::generateLCRegister37(c)},
            {38, ev::generateLCRegister38(c)},    {39, ev::generateLCRegister39(c)},
            {40, ev::generateLCRegister40(c)},    {41, ev::generateLCRegister41(c)},
            {42, ev::generateLCRegister42(c)},    {43, ev::generateLCRegister43(c, s)},
            {44, ev::generateLCRegister44(c, s)}, {45, ev::generateLCRegister45(d)},
            {46, ev::generateLCRegister46(d)},
        };
        EXPECT_EQ(ev::toCnnRegisterValues(c, L, s, d), layerCore);
        EXPECT_EQ(Shared::toCnnRegisterValues(c, L, s, d), layerCore);

        const Registers readoutCore = {
            {0, ev::generateRORegister00(f)},        {1, ev::generateRORegister01(f)},
            {2, ev::generateRORegister02(f)},        {3, ev::generateRORegister03(f)},
            {4, ev::generateRORegister04(f)},        {5, ev::generateRORegister05(f)},
            {6, ev::generateRORegister06(f)},        {7, ev::generateRORegister07(f)},
            {8, ev::generateRORegister08(f)},        {9, ev::generateRORegister09(f)},
            {10, ev::generateRORegister10(f)},       {11, ev::generateRORegister11(f)},
            {12, ev::generateRORegister12(readout)}, {13, ev::generateRORegister13(readout)},
            {14, ev::generateRORegister14(readout)}, {15, ev::generateRORegister15(debug.readout)},
        };
        EXPECT_EQ(ev::toReadoutRegisterValues(readout, f, debug.readout), readoutCore);
        EXPECT_EQ(Shared::toReadoutRegisterValues(readout, f, debug.readout), readoutCore);

        const Registers inputInterface = {
            {0, ev::generateIIRegister00(debug, f)},
            {1, ev::generateIIRegister01(debug)},
            {2, ev::generateIIRegister02(debug)},
        };
        EXPECT_EQ(ev::toInputInterfaceRegisterValues(debug, f), inputInterface);
        EXPECT_EQ(Shared::toInputInterfaceRegisterValues(debug, f), inputInterface);

        const Registers dvsCore = {
            {0, ev::generateDVSRegister00(dvs)}, {1, ev::generateDVSRegister01(dvs)},
            {2, ev::generateDVSRegister02(dvs)}, {3, ev::generateDVSRegister03(dvs)},
            {4, ev::generateDVSRegister04(dvs)}, {5, ev::generateDVSRegister05(dvs)},
            {6, ev::generateDVSRegister06(dvs)}, {7, ev::generateDVSRegister07(dvs)},
            {8, ev::generateDVSRegister08(dvs)}, {9, ev::generateDVSRegister09(dvs)},
            {10, ev::generateDVSRegister10(debug.dvs_probe_point)},
            {11, ev::generateDVSRegister11(dvs)},
        };
        EXPECT_EQ(ev::toDVSRegisterValues(dvs, debug.dvs_probe_point), dvsCore);
        EXPECT_EQ(Shared::toDVSRegisterValues(dvs, debug.dvs_probe_point), dvsCore);
        EXPECT_EQ(dvsCore.at(6), 0xA9);
    }
}

TEST(CNN_NAMES_SUITE, RateCodesAndDriveStrength) {
    // factor, stride and pooling code, DVS pooling code
    const std::vector<std::tuple<std::uint64_t, std::uint16_t, std::uint16_t>> factors = {
        {0, 0, 0}, {1, 0, 0}, {2, 1, 1}, {3, 0, 0}, {4, 2, 2}, {5, 0, 0}, {8, 3, 0}, {9, 0, 0}, {16, 0, 0}, {~0ull, 0, 0},
    };
    for (const auto& [factor, code, dvsCode] : factors) {
        EXPECT_EQ(ev::translateCNNStride(factor), code) << factor;
        EXPECT_EQ(ev::translateCNNPooling(factor), code) << factor;
        EXPECT_EQ(ev::translateDVSPooling(factor), dvsCode) << factor;
    }
    for (unsigned strength = 0; strength < 256; ++strength)
        EXPECT_EQ(ev::translateIODriveStrength(static_cast<std::uint8_t>(strength)), strength == 4 ? 1 : 0);
}

// One layer's events are its register map's writes and its three arrays' writes; the whole
// configuration's are the nine layers', then the readout's, the input interface's and the
// DVS core's.
TEST(CNN_NAMES_SUITE, BlocksAndArraysMakeTheWholeTranslation) {
    for (std::uint64_t seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto config = randomConfiguration(seed);
        const auto& f = config.factory_settings;
        const auto& debug = config.debug_config;
        std::vector<ev::InputEvent> events;
        for (std::uint64_t L = 0; L < 9; ++L) {
            const auto& c = config.cnn_layers[L];
            const auto& s = f.cnn_layers_settings[L];
            const auto& d = debug.cnn_layers_config[L];
            std::vector<ev::InputEvent> layer;
            ev::cnnLayerConfigToEvent(c, s, d, L, layer);

            std::vector<ev::InputEvent> parts;
            for (const auto& [index, data] : ev::toCnnRegisterValues(c, L, s, d))
                parts.push_back(ev::WriteRegisterValue{static_cast<std::uint8_t>(L), static_cast<std::uint8_t>(index), data});
            ev::weightsArrayToEvents(L, c.weights, c.weights_kill_bit, parts);
            ev::biasArrayToEvents(L, c.biases, c.biases_kill_bit, parts);
            ev::neuronStatesArrayToEvents(L, c.neurons_initial_value, c.neurons_value_kill_bit, parts);
            ASSERT_EQ(layer, parts) << "layer " << L;
            events.insert(events.end(), layer.begin(), layer.end());
        }
        const auto before = events.size();
        ev::readoutConfigToEvent(config.readout, f, debug.readout, events);
        ev::inputInterfaceConfigToEvent(debug, f, events);
        ev::dvsLayerConfigToEvent(config.dvs_layer, debug.dvs_probe_point, events);
        EXPECT_EQ(events.size() - before, 16u + 3u + 12u);
        EXPECT_EQ(events, Shared::toEvents(config));
    }
}

// (result, report) of one check.
template <class Check>
std::pair<bool, std::string> reported(Check&& check) {
    std::ostringstream out;
    const bool valid = check(out);
    return {valid, out.str()};
}

TEST(CNN_NAMES_SUITE, ValidationPartsReportAsTheWholeDoes) {
    // Layers 0 and 1 (four output features each) write into layer 2's six input features
    // from 0 and from 2: an overlap, and eight features for six.
    Config config;
    testutil::RandomValues random(7);
    for (auto l : {0, 1}) {
        auto& layer = config.cnn_layers[l];
        testutil::shapeCnnLayer(layer, random, [](const CNNLayerConfig&) { return true; });
        layer.dimensions.output_shape.feature_count = 4;
        layer.destinations[0] = {2, true, static_cast<std::uint16_t>(2 * l), 1};
    }
    config.cnn_layers[2].dimensions.input_shape.feature_count = 6;

    // layer, destination, bottom, top of each range, per target layer
    const auto fields = [](const SharedValidation::LayerInputRanges& ranges) {
        std::vector<std::vector<std::vector<long long>>> out;
        for (const std::vector<detail::FeatureRange>& target : ranges) {
            out.emplace_back();
            for (const auto& r : target)
                out.back().push_back({static_cast<long long>(r.layer), static_cast<long long>(r.destination),
                                      static_cast<long long>(r.bottom), static_cast<long long>(r.top)});
        }
        return out;
    };
    const auto ranges = detail::generateLayerInputRanges(config);
    EXPECT_EQ(fields(ranges), fields(SharedValidation::generateLayerInputRanges(config)));
    EXPECT_EQ(fields(ranges)[2], (std::vector<std::vector<long long>>{{0, 0, 0, 3}, {1, 0, 2, 5}}));

    EXPECT_EQ(reported([&](std::ostream& out) { return detail::validateContiguousFeatureSpace(config, out); }),
              std::make_pair(false, std::string("Layer[2]\n"
                                                "\tOverlap between:\n"
                                                "\t\tLayer[0] destination[0] bottom: 0 top: 3 with\n"
                                                "\t\tLayer[1] destination[0] bottom: 2 top: 5\n")));
    std::ostringstream overlaps, gaps;
    detail::reportOverlaps(ranges[2], overlaps);
    detail::reportGaps(ranges[2], gaps);
    EXPECT_EQ(detail::layerToString(2) + "\n" + overlaps.str(),
              reported([&](std::ostream& out) { return detail::validateContiguousFeatureSpace(config, out); }).second);
    EXPECT_EQ(gaps.str(), "");
    EXPECT_EQ(detail::layerToString(9), "DVS");

    // each part under its name, and the shared template's
    using Part = bool (*)(const Config&, std::ostream&);
    const std::vector<std::pair<Part, Part>> wholeParts = {
        {detail::validateContiguousFeatureSpace, SharedValidation::validateContiguousFeatureSpace},
        {detail::validateFeatureCount, SharedValidation::validateFeatureCount},
        {detail::validateInputFeatureSpaceSize, SharedValidation::validateInputFeatureSpaceSize},
    };
    for (const auto& part : wholeParts)
        EXPECT_EQ(reported([&](std::ostream& out) { return part.first(config, out); }),
                  reported([&](std::ostream& out) { return part.second(config, out); }));
    EXPECT_EQ(reported([&](std::ostream& out) { return detail::validateFeatureCount(config, out); }),
              std::make_pair(false, std::string("Layer[2]\n\tInput space feature count does not match target input "
                                                "feature count. 8 versus 6\n")));

    // A layer whose arrays and output size do not match its dimensions.
    CNNLayerConfig layer = config.cnn_layers[0];
    layer.weights = {};
    layer.biases_kill_bit = {};
    layer.neurons_initial_value = {};
    layer.dimensions.output_shape.size.y = static_cast<std::uint8_t>(layer.dimensions.output_shape.size.y + 1);
    using LayerPart = bool (*)(const CNNLayerConfig&, std::ostream&);
    const std::vector<std::pair<LayerPart, LayerPart>> layerParts = {
        {detail::weightsSizeMatchConfig, SharedValidation::weightsSizeMatchConfig},
        {detail::biasesSizeMatchConfig, SharedValidation::biasesSizeMatchConfig},
        {detail::neuronStatesSizeMatchConfig, SharedValidation::neuronStatesSizeMatchConfig},
        {detail::validateInOutDimX, SharedValidation::validateInOutDimX},
        {detail::validateInOutDimY, SharedValidation::validateInOutDimY},
    };
    std::vector<bool> results;
    for (const auto& part : layerParts) {
        const auto got = reported([&](std::ostream& out) { return part.first(layer, out); });
        EXPECT_EQ(got, reported([&](std::ostream& out) { return part.second(layer, out); }));
        results.push_back(got.first);
    }
    EXPECT_EQ(results, (std::vector<bool>{false, false, false, true, false}));
    EXPECT_EQ(reported([&](std::ostream& out) { return detail::validateInOutDim(64, 64, 3, 1, 1, "x", out); }),
              std::make_pair(true, std::string()));
    EXPECT_EQ(reported([&](std::ostream& out) { return detail::validateInOutDim(64, 63, 3, 1, 1, "y", out); }),
              std::make_pair(false, std::string("On y floor((feature_size-filter_size+2*zero_padding)/stride+1) must "
                                                "be 64. Actual: 63\n")));
}

// The arguments of one call of a forwarder of the lists and of the function it forwards
// to: the records of one random configuration (those of layer `layer` where a layer's are
// asked), numbers distinct for each position, so that no two parameters of a call take
// the same value, and a fresh stream or event list for each call to write. The numbers turn
// with `rotation`; at rotation 0 they make validateInOutDim's (input, output, kernel,
// padding, stride) a valid layer: (64 - 3 + 2 * 1) / 2 + 1 = 32.
struct ForwardedArguments {
    static constexpr std::array<std::uint64_t, 7> numbers{64, 32, 3, 1, 2, 4, 8};

    Config config;
    std::uint64_t layer = 0;
    std::size_t rotation = 0;

    template <class T>
    T at(std::size_t position) const {
        const auto& c = config.cnn_layers[layer];
        const auto& f = config.factory_settings;
        const auto& debug = config.debug_config;
        if constexpr (std::is_integral_v<T>) return static_cast<T>(numbers[(position + rotation) % numbers.size()]);
        else if constexpr (std::is_same_v<T, std::string>) return "y";
        else if constexpr (std::is_same_v<T, std::ostringstream> || std::is_same_v<T, std::vector<Shared::Event>>) return T();
        else if constexpr (std::is_same_v<T, Config>) return config;
        else if constexpr (std::is_same_v<T, Shared::CNNLayerConfig>) return c;
        else if constexpr (std::is_same_v<T, Shared::CNNLayerFactorySettings>) return f.cnn_layers_settings[layer];
        else if constexpr (std::is_same_v<T, Shared::CNNLayerDebugConfig>) return debug.cnn_layers_config[layer];
        else if constexpr (std::is_same_v<T, Shared::DVSLayerConfig>) return config.dvs_layer;
        else if constexpr (std::is_same_v<T, Shared::ReadoutConfig>) return config.readout;
        else if constexpr (std::is_same_v<T, Shared::FactorySettings>) return f;
        else if constexpr (std::is_same_v<T, Shared::DebugConfig>) return debug;
        else if constexpr (std::is_same_v<T, Shared::DVSProbePoint>) return debug.dvs_probe_point;
        else if constexpr (std::is_same_v<T, Shared::ReadoutProbePoint>) return debug.readout;
        else if constexpr (std::is_same_v<T, decltype(c.weights)>) return c.weights;
        else if constexpr (std::is_same_v<T, decltype(c.weights_kill_bit)>) return c.weights_kill_bit;
        else if constexpr (std::is_same_v<T, decltype(c.biases)>) return c.biases;
        else if constexpr (std::is_same_v<T, decltype(c.biases_kill_bit)>) return c.biases_kill_bit;
        else if constexpr (std::is_same_v<T, decltype(c.neurons_initial_value)>) return c.neurons_initial_value;
        else if constexpr (std::is_same_v<T, decltype(c.neurons_value_kill_bit)>) return c.neurons_value_kill_bit;
        else static_assert(!std::is_same_v<T, T>, "a parameter type of the lists without an argument here");
    }
};

// What a parameter is given: a stream to write for an output stream, else a value of its type.
template <class Parameter>
using Given = std::conditional_t<std::is_same_v<Parameter, std::ostream&>, std::ostringstream, std::decay_t<Parameter>>;

// The forms in which outcomes are compared: what a stream was given, a range's fields.
template <class T>
T comparable(const T& value) {
    return value;
}
inline std::string comparable(const std::ostringstream& out) { return out.str(); }
inline std::vector<std::vector<std::vector<long long>>> comparable(const SharedValidation::LayerInputRanges& ranges) {
    std::vector<std::vector<std::vector<long long>>> fields;
    for (const auto& target : ranges) {
        fields.emplace_back();
        for (const auto& r : target)
            fields.back().push_back({static_cast<long long>(r.layer), static_cast<long long>(r.destination),
                                     static_cast<long long>(r.bottom), static_cast<long long>(r.top)});
    }
    return fields;
}

// What the call writes to a parameter: only a non-const reference's counts.
template <class Parameter, class Held>
auto written(const Held& held) {
    if constexpr (std::is_lvalue_reference_v<Parameter> && !std::is_const_v<std::remove_reference_t<Parameter>>)
        return comparable(held);
    else
        return std::monostate();
}

// A call's result (or the text of what it threw) and what it wrote to its parameters.
template <class R, class... A, std::size_t... I>
auto outcomeOf(R (*function)(A...), const ForwardedArguments& arguments, std::index_sequence<I...>) {
    std::tuple<Given<A>...> given{arguments.template at<Given<A>>(I)...};
    using Result = decltype(comparable(std::declval<std::conditional_t<std::is_void_v<R>, std::monostate, R>>()));
    std::optional<Result> result;
    std::string thrown;
    try {
        if constexpr (std::is_void_v<R>) {
            function(std::get<I>(given)...);
            result.emplace();
        } else {
            result.emplace(comparable(function(std::get<I>(given)...)));
        }
    } catch (const std::exception& error) {
        thrown = error.what();
    }
    return std::make_tuple(result, thrown, written<A>(std::get<I>(given))...);
}

template <class R, class... A>
auto outcomeOf(R (*function)(A...), const ForwardedArguments& arguments) {
    return outcomeOf(function, arguments, std::index_sequence_for<A...>());
}

// Every function of the lists under the family's name gives what the shared template's
// gives, called with the same arguments: a forwarder that passes one parameter in
// another's place, or calls another function, answers otherwise.
TEST(CNN_NAMES_SUITE, EveryForwarderPassesItsArgumentsToItsFunction) {
    std::ostringstream verdict;
    EXPECT_TRUE(SharedValidation::validateInOutDim(64, 32, 3, 1, 2, "x", verdict)) << verdict.str();
    for (std::size_t rotation = 0; rotation < ForwardedArguments::numbers.size(); ++rotation) {
        const ForwardedArguments values{randomConfiguration(rotation), rotation % 9, rotation};
        const auto same = [&](const char* name, auto forwarder, auto function) {
            EXPECT_TRUE(outcomeOf(forwarder, values) == outcomeOf(function, values)) << name << ", rotation " << rotation;
        };
#define CNN_NAMES_TRANSLATION_(result, name, parameters, arguments) same(#name, &ev::name, &Shared::name);
#define CNN_NAMES_VALIDATION_(result, name, parameters, arguments) \
    same(#name, &detail::name, &SharedValidation::name);
        CNN_TRANSLATION_FUNCTIONS(CNN_NAMES_TRANSLATION_)
        CNN_VALIDATION_PARTS(CNN_NAMES_VALIDATION_)
#undef CNN_NAMES_TRANSLATION_
#undef CNN_NAMES_VALIDATION_
    }
}

// The bounds the checks use, under the family's name.
static_assert(family::CNN_MAX_PADDING == 7 && family::CNN_MAX_KERNEL_SIZE == 16 &&
              family::CNN_MAX_FEATURE_NUMBER == 1024 && family::CNN_MAX_OUTPUT_FEATURE_SIZE == 64 &&
              family::CNN_MIN_LOW_THRESHOLD == -32768 && family::CNN_STRIDE_VALUES[3] == 8 &&
              family::DVS_POOLING_VALUES.size() == 3 && family::DVS_CURRENT_CONTROL_MAX == 15);

}  // namespace cnn_family_names
}  // namespace
