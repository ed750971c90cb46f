/*
 * Checks a configuration before it is translated and writes a message for each problem found to
 * the stream it is given. The checks go from the connections between layers down to single fields,
 * and the results are combined so that one failure does not usually hide the next. An inner check
 * writes the detail first, and its caller then adds a line naming the layer, destination or
 * section. generateLayerInputRanges turns the enabled destinations into feature ranges, on which
 * the contiguity and feature count checks work. validateConfiguration at the end collects the text
 * and returns it with the verdict.
 */
#include "tarn2/validation.hpp"

#include "util/report.hpp"
#include "util/tensor_report.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace tarn2::configuration {

namespace {

// Writes {2, 16} as [2][16].
template <std::size_t N>
std::string bracketed(const std::array<std::uint64_t, N>& values) {
    std::string text;
    for (auto v : values) text += "[" + std::to_string(v) + "]";
    return text;
}

// Returns true when the shapes match and prints nothing then. The verb must bring its own spaces,
// since name, verb and dimensions are joined without separators.
template <class Tensor, std::size_t N>
bool reportIfShapeDiffers(const Tensor& tensor, const std::array<std::uint64_t, N>& expected, const char* name,
                          const char* verb, std::ostream& out) {
    if (tensor.dimensions == expected) return true;
    out << name << verb << bracketed(expected) << "\n";
    return false;
}

// A layer outside the range is a mistake of the caller, not of the configuration, so it throws
// instead of being reported. After the check the narrowing to 8 bits loses nothing.
std::uint8_t memoryLayer(unsigned long layer) {
    if (layer >= featureSpaceLayerCount)
        throw std::out_of_range("Layer " + std::to_string(layer) + " has no memory: CNN layers are 0 to 8");
    return static_cast<std::uint8_t>(layer);
}

// The pointer to member picks which of the layer's SRAM timings is checked, so kernel, leak and
// neuron share this code. The closing line follows the detailed message and tells which memory it
// belongs to.
bool validateMemoryTiming(const CnnLayerFactoryConfig& config, const TimingControlSRAM CnnLayerFactoryConfig::*memory,
              const char* closing, std::ostream& out) {
    if (validate(config.*memory, out)) return true;
    out << closing;
    return false;
}

}  // namespace

// ---- feature space ----

LayerInputRanges generateLayerInputRanges(const TarnConfiguration& config) {
    // Holds, per target layer, the feature ranges that its sources deliver.
    LayerInputRanges ranges;
    for (std::uint16_t s = 0; s < config.cnn_layers.size(); ++s) {
        const auto& source = config.cnn_layers[s];
        // Held as a signed 32-bit value, so that adding the shift and subtracting 1 below cannot
        // wrap in 16 bits.
        const std::int32_t count = source.dimensions.output_shape.feature_count;
        for (std::size_t d = 0; d < source.destinations.size(); ++d) {
            const auto& destination = source.destinations[d];
            // Disabled destinations deliver nothing. The layer test also protects the index into
            // ranges; a layer number that is too high is reported by the destination check
            // instead.
            if (!destination.enable || destination.layer >= featureSpaceLayerCount) continue;
            const std::int32_t bottom = destination.feature_shift;
            // Both ends are inclusive: a shift of 16 with 32 output features covers 16 to 47.
            ranges[destination.layer].push_back({s, d, bottom, bottom + count - 1});
        }
    }
    const auto& dvs = config.dvs_layer;
    // The DVS delivers nothing only when it merges its polarities and both channels are off.
    // Without merge it counts as a source whatever the channel switches say.
    if (!dvs.merge || dvs.on_channel || dvs.off_channel) {
        // Merged events use the single feature 0. Separate polarities use features 0 and 1.
        const std::int32_t top = dvs.merge ? 0 : 1;
        for (std::size_t d = 0; d < dvs.destinations.size(); ++d) {
            const auto& destination = dvs.destinations[d];
            if (!destination.enable || destination.layer >= featureSpaceLayerCount) continue;
            // A DVS range starts at feature 0; no shift is applied, unlike for the CNN
            // destinations.
            ranges[destination.layer].push_back({dvsSourceLayer, d, 0, top});
        }
    }
    // The ranges were collected source by source, with the DVS last, which need not be their
    // feature order. Sorting has to wait until both kinds of source are in.
    sortFeatureRanges(ranges);
    return ranges;
}

// Derives the ranges and hands them to the overload that works on ranges alone.
bool validateContiguousFeatureSpace(const TarnConfiguration& config, std::ostream& out) {
    return validateContiguousFeatureSpace(generateLayerInputRanges(config), out);
}

bool validateFeatureCount(const TarnConfiguration& config, std::ostream& out) {
    // One count per target layer, at the same index as its ranges, so that the overload can
    // compare the two.
    std::array<std::uint16_t, featureSpaceLayerCount> counts{};
    for (std::size_t t = 0; t < counts.size(); ++t)
        counts[t] = config.cnn_layers[t].dimensions.input_shape.feature_count;
    return validateFeatureCount(generateLayerInputRanges(config), counts, out);
}

bool validateInputFeatureSpaceSize(const TarnConfiguration& config, std::ostream& out) {
    bool valid = true;
    for (std::uint16_t s = 0; s < config.cnn_layers.size(); ++s) {
        // Compares the output size of a source, divided by the pooling of the destination, with
        // the input size its target declares. Nothing is rescaled; a mismatch is only reported.
        const auto& sourceSize = config.cnn_layers[s].dimensions.output_shape.size;
        for (const auto& destination : config.cnn_layers[s].destinations) {
            // A target outside 0 to 8 and a pooling of 0 are reported by the destination checks.
            if (!destination.enable || destination.layer >= featureSpaceLayerCount || destination.pooling == 0)
                continue;
            const auto t = destination.layer;
            const auto p = destination.pooling;
            const auto& targetSize = config.cnn_layers[t].dimensions.input_shape.size;
            // Integer division drops the remainder, so an output of 63 with pooling 2 expects an
            // input of 31.
            if (targetSize.x != static_cast<std::uint8_t>(sourceSize.x / p)) {
                // The unary plus promotes small integers, so that 8-bit values print as numbers
                // and not as characters.
                out << layerToString(t) << " input size x: " << +targetSize.x << " different than "
                    << layerToString(s) << " output size x: " << +sourceSize.x << " pooling: " << +p << "\n";
                valid = false;
            }
            // Tested apart from x, so a target that is wrong on both axes gets two messages.
            if (targetSize.y != static_cast<std::uint8_t>(sourceSize.y / p)) {
                out << layerToString(t) << " input size y: " << +targetSize.y << " different than "
                    << layerToString(s) << " output size y: " << +sourceSize.y << " pooling: " << +p << "\n";
                valid = false;
            }
        }
    }
    const auto& dvs = config.dvs_layer;
    const auto dvsSize = [](std::uint8_t origin, std::uint8_t cut, std::uint8_t pooling) {
        // The cut is inclusive, hence the + 1: origin 0 and cut 127 make 128 pixels, or 64 with
        // pooling 2. With origin 10 and cut 5 the difference is -4, which becomes a huge unsigned
        // number and so is reported as a mismatch.
        return static_cast<std::uint32_t>(int{cut} - int{origin} + 1) / pooling;
    };
    for (const auto& destination : dvs.destinations) {
        // Only the enable flag and the layer decide here. Unlike in generateLayerInputRanges,
        // merge and the channel switches play no part.
        if (!destination.enable || destination.layer >= featureSpaceLayerCount) continue;
        const auto t = destination.layer;
        const auto& targetSize = config.cnn_layers[t].dimensions.input_shape.size;
        // Skips the axis when its pooling is 0, since dvsSize divides by it. The other axis is
        // still checked.
        if (dvs.pooling.x != 0) {
            const auto sizeX = dvsSize(dvs.origin.x, dvs.cut.x, dvs.pooling.x);
            if (targetSize.x != sizeX) {
                out << layerToString(t) << " input size x: " << +targetSize.x << " different than DVS output size x: "
                    << sizeX << "\n";
                valid = false;
            }
        }
        // Same guard for y, independent of what x gave.
        if (dvs.pooling.y != 0) {
            const auto sizeY = dvsSize(dvs.origin.y, dvs.cut.y, dvs.pooling.y);
            if (targetSize.y != sizeY) {
                out << layerToString(t) << " input size y: " << +targetSize.y << " different than DVS output size y: "
                    << sizeY << "\n";
                valid = false;
            }
        }
    }
    return valid;
}

// ---- CNN layers ----

bool validateWeightsSizeMatchConfig(const CnnLayerConfig& config, std::ostream& out) {
    const auto& d = config.dimensions;
    // Output features come first, then input features, then the two kernel axes.
    // weightsArrayToEvents indexes the array in this order, so both must change together.
    const std::array<std::uint64_t, 4> expected{d.output_shape.feature_count, d.input_shape.feature_count,
                                                d.kernel_size, d.kernel_size};
    // The results are kept in named values instead of being chained with &&, which would stop at
    // the first failure and hide the later messages.
    const bool values = reportIfShapeDiffers(config.weights, expected, "Weights array", " must have dimensions ", out);
    const bool kills =
        reportIfShapeDiffers(config.weights_kill_bit, expected, "Weights kill bit array", " must have dimensions ", out);
    // Both are reported, whatever the first finds.
    const bool valuesLaidOut = util::tensor::reportIfNotLaidOutRowMajor(config.weights, "Weights array", out);
    // The kill array's layout is checked on its own, because translation reads it through its own
    // offsets and not through those of the weights.
    const bool killsLaidOut =
        util::tensor::reportIfNotLaidOutRowMajor(config.weights_kill_bit, "Weights kill bit array", out);
    return values && kills && valuesLaidOut && killsLaidOut;
}

bool validateBiasesSizeMatchConfig(const CnnLayerConfig& config, std::ostream& out) {
    // One bias per output feature, and the same number of kill bits.
    const std::array<std::uint64_t, 1> expected{config.dimensions.output_shape.feature_count};
    const bool values = reportIfShapeDiffers(config.biases, expected, "Biases array", " must have dimension ", out);
    const bool kills =
        reportIfShapeDiffers(config.biases_kill_bit, expected, "Biases kill bit array", " must have dimension ", out);
    // Both are reported, whatever the first finds.
    const bool valuesLaidOut = util::tensor::reportIfNotLaidOutRowMajor(config.biases, "Biases array", out);
    const bool killsLaidOut =
        util::tensor::reportIfNotLaidOutRowMajor(config.biases_kill_bit, "Biases kill bit array", out);
    return values && kills && valuesLaidOut && killsLaidOut;
}

bool validateNeuronStatesSizeMatchConfig(const CnnLayerConfig& config, std::ostream& out) {
    const auto& shape = config.dimensions.output_shape;
    // The order is feature, x, y, the one neuronStatesArrayToEvents reads. In row-major storage y
    // therefore varies fastest.
    const std::array<std::uint64_t, 3> expected{shape.feature_count, shape.size.x, shape.size.y};
    const bool values =
        reportIfShapeDiffers(config.neurons_initial_value, expected, "Neuron values", " must have dimensions ", out);
    const bool kills = reportIfShapeDiffers(config.neurons_value_kill_bit, expected, "Neuron values kill bit",
                                            " must have dimensions ", out);
    // Both are reported, whatever the first finds.
    const bool valuesLaidOut =
        util::tensor::reportIfNotLaidOutRowMajor(config.neurons_initial_value, "Neuron values", out);
    const bool killsLaidOut =
        util::tensor::reportIfNotLaidOutRowMajor(config.neurons_value_kill_bit, "Neuron values kill bit", out);
    return values && kills && valuesLaidOut && killsLaidOut;
}

bool validateInOutDim(std::uint16_t inputSize, std::uint16_t outputSize, std::uint8_t kernelSize, std::uint8_t padding,
                      std::uint8_t stride, std::string axis, std::ostream& out) {
    // Leaves before the division below. The caller still gets a message and a false result.
    if (stride == 0) {
        out << "On " << axis << " stride must not be 0\n";
        return false;
    }
    // Computed in double so that a kernel larger than the padded input gives a negative span
    // instead of wrapping as an unsigned value.
    const double span = double(inputSize) - double(kernelSize) + 2.0 * double(padding);
    // Input 34, kernel 3, padding 1 and stride 2 give a span of 33, 16.5 rounded down to 16, and
    // an expected output of 17. Rounding down also matters below zero: input 2, kernel 5, no
    // padding and stride 2 give -1.5, then -2, then -1, which no output size equals. Truncation
    // would have given 0.
    const auto expected = static_cast<std::int64_t>(std::floor(span / double(stride))) + 1;
    return util::reportIfNotEqual(
        std::int64_t{outputSize}, expected,
        [&] { return "On " + axis + " floor((feature_size-filter_size+2*zero_padding)/stride+1)"; }, out);
}

bool validateInOutDimX(const CnnLayerConfig& config, std::ostream& out) {
    // Uses only the x values of sizes, padding and stride. The kernel is square, so its one size
    // serves both axes.
    const auto& d = config.dimensions;
    return validateInOutDim(d.input_shape.size.x, d.output_shape.size.x, d.kernel_size, d.padding.x, d.stride.x, "x",
                            out);
}

bool validateInOutDimY(const CnnLayerConfig& config, std::ostream& out) {
    // The y counterpart, with the same kernel size.
    const auto& d = config.dimensions;
    return validateInOutDim(d.input_shape.size.y, d.output_shape.size.y, d.kernel_size, d.padding.y, d.stride.y, "y",
                            out);
}

std::uint64_t computeWeightMemory(const CnnLayerConfig& config) {
    // Derived from the declared dimensions, not from the stored array, so the result does not
    // depend on the weights having the right shape.
    const auto& d = config.dimensions;
    return weightMemoryEntries(d.input_shape.feature_count, d.output_shape.feature_count, d.kernel_size);
}

std::uint64_t computeNeuronMemory(const CnnLayerConfig& config) {
    const auto& d = config.dimensions;
    // Converted to int first, so that a kernel larger than the padded input shows up as a negative
    // number.
    const int spanX = int{d.input_shape.size.x} - int{d.kernel_size} + 2 * int{d.padding.x};
    const int spanY = int{d.input_shape.size.y} - int{d.kernel_size} + 2 * int{d.padding.y};
    // Such a layer has no output positions, so it needs no neuron memory. validateInOutDim reports
    // the misfit, and this function only keeps the case away from getOutputSize.
    if (spanX < 0 || spanY < 0) return 0;
    // The output size is worked out from input, kernel, padding and stride instead of being read
    // from output_shape, so a wrongly declared output does not change the memory requirement.
    const auto ox = getOutputSize(d.input_shape.size.x, d.kernel_size, d.padding.x, d.stride.x);
    const auto oy = getOutputSize(d.input_shape.size.y, d.kernel_size, d.padding.y, d.stride.y);
    return neuronMemoryEntries(d.output_shape.feature_count, ox, oy);
}

bool validate(const CnnLayerDimensions& d, std::ostream& out) {
    bool valid = true;
    // The &= on bool evaluates its right side even when valid is already false, so each bad field
    // gets its own message. Rewriting these lines with && would end the reports at the first.
    valid &= util::reportIfNotInArray(d.stride.x, CNN_STRIDE_VALUES, "Stride x", out);
    valid &= util::reportIfNotInArray(d.stride.y, CNN_STRIDE_VALUES, "Stride y", out);
    valid &= util::reportIfNotInRange(d.padding.x, CNN_MIN_PADDING, CNN_MAX_PADDING, "Padding x", out);
    valid &= util::reportIfNotInRange(d.padding.y, CNN_MIN_PADDING, CNN_MAX_PADDING, "Padding y", out);
    // Checks the kernel against its fixed limits only. Whether it fits the input is left to
    // validateInOutDim.
    valid &= util::reportIfNotInRange(d.kernel_size, CNN_MIN_KERNEL_SIZE, CNN_MAX_KERNEL_SIZE, "Kernel size", out);
    valid &= util::reportIfNotInRange(d.input_shape.feature_count, CNN_MIN_FEATURE_NUMBER, CNN_MAX_FEATURE_NUMBER,
                                      "Input feature number", out);
    valid &= util::reportIfNotInRange(d.input_shape.size.x, CNN_MIN_INPUT_FEATURE_SIZE, CNN_MAX_INPUT_FEATURE_SIZE,
                                      "Input feature size x", out);
    valid &= util::reportIfNotInRange(d.input_shape.size.y, CNN_MIN_INPUT_FEATURE_SIZE, CNN_MAX_INPUT_FEATURE_SIZE,
                                      "Input feature size y", out);
    valid &= util::reportIfNotInRange(d.output_shape.feature_count, CNN_MIN_FEATURE_NUMBER, CNN_MAX_FEATURE_NUMBER,
                                      "Output feature number", out);
    // This is the range of the declared output size; whether it follows from the input is checked
    // separately.
    valid &= util::reportIfNotInRange(d.output_shape.size.x, CNN_MIN_OUTPUT_FEATURE_SIZE, CNN_MAX_OUTPUT_FEATURE_SIZE,
                                      "Output feature size x", out);
    valid &= util::reportIfNotInRange(d.output_shape.size.y, CNN_MIN_OUTPUT_FEATURE_SIZE, CNN_MAX_OUTPUT_FEATURE_SIZE,
                                      "Output feature size y", out);
    return valid;
}

bool validate(const CnnLayerDestination& destination, std::ostream& out) {
    bool valid = true;
    // The enable flag is not consulted, so a disabled destination must hold valid values too.
    valid &= util::reportIfNotInRange(destination.layer, 0, 8, "Destination Layer", out);
    // Limits the shift by itself. The range it forms with the feature count is judged in the
    // feature space checks.
    valid &= util::reportIfNotInRange(destination.feature_shift, 0, 1023, "Feature shift", out);
    valid &= util::reportIfNotInArray(destination.pooling, CNN_POOLING_VALUES, "Pooling", out);
    return valid;
}

bool validate(const CnnLayerConfig& config, unsigned long layer, std::ostream& out) {
    bool valid = true;
    // The tensor shapes are compared with the declared dimensions even if those dimensions are
    // themselves out of range.
    valid &= validateWeightsSizeMatchConfig(config, out);
    valid &= validateBiasesSizeMatchConfig(config, out);
    valid &= validateNeuronStatesSizeMatchConfig(config, out);
    // The checks in this branch calculate with the dimensions, so they run only once the
    // dimensions are known to be in range. With bad dimensions the threshold messages are left out
    // as well and appear after the dimensions are corrected.
    if (validate(config.dimensions, out)) {
        valid &= validateInOutDimX(config, out);
        valid &= validateInOutDimY(config, out);
        valid &= util::reportIfNotInRange(config.threshold_high, CNN_MIN_HIGH_THRESHOLD, CNN_MAX_HIGH_THRESHOLD,
                                          "Threshold high", out);
        valid &= util::reportIfNotInRange(config.threshold_low, CNN_MIN_LOW_THRESHOLD, CNN_MAX_LOW_THRESHOLD,
                                          "Threshold low", out);
        const auto weights = computeWeightMemory(config);
        const auto neurons = computeNeuronMemory(config);
        // Throws for a layer number above 8. This point is reached only with valid dimensions, so
        // with invalid ones such a number goes unnoticed.
        const auto memory = memoryLayer(layer);
        // A requirement equal to the maximum is accepted. The limit is asked for by layer, so the
        // same settings may fit one layer and not another.
        if (weights > getMaximumWeightMemory(memory)) {
            out << "Weight memory requirements " << weights << " exceeds " << getMaximumWeightMemory(memory) << "\n";
            valid = false;
        }
        // Independent of the weight result, so both memories can be reported for one layer.
        if (neurons > getMaximumNeuronMemory(memory)) {
            out << "Neuron memory requirements " << neurons << " exceeds " << getMaximumNeuronMemory(memory) << "\n";
            valid = false;
        }
    } else {
        valid = false;
    }
    // Outside the branch above, so destinations are checked even when the dimensions are wrong.
    for (std::size_t d = 0; d < config.destinations.size(); ++d) {
        if (!validate(config.destinations[d], out)) {
            out << "Layer[" << layer << "] Destination[" << d << "] is configured incorrectly.\n";
            valid = false;
        }
    }
    return valid;
}

// ---- DVS layer and readout ----

bool validate(const DvsLayerDestination& destination, std::ostream& out) {
    // The layer number is the only field checked, and it is checked whether or not the destination
    // is enabled.
    return util::reportIfNotInRange(destination.layer, 0, 8, "Destination Layer", out);
}

bool validate(const DvsLayerConfig& config, std::ostream& out) {
    bool valid = true;
    // Each destination is visited, and the index in the closing line tells them apart, since the
    // inner message does not name one.
    for (std::size_t d = 0; d < config.destinations.size(); ++d) {
        if (!validate(config.destinations[d], out)) {
            out << "DVS Destination[" << d << "] is configured incorrectly.\n";
            valid = false;
        }
    }
    // Origin and cut are each held to the sensor's ordinate range on their own. How they relate
    // shows up only in the output size computed by validateInputFeatureSpaceSize.
    valid &= util::reportIfNotInRange(config.origin.y, DVS_MIN_ORDINATE, DVS_MAX_ORDINATE, "Origin y", out);
    valid &= util::reportIfNotInRange(config.origin.x, DVS_MIN_ORDINATE, DVS_MAX_ORDINATE, "Origin x", out);
    valid &= util::reportIfNotInArray(config.pooling.x, DVS_POOLING_VALUES, "Pooling x", out);
    valid &= util::reportIfNotInArray(config.pooling.y, DVS_POOLING_VALUES, "Pooling y", out);
    valid &= util::reportIfNotInRange(config.cut.y, DVS_MIN_ORDINATE, DVS_MAX_ORDINATE, "Cut y", out);
    valid &= util::reportIfNotInRange(config.cut.x, DVS_MIN_ORDINATE, DVS_MAX_ORDINATE, "Cut x", out);
    return valid;
}

bool validate(const ReadoutConfig& config, std::ostream& out) {
    bool valid = true;
    // Both selectors have four settings, 0 to 3.
    valid &= util::reportIfNotInRange(config.input_address_interpretation, 0, 3, "Input address interpretation", out);
    valid &= util::reportIfNotInRange(config.p2s_input_selection, 0, 3, "P2S input mode", out);
    return valid;
}

// ---- factory settings ----

bool validate(const TimingControlSRAM& config, std::ostream& out) {
    // Chained with &&, so only the first bad value is reported: if the pulse is out of range,
    // setup and macro read are not looked at until it is corrected. Most other checks here report
    // each bad field.
    return util::reportIfNotInRange(config.clock_pulse, MIN_SRAM_TIMING_CLOCK_PULSE, MAX_SRAM_TIMING_CLOCK_PULSE,
                                    "Timing control SRAM clock pulse", out) &&
           util::reportIfNotInRange(config.clock_setup, MIN_SRAM_TIMING_CLOCK_SETUP, MAX_SRAM_TIMING_CLOCK_SETUP,
                                    "Timing control SRAM clock setup", out) &&
           util::reportIfNotInRange(config.macro_read, MIN_SRAM_TIMING_MACRO_READ, MAX_SRAM_TIMING_MACRO_READ,
                                    "Timing control SRAM marco read", out);
}

bool validate(const CnnLayerFactoryConfig& config, std::ostream& out) {
    bool valid = true;
    // &= lets all three memories be checked, while within one memory the first bad timing ends the
    // check.
    valid &= validateMemoryTiming(config, &CnnLayerFactoryConfig::kernel, "Kernel timing control is configured incorrectly\n", out);
    valid &= validateMemoryTiming(config, &CnnLayerFactoryConfig::leak, "Leak timing control is configured incorrectly\n", out);
    valid &= validateMemoryTiming(config, &CnnLayerFactoryConfig::neuron, "Neuron timing control is configured incorrectly\n", out);
    return valid;
}

bool validate(const NeuronConfig& config, std::ostream& out) {
    // Stops at the first failure, like the SRAM timings: a bad clock delay hides a bad reset
    // delay.
    return util::reportIfNotInRange(config.clock_delay, MIN_NEURON_CLOCK_DELAY, MAX_NEURON_CLOCK_DELAY,
                                    "Neuron clock delay", out) &&
           util::reportIfNotInRange(config.reset_delay, MIN_NEURON_RESET_DELAY, MAX_NEURON_RESET_DELAY,
                                    "Neuron reset delay", out);
}

bool validate(const DvsCoreFactoryConfig& config, std::ostream& out) {
    bool valid = true;
    // Captures valid by reference, so each call below lowers the shared result without returning
    // anything. The name is passed in because several fields share one range.
    const auto current = [&](std::uint8_t value, const char* name) {
        valid &= util::reportIfNotInRange(value, DVS_CURRENT_CONTROL_MIN, DVS_CURRENT_CONTROL_MAX, name, out);
    };
    // Same pattern with the range of the output currents.
    const auto iout = [&](std::uint8_t value, const char* name) {
        valid &= util::reportIfNotInRange(value, DVS_SENSOR_IOUT_MIN, DVS_SENSOR_IOUT_MAX, name, out);
    };
    current(config.current_control_p3, "Current control P3");
    current(config.current_control_p4, "Current control P4");
    current(config.current_control_p5, "Current control P5");
    current(config.current_control_p6, "Current control P6");
    current(config.current_control_p7, "Current control P7");
    // These use the iout range, not the current control range above. Keep the two groups with
    // their own helper when adding a field.
    iout(config.current_out1, "Current out 1");
    iout(config.current_out2, "Current out 2");
    iout(config.current_out3, "Current out 3");
    iout(config.current_out4, "Current out 4");
    return valid;
}

bool validate(const FactoryConfig& config, std::ostream& out) {
    bool valid = true;
    // The index in the message is the CNN layer number, as these settings are matched to the
    // layers by position.
    for (std::size_t i = 0; i < config.cnn_layers.size(); ++i) {
        if (!validate(config.cnn_layers[i], out)) {
            out << "Layer [" << i << "] is configured incorrectly.\n";
            valid = false;
        }
    }
    // One entry per readout neuron. These timings are what the Readout registers are packed from,
    // so a value outside its range would not survive the cut to the field width unchanged if it is
    // too wide.
    for (std::size_t i = 0; i < config.neurons.size(); ++i) {
        if (!validate(config.neurons[i], out)) {
            out << "Readout neuron [" << i << "] is configured incorrectly.\n";
            valid = false;
        }
    }
    valid &= util::reportIfNotInRange(config.delay_handshake_to_decoder, IN_INTERFACE_HANDSHAKE_DELAY_MIN,
                                      IN_INTERFACE_HANDSHAKE_DELAY_MAX, "Delay handshake to decoder", out);
    valid &= util::reportIfNotInRange(config.decoder_delay, IN_INTERFACE_SYNC_DECODER_DELAY_MIN,
                                      IN_INTERFACE_SYNC_DECODER_DELAY_MAX, "Sync decoder delay", out);
    valid &= util::reportIfNotInRange(config.out_num_channels, IN_INTERFACE_OUT_CHANNEL_NUM_MIN,
                                      IN_INTERFACE_OUT_CHANNEL_NUM_MAX, "Number of parallel output channels", out);
    // Adds no closing line of its own, so DVS core messages are followed directly by the one for
    // the whole factory configuration.
    valid &= validate(config.dvs, out);
    return valid;
}

// ---- debug settings ----

bool validate(const CnnLayerDebugConfig& config, std::ostream& out) {
    bool valid = true;
    // The three BIST read timings share one range, and the name in each message tells which memory
    // is meant.
    valid &= util::reportIfNotInRange(config.kernel_bist_read_timing, CNN_BIST_READ_TIMING_MIN,
                                      CNN_BIST_READ_TIMING_MAX, "Kernel BIST read timing", out);
    valid &= util::reportIfNotInRange(config.leak_bist_read_timing, CNN_BIST_READ_TIMING_MIN, CNN_BIST_READ_TIMING_MAX,
                                      "Leak BIST read timing", out);
    valid &= util::reportIfNotInRange(config.neuron_bist_read_timing, CNN_BIST_READ_TIMING_MIN,
                                      CNN_BIST_READ_TIMING_MAX, "Neuron BIST read timing", out);
    return valid;
}

bool validate(const DebugConfig& config, std::ostream& out) {
    bool valid = true;
    // Only the per-layer debug settings have range checks. The readout, input interface and DVS
    // debug records are not examined here.
    for (std::size_t i = 0; i < config.cnn_layers_config.size(); ++i) {
        if (!validate(config.cnn_layers_config[i], out)) {
            out << "Layer [" << i << "] is configured incorrectly.\n";
            valid = false;
        }
    }
    return valid;
}

// ---- whole configuration ----

bool validate(const TarnConfiguration& config, std::ostream& out) {
    bool valid = true;
    // The checks between layers come first and do not depend on each layer being valid, which is
    // why they skip bad target layers and zero poolings themselves.
    valid &= validateContiguousFeatureSpace(config, out);
    valid &= validateFeatureCount(config, out);
    valid &= validateInputFeatureSpaceSize(config, out);
    for (std::size_t i = 0; i < config.cnn_layers.size(); ++i) {
        // The index is passed along because the memory limits differ by layer. It must be the
        // layer's real position in the array.
        if (!validate(config.cnn_layers[i], i, out)) {
            out << layerToString(static_cast<std::uint16_t>(i)) << " is configured incorrectly \n";
            valid = false;
        }
    }
    // From here each section is tried whatever the earlier ones gave, and a failed one gets its
    // closing line after the details.
    if (!validate(config.dvs_layer, out)) {
        out << "DVS Layer is configured incorrectly.\n";
        valid = false;
    }
    if (!validate(config.factory_config, out)) {
        out << "Factory configuration is configured incorrectly.\n";
        valid = false;
    }
    if (!validate(config.debug_config, out)) {
        out << "Debug configuration is configured incorrectly.\n";
        valid = false;
    }
    // The readout comes last, so its messages end the report.
    if (!validate(config.readout, out)) {
        out << "Readout layer is configured incorrectly.\n";
        valid = false;
    }
    return valid;
}

}  // namespace tarn2::configuration

namespace tarn2 {
std::pair<bool, std::string> validateConfiguration(const configuration::TarnConfiguration& config) {
    std::ostringstream out;
    const bool valid = configuration::validate(config, out);
    // The verdict comes from the checks and not from whether the text is empty, so callers should
    // test the bool and use the text for display.
    return {valid, out.str()};
}
}  // namespace tarn2
