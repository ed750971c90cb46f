// Configurations and the exact report each one gets from validation. Shared by the
// tarn validation test and the mirel parity test.
#pragma once

#include "support/tarn_family_fixture.hpp"
#include "tarn/configuration.hpp"

#include <functional>
#include <string>
#include <vector>

namespace tarntest {

// Each entry pairs an edit of a configuration with the verdict and the complete text that
// validation has to give for it. Most entries go through shapeLayer or shapeFeatures first, so
// that dimensions and tensors agree and the report holds just the lines the case is about. Further
// edits that change a neuron dimension then rebuild the neuron arrays by hand for the same reason.
// A test walks the list, applies `change` to a configuration and compares the outcome with `valid`
// and `text`.
struct ValidationCase {
    const char* what;
    // Writes just the fields its case needs and relies on defaults for the rest, so it wants a
    // fresh default configuration. One carried over from another case would keep that case's
    // destinations and add lines to the report.
    std::function<void(tarn::configuration::TarnConfiguration&)> change;
    bool valid;
    // Compared as a whole, so the order of the lines, the tabs and the final newline all count.
    // Empty for the valid cases.
    std::string text;
};

// Builds a new list on each call. The expected texts also fix the order of a report: findings
// between layers come before the findings inside a single layer, and each group of the latter ends
// with a line naming its owner.
inline std::vector<ValidationCase> validationCases() {
    using Config = tarn::configuration::TarnConfiguration;
    return {
        {"default configuration", [](Config&) {}, true, ""},
        {"overlapping ranges and a wrong count",
         [](Config& c) {
             // Four features shifted by 0 fill 0 to 3, and four shifted by 2 fill 2 to 5. Layer 2
             // takes 6, which equals the span 0 to 5, yet the count line still appears because the
             // sources are summed: 4 + 4 = 8.
             shapeFeatures(c.cnn_layers[0], 1, 4);
             shapeFeatures(c.cnn_layers[1], 1, 4);
             shapeFeatures(c.cnn_layers[2], 6, 1);
             c.cnn_layers[0].destinations[0] = {2, true, 0, 1};
             c.cnn_layers[1].destinations[0] = {2, true, 2, 1};
         },
         false,
         "Layer[2]\n"
         "\tOverlap between:\n"
         "\t\tLayer[0] destination[0] bottom: 0 top: 3 with\n"
         "\t\tLayer[1] destination[0] bottom: 2 top: 5\n"
         "Layer[2]\n"
         "\tInput space feature count does not match target input feature count. 8 versus 6\n"},
        {"a gap between two ranges",
         [](Config& c) {
             // The ranges are 0 to 1 and 4 to 5, leaving 2 and 3 unfed. The sum 2 + 2 matches the
             // 4 inputs, so the gap is the sole finding. Using slot 1 of layer 1 shows that the
             // report names the actual destination index.
             shapeFeatures(c.cnn_layers[0], 1, 2);
             shapeFeatures(c.cnn_layers[1], 1, 2);
             shapeFeatures(c.cnn_layers[2], 4, 1);
             c.cnn_layers[1].destinations[1] = {2, true, 4, 1};
             c.cnn_layers[0].destinations[0] = {2, true, 0, 1};
         },
         false,
         "Layer[2]\n"
         "\tGap between:\n"
         "\t\tLayer[0] destination[0] bottom: 0 top: 1 with\n"
         "\t\tLayer[1] destination[1] bottom: 4 top: 5\n"},
        {"a single range starting at 5",
         [](Config& c) { c.cnn_layers[0].destinations[0] = {1, true, 5, 1}; },
         false,
         "Layer[1]\n\tInput range does not start from 0. Bottom: 5\n"},
        {"a range above feature 1023",
         [](Config& c) { c.cnn_layers[0].destinations[0] = {1, true, 1023, 1}; c.cnn_layers[4].destinations[0] = {1, true, 1024, 1};
             // Two inputs match the two single-feature sources at 1023 and 1024, which keeps a
             // count line out. The ranges touch, so there is no gap line either. Shift 1024 is
             // reported twice, as the top of layer 1's input space and as a field out of range in
             // layer 4.
             shapeFeatures(c.cnn_layers[1], 2, 1); },
         false,
         "Layer[1]\n\tInput range does not start from 0. Bottom: 1023\n"
         "Layer[1] input feature space top is out of bounds; top:1024 Max: 1023\n"
         "Feature shift must be in [0,1023]. Actual: 1024\n"
         "Layer[4] Destination[0] is configured incorrectly ^^^^^^\n"
         "Layer[4] is configured incorrectly ^^^^^^\n"},
        {"DVS with two features into a smaller layer",
         [](Config& c) {
             // Two input features match what the unmerged DVS delivers, so only the sizes differ,
             // with one line for each axis.
             shapeLayer(c.cnn_layers[0], 2, 1, 1, 64, 64);
             c.dvs_layer.destinations[0] = {0, true};
         },
         false,
         "Layer[0] input size x: 64 different than DVS output size x: 128\n"
         "Layer[0] input size y: 64 different than DVS output size y: 128\n"},
        {"merged DVS counts one feature",
         [](Config& c) {
             // Stride 2 brings 128 down to floor((128 - 1) / 2 + 1) = 64, the largest output size
             // allowed, so the layer itself is valid. The two inputs then clash only with the
             // single feature left by merging.
             shapeLayer(c.cnn_layers[0], 2, 1, 1, 128, 64, 0, 2);
             c.dvs_layer.merge = true;
             c.dvs_layer.destinations[1] = {0, true};
         },
         false,
         "Layer[0]\n\tInput space feature count does not match target input feature count. 1 versus 2\n"},
        {"pooled sizes between CNN layers",
         [](Config& c) {
             shapeLayer(c.cnn_layers[0], 1, 1, 1, 4, 4);
             auto& l = c.cnn_layers[1];
             shapeLayer(l, 1, 1, 1, 2, 2);
             // Layer 0's output of 4 pooled by 2 gives 2, which y still matches and x no longer
             // does. The output x moves to 3 as well, since kernel 1 and stride 1 keep the size;
             // otherwise layer 1 would add a line of its own.
             l.dimensions.input_shape.size.x = 3;
             l.dimensions.output_shape.size.x = 3;
             // The neuron arrays are indexed feature, x, y, so they have to be rebuilt as 1, 3, 2
             // after x changed. The weights depend on feature counts and kernel alone and stay as
             // they are.
             l.neurons_initial_value = decltype(l.neurons_initial_value)(1, 3, 2);
             l.neurons_value_kill_bit = decltype(l.neurons_value_kill_bit)(1, 3, 2);
             c.cnn_layers[0].destinations[0] = {1, true, 0, 2};
         },
         false,
         "Layer[1] input size x: 3 different than Layer[0] output size x: 4 pooling: 2\n"},
        {"weight memory beyond layer 0's 16384 words",
         [](Config& c) { shapeLayer(c.cnn_layers[0], 64, 64, 3, 3, 1); },
         false,
         "Weight memory requirements 65536 exceeds 16384\n"
         "Layer[0] is configured incorrectly ^^^^^^\n"},
        {"the same layer as layer 5 fits", [](Config& c) { shapeLayer(c.cnn_layers[5], 64, 64, 3, 3, 1); }, true, ""},
        {"neuron memory: fits layer 0, not layer 3",
         [](Config& c) {
             // Padding 1 keeps the size: 64 - 3 + 2 + 1 = 64. The need is 16 * 64 * 64 = 65536
             // neurons, twice the limit of layer 3, while layer 0 takes the same shape without a
             // line.
             shapeLayer(c.cnn_layers[0], 1, 16, 3, 64, 64, 1);
             shapeLayer(c.cnn_layers[3], 1, 16, 3, 64, 64, 1);
         },
         false,
         "Neuron memory requirements 65536 exceeds 32768\n"
         "Layer[3] is configured incorrectly ^^^^^^\n"},
        {"padded input smaller than the kernel: no neuron memory line",
         [](Config& c) { shapeLayer(c.cnn_layers[8], 1, 1024, 4, 2, 1); },
         false,
         "On x floor((feature_size-filter_size+2*zero_padding)/stride+1) must be -1. Actual: 1\n"
         "On y floor((feature_size-filter_size+2*zero_padding)/stride+1) must be -1. Actual: 1\n"
         "Layer[8] is configured incorrectly ^^^^^^\n"},
        {"stride 3 skips the size, threshold and memory checks, not the destinations",
         [](Config& c) {
             c.cnn_layers[0].dimensions.stride.x = 3;
             c.cnn_layers[0].dimensions.output_shape.size.y = 2;
             // Follows the new output y of 2, because array shapes are still checked when the
             // stride is invalid.
             c.cnn_layers[0].neurons_initial_value = decltype(c.cnn_layers[0].neurons_initial_value)(1, 1, 2);
             c.cnn_layers[0].neurons_value_kill_bit = decltype(c.cnn_layers[0].neurons_value_kill_bit)(1, 1, 2);
             // Below the allowed minimum of 0, yet absent from the expected text: the invalid
             // stride ends the layer's checks before the thresholds. The bad destination set next
             // is still reported.
             c.cnn_layers[0].threshold_high = -5;
             c.cnn_layers[0].destinations[1].layer = 9;
         },
         false,
         "Stride x must be in {1, 2, 4, 8}. Actual: 3\n"
         "Destination Layer must be in [0,8]. Actual: 9\n"
         "Layer[0] Destination[1] is configured incorrectly ^^^^^^\n"
         "Layer[0] is configured incorrectly ^^^^^^\n"},
        {"record bounds of a layer",
         [](Config& c) {
             auto& l = c.cnn_layers[6];
             l.dimensions.padding = {8, 0};
             l.dimensions.kernel_size = 17;
             // x goes one above its maximum and y to 0, below its minimum, so both ends of each
             // range are covered. The expected array shapes are built from these same out-of-range
             // numbers, as in [1025][0][17][17], and no size or memory line follows.
             l.dimensions.input_shape = {0, {129, 0}};
             l.dimensions.output_shape = {1025, {65, 0}};
             l.weights = decltype(l.weights)(2, 1, 1, 1);
         },
         false,
         "Weights array must have dimensions [1025][0][17][17]\n"
         "Weights kill bit array must have dimensions [1025][0][17][17]\n"
         "Biases array must have dimension [1025]\n"
         "Biases kill bit array must have dimension [1025]\n"
         "Neuron values must have dimensions [1025][65][0]\n"
         "Neuron values kill bit must have dimensions [1025][65][0]\n"
         "Padding x must be in [0,7]. Actual: 8\n"
         "Kernel size must be in [1,16]. Actual: 17\n"
         "Input feature number must be in [1,1024]. Actual: 0\n"
         "Input feature size x must be in [1,128]. Actual: 129\n"
         "Input feature size y must be in [1,128]. Actual: 0\n"
         "Output feature number must be in [1,1024]. Actual: 1025\n"
         "Output feature size x must be in [1,64]. Actual: 65\n"
         "Output feature size y must be in [1,64]. Actual: 0\n"
         "Layer[6] is configured incorrectly ^^^^^^\n"},
        {"thresholds and an output size that does not follow",
         [](Config& c) {
             // floor((9 - 2) / 2 + 1) = floor(4.5) = 4, so the case also pins the rounding down.
             // Setting y to 5 afterwards breaks that axis alone, and unlike an invalid stride a
             // wrong size does not hold back the threshold lines.
             shapeLayer(c.cnn_layers[7], 1, 1, 2, 9, 4, 0, 2);
             c.cnn_layers[7].dimensions.output_shape.size.y = 5;
             c.cnn_layers[7].neurons_initial_value = decltype(c.cnn_layers[7].neurons_initial_value)(1, 4, 5);
             c.cnn_layers[7].neurons_value_kill_bit = decltype(c.cnn_layers[7].neurons_value_kill_bit)(1, 4, 5);
             c.cnn_layers[7].threshold_high = -1;
             c.cnn_layers[7].threshold_low = 1;
         },
         false,
         "On y floor((feature_size-filter_size+2*zero_padding)/stride+1) must be 4. Actual: 5\n"
         "Threshold high must be in [0,32767]. Actual: -1\n"
         "Threshold low must be in [-32768,0]. Actual: 1\n"
         "Layer[7] is configured incorrectly ^^^^^^\n"},
        {"enabled destinations outside the layers and pooling 0 are reported, not followed",
         [](Config& c) {
             // Layers run from 0 to 8, so following 9 here or 200 below would index past them, and
             // a pooling of 0 cannot divide a size. The expected text therefore has field lines
             // only, with no comparison against a target layer.
             c.cnn_layers[0].destinations[0] = {9, true, 0, 0};
             c.cnn_layers[1].destinations[0] = {2, true, 0, 0};
             c.dvs_layer.destinations[0] = {200, true};
             c.dvs_layer.pooling = {0, 0};
             c.dvs_layer.destinations[1] = {3, true};
             // Two inputs match the unmerged DVS that now feeds layer 3, so no count line joins
             // the report.
             shapeFeatures(c.cnn_layers[3], 2, 1);
         },
         false,
         "Destination Layer must be in [0,8]. Actual: 9\n"
         "Pooling must be in {1, 2, 4, 8}. Actual: 0\n"
         "Layer[0] Destination[0] is configured incorrectly ^^^^^^\n"
         "Layer[0] is configured incorrectly ^^^^^^\n"
         "Pooling must be in {1, 2, 4, 8}. Actual: 0\n"
         "Layer[1] Destination[0] is configured incorrectly ^^^^^^\n"
         "Layer[1] is configured incorrectly ^^^^^^\n"
         "Pooling x must be in {1, 2, 4}. Actual: 0\n"
         "Pooling y must be in {1, 2, 4}. Actual: 0\n"
         "Destination Layer must be in [0,8]. Actual: 200\n"
         "DVS Destination[0] is configured incorrectly ^^^^^^\n"
         "DVS Layer is configured incorrectly ^^^^^^.\n"},
        {"an invalid DVS layer and readout",
         [](Config& c) {
             c.dvs_layer.origin.x = 200;
             c.dvs_layer.cut.y = 128;
             c.dvs_layer.pooling.y = 3;
             c.dvs_layer.current_control_p3 = 16;
             c.dvs_layer.current_control_p7 = 255;
             c.dvs_layer.destinations[1].layer = 10;
             c.readout.input_address_interpretation = 4;
         },
         false,
         "Origin x must be in [0,127]. Actual: 200\n"
         "Cut y must be in [0,127]. Actual: 128\n"
         "Pooling y must be in {1, 2, 4}. Actual: 3\n"
         "Current control P3 must be in [0,15]. Actual: 16\n"
         "Current control P7 must be in [0,15]. Actual: 255\n"
         "Destination Layer must be in [0,8]. Actual: 10\n"
         "DVS Destination[1] is configured incorrectly ^^^^^^\n"
         "DVS Layer is configured incorrectly ^^^^^^.\n"
         "Input address interpretation must be in [0,3]. Actual: 4\n"},
        // Translation reads every element through the array's offsets, Python shows the
        // values in row-major order: arrays on which the two differ are refused.
        {"tensor offsets that are not the row-major strides",
         [](Config& c) {
             shapeLayer(c.cnn_layers[3], 1, 1, 2, 2, 1);
             c.cnn_layers[3].weights.offsets = {0, 0, 0, 0};
             // The shape is [1][1][2][2], so the strides from the right are 1, 2, 4 and 4. The two
             // huge offsets add up to 2^64, which wraps to 0 in 64 bits, so looking only at where
             // the last element lands would not reveal them.
             c.cnn_layers[3].weights_kill_bit.offsets = {4, 4, 1ull << 63, 1ull << 63};
             // With a single element the index is always 0 and any offset reaches the same value,
             // but the offsets are still compared exactly.
             c.cnn_layers[3].biases.offsets = {0};
             c.cnn_layers[3].neurons_value_kill_bit.offsets = {1, 0, 1};
         },
         false,
         "Weights array offsets must be: [4][4][2][1]. Actual: [0][0][0][0]\n"
         "Weights kill bit array offsets must be: [4][4][2][1]. "
         "Actual: [4][4][9223372036854775808][9223372036854775808]\n"
         "Biases array offsets must be: [1]. Actual: [0]\n"
         "Neuron values kill bit offsets must be: [1][1][1]. Actual: [1][0][1]\n"
         "Layer[3] is configured incorrectly ^^^^^^\n"},
        // The chip would get the low bits of these: the widest that fit pass.
        {"factory and debug values wider than their register fields",
         [](Config& c) {
             // Entry 0 holds the largest values that fit and must stay out of the report. The
             // later entries go over: 128 needs eight bits where the field keeps seven, which
             // would leave 0.
             auto& factory = c.factory_settings.cnn_layers_settings;
             factory[0].kernel = {127, 63, 3};
             factory[0].leak = {63, 63, 3};
             factory[0].neuron = {63, 63, 3};
             factory[1].kernel.clock_pulse = 128;
             factory[2].leak = {64, 64, 4};
             factory[8].neuron.macro_read = 255;
             c.factory_settings.readout[0] = {7, 7};
             c.factory_settings.readout[15] = {8, 200};
             auto& debug = c.debug_config.cnn_layers_config;
             debug[0].kernel = {7, 3, 3, true};
             debug[0].leak = {255, 1, 3, true};  // the leak sub-block is not carried
             debug[0].neuron = {7, 3, 3, true};
             debug[4].kernel.memory_sub_block = 8;
             debug[4].leak.word_part = 2;
             // The last member is false here and true in the entries that pass, and the three
             // values are reported all the same.
             debug[6].neuron = {9, 4, 5, false};
         },
         false,
         "Layer[1] kernel clock pulse must be in [0,127]. Actual: 128\n"
         "Layer[2] leak clock pulse must be in [0,63]. Actual: 64\n"
         "Layer[2] leak clock setup must be in [0,63]. Actual: 64\n"
         "Layer[2] leak macro read must be in [0,3]. Actual: 4\n"
         "Layer[8] neuron macro read must be in [0,3]. Actual: 255\n"
         "Readout neuron[15] clock delay must be in [0,7]. Actual: 8\n"
         "Readout neuron[15] reset delay must be in [0,7]. Actual: 200\n"
         "Factory settings are configured incorrectly ^^^^^^.\n"
         "Layer[4] kernel BIST memory sub-block must be in [0,7]. Actual: 8\n"
         "Layer[4] leak BIST word part must be in [0,1]. Actual: 2\n"
         "Layer[6] neuron BIST memory sub-block must be in [0,7]. Actual: 9\n"
         "Layer[6] neuron BIST word part must be in [0,3]. Actual: 4\n"
         "Layer[6] neuron BIST read timing must be in [0,3]. Actual: 5\n"
         "Debug configuration is configured incorrectly ^^^^^^.\n"},
    };
}

}  // namespace tarntest
