/*
 * Feeds valid and deliberately wrong tarn2 configurations to the validators and compares both the
 * verdict and the exact report text. The helpers shape and route build layers whose tensors fit
 * their dimensions, so that a test can then break one property, and check collects the returned
 * bool together with what was written to the stream. Because whole strings are compared, the tests
 * also pin the order of the checks, which of them stop at a first error and which go on, and the
 * closing line that an enclosing section adds. Some tests call a single step such as
 * validateFeatureCount directly, to keep messages of other checks out of the text.
 */
#include "support/bytes.hpp"
#include "tarn2/validation.hpp"
#include "util/tensor_report.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

using namespace tarn2::configuration;

// Gives a layer the geometry and matching tensors: `in` input and `out` output
// features, square sizes, kernel 1, stride 1.
void shape(CnnLayerConfig& layer, std::uint16_t in, std::uint16_t out, std::uint8_t inSize = 1, std::uint8_t outSize = 1) {
    auto& d = layer.dimensions;
    d.input_shape = {in, {inSize, inSize}};
    d.output_shape = {out, {outSize, outSize}};
    // This is the kernel that takes inSize to outSize at stride 1 without padding: 5 to 3 needs 5
    // - 3 + 1 = 3. Stride and padding are not set here, so the layer passed in must still have its
    // defaults, and outSize must not exceed inSize or the cast would wrap.
    d.kernel_size = static_cast<std::uint8_t>(inSize - outSize + 1);
    // The tensors are rebuilt after the dimensions because the validator compares the two. A test
    // that changes a dimension later has to replace the affected arrays itself, or expect a report
    // about them.
    layer.weights = util::tensor::Array<std::int8_t, 4>(out, in, d.kernel_size, d.kernel_size);
    layer.weights_kill_bit = util::tensor::Array<bool, 4>(out, in, d.kernel_size, d.kernel_size);
    layer.biases = util::tensor::Array<std::int16_t, 1>(out);
    layer.biases_kill_bit = util::tensor::Array<bool, 1>(out);
    layer.neurons_initial_value = util::tensor::Array<std::int16_t, 3>(out, outSize, outSize);
    layer.neurons_value_kill_bit = util::tensor::Array<bool, 3>(out, outSize, outSize);
}

// Overwrites slot d completely and enables it, so calling it again for the same slot moves the
// route rather than adding a second one.
void route(CnnLayerConfig& source, std::size_t d, std::uint8_t target, std::uint16_t shift, std::uint8_t pooling = 1) {
    source.destinations[d] = CnnLayerDestination{target, true, shift, pooling};
}

// Forwards to whichever validate overload fits the arguments, with the stream last. For a single
// layer the layer number is passed too, written as 0ul so that the deduced type is already an
// unsigned integer.
template <class... A>
std::pair<bool, std::string> check(const A&... args) {
    std::ostringstream out;
    const bool ok = validate(args..., out);
    return {ok, out.str()};
}

TEST(Tarn2Validation, DefaultConfigurationIsValidAndSilent) {
    EXPECT_EQ(check(TarnConfiguration{}), std::make_pair(true, std::string()));
    TarnConfiguration bad;
    // One wrong field yields two lines: the field's own message and then that of the section
    // holding it. The wrapper validateConfiguration returns the same pair of verdict and text that
    // check assembles.
    bad.readout.p2s_input_selection = 4;
    EXPECT_EQ(tarn2::validateConfiguration(bad),
              std::make_pair(false, std::string("P2S input mode must be in [0,3]. Actual: 4\n"
                                                "Readout layer is configured incorrectly.\n")));
}

TEST(Tarn2Validation, FeatureSpaceGapsOverlapsAndCounts) {
    const std::string gap =
        "Layer[1]\n\tGap between:\n\t\tLayer[0] destination[0] bottom: 0 top: 15 with\n"
        "\t\tLayer[2] destination[0] bottom: 20 top: 35\n"
        "Layer[1]\n\tInput space feature count does not match target input feature count. 32 versus 36\n";
    TarnConfiguration config;
    shape(config.cnn_layers[0], 1, 16);
    // The target expects 36 features, which equals the highest position plus one, yet the count is
    // still reported. The check adds up the sizes of the ranges, 16 + 16 = 32, and does not use
    // the top position.
    shape(config.cnn_layers[1], 36, 1);
    shape(config.cnn_layers[2], 1, 16);
    route(config.cnn_layers[0], 0, 1, 0);
    route(config.cnn_layers[2], 0, 1, 20);
    EXPECT_EQ(check(config), std::make_pair(false, gap));

    // two sources at shift 0: one overlap, no gap; 32 features where 16 are expected
    route(config.cnn_layers[2], 0, 1, 0);
    shape(config.cnn_layers[1], 16, 1);
    EXPECT_EQ(check(config),
              std::make_pair(false, std::string("Layer[1]\n\tOverlap between:\n\t\tLayer[0] destination[0] bottom: 0 top: 15 with\n"
                                                "\t\tLayer[2] destination[0] bottom: 0 top: 15\n"
                                                "Layer[1]\n\tInput space feature count does not match target input "
                                                "feature count. 32 versus 16\n")));

    // three sources, the first two side by side: the gap after the second is the only one
    TarnConfiguration three;
    for (int source : {0, 2, 3}) shape(three.cnn_layers[source], 1, 16);
    shape(three.cnn_layers[1], 56, 1);
    // The ranges are 0 to 15, 16 to 31 and 40 to 55. The first two touch, since 15 + 1 = 16, so
    // only the second pair is reported, and the sum 48 misses the expected 56.
    route(three.cnn_layers[0], 0, 1, 0);
    route(three.cnn_layers[2], 0, 1, 16);
    route(three.cnn_layers[3], 0, 1, 40);
    EXPECT_EQ(check(three),
              std::make_pair(false, std::string("Layer[1]\n\tGap between:\n\t\tLayer[2] destination[0] bottom: 16 top: 31 with\n"
                                                "\t\tLayer[3] destination[0] bottom: 40 top: 55\n"
                                                "Layer[1]\n\tInput space feature count does not match target input "
                                                "feature count. 48 versus 56\n")));

    // a single range that starts at 5 and reaches beyond 1023
    TarnConfiguration shifted;
    shape(shifted.cnn_layers[0], 1, 16);
    shape(shifted.cnn_layers[1], 16, 1);
    // A range's top is shift plus feature count minus one, here 1020 + 16 - 1 = 1035, beyond the
    // 1023 that ten bits can hold. The count of 16 matches the target, so no third message
    // appears.
    route(shifted.cnn_layers[0], 1, 1, 1020);
    std::ostringstream out;
    EXPECT_FALSE(validateFeatureCount(shifted, out));
    EXPECT_EQ(out.str(), "Layer[1]\n\tInput range does not start from 0. Bottom: 1020\n"
                         "Layer[1] input feature space top is out of bounds; top:1035 Max: 1023\n");
}

TEST(Tarn2Validation, DvsFeatureCountDependsOnMergeAndChannels) {
    // Without merging, the DVS delivers 2 features whatever the two channel flags say, as the
    // first case has both off. With merging, one enabled channel gives 1 feature, and with both
    // off there is no range at all.
    struct Case {
        bool merge, on, off;
        std::uint16_t expectedFeatures;  // 0: the layer receives no range
    };
    for (const auto& c : {Case{false, false, false, 2}, Case{true, true, false, 1}, Case{true, false, true, 1},
                          Case{true, false, false, 0}}) {
        TarnConfiguration config;
        config.dvs_layer.merge = c.merge;
        config.dvs_layer.on_channel = c.on;
        config.dvs_layer.off_channel = c.off;
        config.dvs_layer.destinations[0] = DvsLayerDestination{0, true};
        config.dvs_layer.cut = {0, 0};
        // Five input features match none of the cases, so a mismatch message is provoked whenever
        // a range exists, and its text reveals the count that was computed.
        shape(config.cnn_layers[0], 5, 1);
        std::ostringstream out;
        const auto ranges = generateLayerInputRanges(config);
        validateFeatureCount(config, out);
        if (c.expectedFeatures == 0) {
            // A layer that receives nothing is not compared with its declared input count, so the
            // 5 expected features pass without a message.
            EXPECT_TRUE(ranges[0].empty());
            EXPECT_EQ(out.str(), "");
        } else {
            ASSERT_EQ(ranges[0].size(), 1u);
            // The DVS is entered as source 9, the number after the last CNN layer, which keeps it
            // apart from layers 0 to 8 in the same list of ranges.
            EXPECT_EQ(ranges[0][0].layer, 9);
            EXPECT_EQ(out.str(), "Layer[0]\n\tInput space feature count does not match target input feature count. " +
                                     std::to_string(c.expectedFeatures) + " versus 5\n");
        }
    }
}

TEST(Tarn2Validation, InputSizesMustMatchPooledSourceSizes) {
    TarnConfiguration config;
    shape(config.cnn_layers[0], 1, 1, 8, 8);
    shape(config.cnn_layers[1], 1, 1, 3, 3);
    // Pooling divides the source's output size before the comparison: 8 / 2 = 4 is not 3, so both
    // axes are reported. The message prints the size before pooling and the pooling factor
    // separately.
    route(config.cnn_layers[0], 1, 1, 0, 2);
    config.dvs_layer.destinations[1] = DvsLayerDestination{3, true};
    // The cut is the last included coordinate, so 63 means 64 pixels counted from origin 0.
    // Pooling by 2 and 4 leaves 32 and 16; x agrees with the layer's 32 and only y is reported,
    // this time with the size after pooling.
    config.dvs_layer.cut = {63, 63};
    config.dvs_layer.pooling = {2, 4};
    shape(config.cnn_layers[3], 2, 1, 32, 16);
    std::ostringstream out;
    EXPECT_FALSE(validateInputFeatureSpaceSize(config, out));
    EXPECT_EQ(out.str(), "Layer[1] input size x: 3 different than Layer[0] output size x: 8 pooling: 2\n"
                         "Layer[1] input size y: 3 different than Layer[0] output size y: 8 pooling: 2\n"
                         "Layer[3] input size y: 32 different than DVS output size y: 16\n");
}

// Destinations outside the nine layers and poolings of 0 are reported by the field
// checks; the feature-space steps neither index nor divide by them.
TEST(Tarn2Validation, BadDestinationsAreReportedNotFollowed) {
    TarnConfiguration config;
    route(config.cnn_layers[0], 0, 12, 0, 0);
    config.dvs_layer.destinations[1] = DvsLayerDestination{200, true};
    config.dvs_layer.pooling = {0, 0};
    const auto [ok, text] = check(config);
    EXPECT_FALSE(ok);
    // Messages run from the inside out: the field, then its destination, then the layer. No
    // feature count or size message follows, which shows that the unusable routes were left out of
    // those steps.
    EXPECT_EQ(text, "Destination Layer must be in [0,8]. Actual: 12\n"
                    "Pooling must be in {1, 2, 4, 8}. Actual: 0\n"
                    "Layer[0] Destination[0] is configured incorrectly.\n"
                    "Layer[0] is configured incorrectly \n"
                    "Destination Layer must be in [0,8]. Actual: 200\n"
                    "DVS Destination[1] is configured incorrectly.\n"
                    "Pooling x must be in {1, 2, 4}. Actual: 0\n"
                    "Pooling y must be in {1, 2, 4}. Actual: 0\n"
                    "DVS Layer is configured incorrectly.\n");
}

TEST(Tarn2Validation, LayerChecksRunInOrderAndSkipAfterBadDimensions) {
    CnnLayerConfig layer;
    // A stride outside the allowed set ends the layer's own checks, but its destinations are still
    // examined. That is why the shift message below appears while the negative threshold stays
    // unreported.
    layer.dimensions.stride.x = 3;
    layer.threshold_high = -5;                 // not checked: the dimensions failed
    layer.destinations[1].feature_shift = 1024;
    EXPECT_EQ(check(layer, 0ul),
              std::make_pair(false, std::string("Stride x must be in {1, 2, 4, 8}. Actual: 3\n"
                                                "Feature shift must be in [0,1023]. Actual: 1024\n"
                                                "Layer[0] Destination[1] is configured incorrectly.\n")));

    // The same stride error inside a whole configuration gains a closing line naming the layer,
    // which the single-layer overload does not write.
    TarnConfiguration config;
    config.cnn_layers[4].dimensions.stride.x = 3;
    EXPECT_EQ(check(config), std::make_pair(false, std::string("Stride x must be in {1, 2, 4, 8}. Actual: 3\n"
                                                               "Layer[4] is configured incorrectly \n")));

    CnnLayerConfig sized;
    shape(sized, 1, 1, 5, 3);
    // Only the initial values are resized to the new width of 4, so the kill bits, still
    // [1][3][3], are reported. The expected width comes from the formula: (5 - 3 + 0) / 1 + 1 = 3.
    // Unlike a bad stride, this mismatch does not stop the threshold checks that follow.
    sized.dimensions.output_shape.size.x = 4;
    sized.neurons_initial_value = util::tensor::Array<std::int16_t, 3>(1, 4, 3);
    sized.threshold_high = -1;
    sized.threshold_low = 1;
    EXPECT_EQ(check(sized, 2ul),
              std::make_pair(false, std::string("Neuron values kill bit must have dimensions [1][4][3]\n"
                                                "On x floor((feature_size-filter_size+2*zero_padding)/stride+1) must be 3. Actual: 4\n"
                                                "Threshold high must be in [0,32767]. Actual: -1\n"
                                                "Threshold low must be in [-32768,0]. Actual: 1\n")));
}

// The translation reads each element through the array's offsets, Python shows the values
// in row-major order of the dimensions: an array on which the two differ, or whose values
// do not fill its dimensions, is refused, one line per array.
TEST(Tarn2Validation, TensorLayoutsTheTranslationWouldMisreadAreRefused) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing, and
        // it keeps Case an aggregate that can be filled with braces.
        void (*change)(CnnLayerConfig&);
        const char* text;
    };
    // An offset is the product of the dimensions after it, so weights of [1][1][2][2] need
    // [4][4][2][1]. With zeros, the four positions would read the same element. With two offsets
    // of 2^63, the position where both indexes are 1 adds up to 2^64, which wraps to 0 and would
    // look like a valid index. The last case expects two lines, since the comparison with the
    // layer's dimensions is separate from the count of values.
    const std::vector<Case> cases{
        {"weights offsets all zero", [](CnnLayerConfig& l) { l.weights.offsets = {0, 0, 0, 0}; },
         "Weights array offsets must be: [4][4][2][1]. Actual: [0][0][0][0]\n"},
        {"weights offsets of a larger array", [](CnnLayerConfig& l) { l.weights.offsets = {4, 4, 0, 0}; },
         "Weights array offsets must be: [4][4][2][1]. Actual: [4][4][0][0]\n"},
        {"kill bit offsets beyond the storage",
         [](CnnLayerConfig& l) { l.weights_kill_bit.offsets = {4, 4, 1ull << 63, 1ull << 63}; },
         "Weights kill bit array offsets must be: [4][4][2][1]. "
         "Actual: [4][4][9223372036854775808][9223372036854775808]\n"},
        {"bias offsets", [](CnnLayerConfig& l) { l.biases.offsets = {2}; },
         "Biases array offsets must be: [1]. Actual: [2]\n"},
        {"bias kill bit offsets", [](CnnLayerConfig& l) { l.biases_kill_bit.offsets = {0}; },
         "Biases kill bit array offsets must be: [1]. Actual: [0]\n"},
        {"neuron offsets", [](CnnLayerConfig& l) { l.neurons_initial_value.offsets = {0, 1, 1}; },
         "Neuron values offsets must be: [1][1][1]. Actual: [0][1][1]\n"},
        {"neuron kill bit offsets", [](CnnLayerConfig& l) { l.neurons_value_kill_bit.offsets = {1, 1, 7}; },
         "Neuron values kill bit offsets must be: [1][1][1]. Actual: [1][1][7]\n"},
        {"weights short of values", [](CnnLayerConfig& l) { l.weights.values.pop_back(); },
         "Weights array holds 3 values but its dimensions [1][1][2][2] need 4\n"},
        {"kill bits beyond the dimensions", [](CnnLayerConfig& l) { l.neurons_value_kill_bit.values.push_back(true); },
         "Neuron values kill bit holds 2 values but its dimensions [1][1][1] need 1\n"},
        {"dimensions whose product leaves 64 bits",
         [](CnnLayerConfig& l) { l.biases.dimensions = {~0ull}; },
         "Biases array must have dimension [1]\n"
         "Biases array holds 1 values but its dimensions [18446744073709551615] need 18446744073709551615\n"},
    };
    for (const auto& c : cases) {
        // A new configuration for each case, first confirmed to be valid and silent, ensures that
        // the text compared afterwards results from that single change.
        TarnConfiguration config;
        shape(config.cnn_layers[2], 1, 1, 2, 1);
        EXPECT_EQ(check(config), std::make_pair(true, std::string())) << c.what;
        c.change(config.cnn_layers[2]);
        EXPECT_EQ(check(config), std::make_pair(false, std::string(c.text) + "Layer[2] is configured incorrectly \n"))
            << c.what;
    }
    // Arrays whose dimensions name no element read nothing: their offsets do not matter.
    util::tensor::Array<std::int16_t, 3> empty;
    empty.dimensions = {0, 3, 3};
    empty.offsets = {5, 5, 5};
    std::ostringstream out;
    EXPECT_TRUE(util::tensor::reportIfNotLaidOutRowMajor(empty, "Neuron values", out));
    EXPECT_EQ(out.str(), "");
}

TEST(Tarn2Validation, MemoryNeedsAgainstPerLayerLimits) {
    CnnLayerConfig big;
    // The weight need is 1024 * 64 * 16 * 16 = 16777216. The tensors are left at their defaults,
    // which avoids allocating that much; the six messages about their dimensions come first, and
    // the memory check runs in spite of them.
    big.dimensions.input_shape = {1024, {16, 16}};
    big.dimensions.output_shape = {64, {1, 1}};
    big.dimensions.kernel_size = 16;
    EXPECT_EQ(computeWeightMemory(big), 16777216u);
    EXPECT_EQ(check(big, 5ul),
              std::make_pair(false, std::string("Weights array must have dimensions [64][1024][16][16]\n"
                                                "Weights kill bit array must have dimensions [64][1024][16][16]\n"
                                                "Biases array must have dimension [64]\n"
                                                "Biases kill bit array must have dimension [64]\n"
                                                "Neuron values must have dimensions [64][1][1]\n"
                                                "Neuron values kill bit must have dimensions [64][1][1]\n"
                                                "Weight memory requirements 16777216 exceeds 65536\n")));

    CnnLayerConfig neurons;
    shape(neurons, 1, 16, 64, 64);
    // With padding 1 on both sides a kernel of 3 keeps the size: (64 - 3 + 2) / 1 + 1 = 64. Since
    // shape chose a kernel of 1, both weight arrays must be rebuilt to match.
    neurons.dimensions.kernel_size = 3;
    neurons.dimensions.padding = {1, 1};
    neurons.weights = util::tensor::Array<std::int8_t, 4>(16, 1, 3, 3);
    neurons.weights_kill_bit = util::tensor::Array<bool, 4>(16, 1, 3, 3);
    EXPECT_EQ(computeNeuronMemory(neurons), 65536u);
    // The layer number selects the limit: 16 * 64 * 64 = 65536 neurons are accepted for layer 0
    // but exceed the 32768 of layer 3, with the configuration itself unchanged.
    EXPECT_EQ(check(neurons, 0ul), std::make_pair(true, std::string()));
    EXPECT_EQ(check(neurons, 3ul),
              std::make_pair(false, std::string("Neuron memory requirements 65536 exceeds 32768\n")));

    // a padded input smaller than the kernel is never reported for neuron memory
    CnnLayerConfig small;
    small.dimensions.input_shape = {1, {2, 100}};
    small.dimensions.output_shape = {1024, {1, 1}};
    small.dimensions.kernel_size = 5;
    // The need is worked out from input, kernel and padding, not from the declared 1 x 1 output,
    // which would give 1024. On x, 2 - 5 is negative, and the result is 0 instead of a negative
    // number turned into a huge unsigned one.
    EXPECT_EQ(computeNeuronMemory(small), 0u);
    // This layer has other errors, such as missing tensors, so the test looks only for the absence
    // of the memory message and leaves the rest of the text open.
    EXPECT_EQ(check(small, 8ul).second.find("Neuron memory"), std::string::npos);

    // Limits exist for layers 0 to 8. A number beyond them is a caller's mistake and throws, in
    // contrast to bad configuration values, which are reported as text.
    EXPECT_THROW(check(neurons, 9ul), std::out_of_range);
    EXPECT_THROW(tarn2::getMaximumWeightMemory(9), std::out_of_range);
    EXPECT_EQ(tarn2::getOutputSize(5, 7, 0, 2), 0);  // (5 - 7) / 2 + 1, truncated toward zero
    // The last argument is the stride; 0 yields a size of 0 rather than a division by zero.
    EXPECT_EQ(tarn2::getOutputSize(64, 3, 1, 0), 0);
}

TEST(Tarn2Validation, FactoryDebugDvsAndReadoutTexts) {
    // Errors are planted in four sections at once to show that one failing section does not keep
    // the next from being checked. They are reported in the order DVS, factory, debug and readout,
    // whatever order the assignments have here.
    TarnConfiguration config;
    auto& factory = config.factory_config;
    factory.cnn_layers[2].leak.clock_pulse = 64;
    factory.cnn_layers[2].leak.macro_read = 9;  // not reached: the memory stops at its first fault
    factory.cnn_layers[5].kernel.macro_read = 4;
    factory.neurons[3].clock_delay = 8;
    factory.neurons[3].reset_delay = 8;  // not reached
    factory.neurons[4].reset_delay = 9;
    factory.out_num_channels = 0;
    // In contrast to the memory timing and the readout neurons, the DVS core settings do not stop
    // at the first error: P5 and out 3 are both expected in the text. The two BIST timings below
    // behave the same way.
    factory.dvs.current_control_p5 = 16;
    factory.dvs.current_out3 = 64;
    config.debug_config.cnn_layers_config[1].kernel_bist_read_timing = 4;
    config.debug_config.cnn_layers_config[1].neuron_bist_read_timing = 5;
    config.dvs_layer.destinations[0].layer = 9;  // disabled, still checked
    config.dvs_layer.origin = {130, 128};
    // Only x is out of range; 127 is the highest accepted value, so y adds no message. For the
    // origin above, both axes are wrong and y is reported before x.
    config.dvs_layer.cut = {200, 127};
    config.readout.input_address_interpretation = 4;
    config.readout.p2s_input_selection = 5;
    EXPECT_EQ(check(config),
              std::make_pair(false, std::string("Destination Layer must be in [0,8]. Actual: 9\n"
                                                "DVS Destination[0] is configured incorrectly.\n"
                                                "Origin y must be in [0,127]. Actual: 128\n"
                                                "Origin x must be in [0,127]. Actual: 130\n"
                                                "Cut x must be in [0,127]. Actual: 200\n"
                                                "DVS Layer is configured incorrectly.\n"
                                                "Timing control SRAM clock pulse must be in [0,63]. Actual: 64\n"
                                                "Leak timing control is configured incorrectly\n"
                                                "Layer [2] is configured incorrectly.\n"
                                                "Timing control SRAM marco read must be in [0,3]. Actual: 4\n"
                                                "Kernel timing control is configured incorrectly\n"
                                                "Layer [5] is configured incorrectly.\n"
                                                "Neuron clock delay must be in [0,7]. Actual: 8\n"
                                                "Readout neuron [3] is configured incorrectly.\n"
                                                "Neuron reset delay must be in [0,7]. Actual: 9\n"
                                                "Readout neuron [4] is configured incorrectly.\n"
                                                "Number of parallel output channels must be in [1,3]. Actual: 0\n"
                                                "Current control P5 must be in [0,15]. Actual: 16\n"
                                                "Current out 3 must be in [0,63]. Actual: 64\n"
                                                "Factory configuration is configured incorrectly.\n"
                                                "Kernel BIST read timing must be in [0,3]. Actual: 4\n"
                                                "Neuron BIST read timing must be in [0,3]. Actual: 5\n"
                                                "Layer [1] is configured incorrectly.\n"
                                                "Debug configuration is configured incorrectly.\n"
                                                "Input address interpretation must be in [0,3]. Actual: 4\n"
                                                "P2S input mode must be in [0,3]. Actual: 5\n"
                                                "Readout layer is configured incorrectly.\n")));
}

}  // namespace
