// The bodies of the CNN chip families' validation (validation.hpp), for the family's
// validation.cpp.
#pragma once

#include "cnn/validation.hpp"
#include "util/report.hpp"
#include "util/tensor_report.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace cnn {

namespace validation_detail {

// Rounded-up binary logarithm; 0 for 0 and 1.
inline unsigned ceilLog2(std::uint64_t n) {
    // Counting the bits of n - 1 rather than n keeps exact powers of two from being rounded up: 8
    // gives 7, which is 3 bits, while 9 gives 8, which is 4 bits. The guard on 0 keeps the
    // unsigned subtraction from wrapping.
    unsigned bitsNeeded = 0;
    for (std::uint64_t v = n > 0 ? n - 1 : 0; v != 0; v >>= 1) ++bitsNeeded;
    return bitsNeeded;
}

// Renders an array shape for the report lines in the style of C array bounds, so {2, 3, 3} becomes
// "[2][3][3]".
template <std::size_t N>
std::string bracketed(const std::array<std::uint64_t, N>& values) {
    std::string text;
    for (auto v : values) text += "[" + std::to_string(v) + "]";
    return text;
}

}  // namespace validation_detail

// Collects the report of validate(config, stream) in a string, for callers that have no stream of
// their own.
template <class Configuration>
std::pair<bool, std::string> Validation<Configuration>::validateConfiguration(const Configuration& config) {
    std::ostringstream stream;
    const bool valid = validate(config, stream);
    return {valid, stream.str()};
}

// The input feature count is shifted left by the bits needed to address an output feature and a
// kernel cell, so those two factors count as the next power of two while the input count stays
// exact. With 16 input features, 20 output features and a 3x3 kernel, the shift is 5 + 4 and the
// result 16 << 9 = 8192 words.
template <class Configuration>
std::uint64_t Validation<Configuration>::computeWeightMemory(const CNNLayerConfig& layer) {
    const auto& d = layer.dimensions;
    // The area is rounded up as a whole, not per side: a 5x5 kernel has 25 cells and takes 32,
    // where rounding each side to 8 would take 64. Widening before the product keeps it in 64
    // bits.
    const std::uint64_t kernelArea = std::uint64_t{d.kernel_size} * d.kernel_size;
    return std::uint64_t{d.input_shape.feature_count}
           << (validation_detail::ceilLog2(d.output_shape.feature_count) + validation_detail::ceilLog2(kernelArea));
}

// Output width and height each round up to a power of two, and the output feature count is used as
// it is: 32 features of 30x30 need 32 << (5 + 5) = 32768 words. Strides must be nonzero here,
// since getOutputSize throws on 0; validate() calls this after the dimension check has passed.
template <class Configuration>
std::uint64_t Validation<Configuration>::computeNeuronMemory(const CNNLayerConfig& layer) {
    const auto& d = layer.dimensions;
    const int spanX = int(d.input_shape.size.x) - int(d.kernel_size) + 2 * int(d.padding.x);
    const int spanY = int(d.input_shape.size.y) - int(d.kernel_size) + 2 * int(d.padding.y);
    // A kernel larger than the padded input has no output. Without this exit the truncating
    // division in getOutputSize could still give a size: a span of -1 with stride 2 yields 0 + 1 =
    // 1. The 0 returned passes the memory limit, and validateInOutDim reports such a layer
    // instead.
    if (spanX < 0 || spanY < 0) return 0;
    // The sizes are computed from input, kernel, padding and stride, not read from
    // output_shape.size, so a wrongly declared output size does not alter the memory figure.
    const auto ox = getOutputSize(d.input_shape.size.x, d.kernel_size, d.padding.x, d.stride.x);
    const auto oy = getOutputSize(d.input_shape.size.y, d.kernel_size, d.padding.y, d.stride.y);
    return std::uint64_t{d.output_shape.feature_count}
           << (validation_detail::ceilLog2(ox) + validation_detail::ceilLog2(oy));
}

// The weights and their kill bits must share the one shape that the layer's dimensions call for.
// Neither test stops the other, so a single run can report both arrays.
template <class Configuration>
bool Validation<Configuration>::weightsSizeMatchConfig(const CNNLayerConfig& layer, std::ostream& stream) {
    const auto expected = layer.dimensions.getWeightsArrayDimensions();
    bool ok = true;
    if (layer.weights.dimensions != expected) {
        stream << "Weights array"
               << " must have dimensions " << validation_detail::bracketed(expected) << "\n";
        ok = false;
    }
    if (layer.weights_kill_bit.dimensions != expected) {
        stream << "Weights kill bit array"
               << " must have dimensions " << validation_detail::bracketed(expected) << "\n";
        ok = false;
    }
    // Shape and memory layout are separate conditions: an array can have the expected dimensions
    // and still not be stored row by row. The &= operator does not short-circuit, so these checks
    // run even when ok is already false.
    ok &= util::tensor::reportIfNotLaidOutRowMajor(layer.weights, "Weights array", stream);
    ok &= util::tensor::reportIfNotLaidOutRowMajor(layer.weights_kill_bit, "Weights kill bit array", stream);
    return ok;
}

// Same scheme as for the weights, with the shape taken from getBiasesArrayDimensions() and applied
// to the biases and their kill bits alike.
template <class Configuration>
bool Validation<Configuration>::biasesSizeMatchConfig(const CNNLayerConfig& layer, std::ostream& stream) {
    const auto expected = layer.dimensions.getBiasesArrayDimensions();
    bool ok = true;
    if (layer.biases.dimensions != expected) {
        stream << "Biases array"
               << " must have dimension " << validation_detail::bracketed(expected) << "\n";
        ok = false;
    }
    if (layer.biases_kill_bit.dimensions != expected) {
        stream << "Biases kill bit array"
               << " must have dimension " << validation_detail::bracketed(expected) << "\n";
        ok = false;
    }
    // The layout is tested whether or not the shapes matched, so a wrong shape does not hide a
    // wrong layout.
    ok &= util::tensor::reportIfNotLaidOutRowMajor(layer.biases, "Biases array", stream);
    ok &= util::tensor::reportIfNotLaidOutRowMajor(layer.biases_kill_bit, "Biases kill bit array", stream);
    return ok;
}

// Initial neuron values and their kill bits are held to one common shape, again derived from the
// dimensions. As with weights and biases, this runs before the dimensions themselves have been
// checked.
template <class Configuration>
bool Validation<Configuration>::neuronStatesSizeMatchConfig(const CNNLayerConfig& layer, std::ostream& stream) {
    const auto expected = layer.dimensions.getNeuronStatesArrayDimensions();
    bool ok = true;
    if (layer.neurons_initial_value.dimensions != expected) {
        stream << "Neuron values"
               << " must have dimensions " << validation_detail::bracketed(expected) << "\n";
        ok = false;
    }
    if (layer.neurons_value_kill_bit.dimensions != expected) {
        stream << "Neuron values kill bit"
               << " must have dimensions " << validation_detail::bracketed(expected) << "\n";
        ok = false;
    }
    ok &= util::tensor::reportIfNotLaidOutRowMajor(layer.neurons_initial_value, "Neuron values", stream);
    ok &= util::tensor::reportIfNotLaidOutRowMajor(layer.neurons_value_kill_bit, "Neuron values kill bit", stream);
    return ok;
}

// Recomputes the output size on one axis and compares it with the declared one. Input 34, kernel
// 3, padding 1 and stride 2 give a span of 33, then floor(16.5) + 1 = 17, so only a declared 17
// passes.
template <class Configuration>
bool Validation<Configuration>::validateInOutDim(std::uint16_t inputSize, std::uint16_t outputSize,
                                                 std::uint8_t kernelSize, std::uint8_t padding, std::uint8_t stride,
                                                 std::string axis, std::ostream& stream) {
    // The lambda holds axis by reference, so it must not outlive this call.
    auto name = [&] { return "On " + axis + " floor((feature_size-filter_size+2*zero_padding)/stride+1)"; };
    // The division below is in floating point, where a zero stride would give infinity or NaN, and
    // converting either to an integer is undefined.
    if (stride == 0) {
        // Not reachable from validate(): the stride check reports it first.
        stream << name() << " needs a stride above 0. Actual: 0\n";
        return false;
    }
    // Each operand becomes a double before the subtraction, so a kernel larger than the padded
    // input leaves a negative span instead of a wrapped one.
    const double span = double(inputSize) - double(kernelSize) + 2.0 * double(padding);
    // The floor rounds negative spans downwards, unlike the truncation in getOutputSize: a span of
    // -3 with stride 2 gives -2 + 1 = -1 here and 0 there. A negative span therefore expects 0 or
    // less, which no declared size of at least 1 can match. Both sides are compared as signed
    // 64-bit values so that this survives.
    const auto expected = static_cast<std::int64_t>(std::floor(span / double(stride)) + 1.0);
    return util::reportIfNotEqual(std::int64_t{outputSize}, expected, name, stream);
}

// Padding and stride have a value per axis, while the one kernel_size serves both axes because
// kernels are square.
template <class Configuration>
bool Validation<Configuration>::validateInOutDimX(const CNNLayerConfig& layer, std::ostream& stream) {
    const auto& d = layer.dimensions;
    return validateInOutDim(d.input_shape.size.x, d.output_shape.size.x, d.kernel_size, d.padding.x, d.stride.x, "x",
                            stream);
}

template <class Configuration>
bool Validation<Configuration>::validateInOutDimY(const CNNLayerConfig& layer, std::ostream& stream) {
    const auto& d = layer.dimensions;
    return validateInOutDim(d.input_shape.size.y, d.output_shape.size.y, d.kernel_size, d.padding.y, d.stride.y, "y",
                            stream);
}

// Turns the outgoing connections around: the result is indexed by target layer and holds what
// arrives there. An enabled destination adds one range, so a source that names the same target
// twice appears twice. It runs on unchecked configurations, hence the skipping of bad targets.
template <class Configuration>
auto Validation<Configuration>::generateLayerInputRanges(
    const Configuration& config) -> std::array<std::vector<FeatureRange>, 9> {
    std::array<std::vector<FeatureRange>, 9> ranges;
    for (std::uint64_t source = 0; source < 9; ++source) {
        const auto& layer = config.cnn_layers[source];
        // Held in 32 signed bits so that shift plus count cannot wrap at 16 bits; a count of 0
        // gives a top one below its bottom.
        const std::int32_t count = layer.dimensions.output_shape.feature_count;
        for (std::uint64_t d = 0; d < 2; ++d) {
            const auto& destination = layer.destinations[d];
            // A target outside 0..8 has no entry; the destination check reports it.
            if (!destination.enable || destination.layer > 8) continue;
            // Both ends are inclusive: 32 features shifted by 64 fill the range 64 to 95 of the
            // target.
            const std::int32_t bottom = destination.feature_shift;
            ranges[destination.layer].push_back(
                FeatureRange{static_cast<std::uint16_t>(source), d, bottom, bottom + count - 1});
        }
    }
    // A merged DVS output has the single feature 0; otherwise it has two, 0 and 1. DVS
    // destinations contribute no shift, so their ranges start at 0.
    const std::int32_t dvsTop = config.dvs_layer.merge ? 0 : 1;
    for (std::uint64_t d = 0; d < 2; ++d) {
        const auto& destination = config.dvs_layer.destinations[d];
        if (!destination.enable || destination.layer > 8) continue;
        // Source number 9, one past the last CNN layer, marks the DVS as the origin of the range.
        ranges[destination.layer].push_back(FeatureRange{9, d, 0, dvsTop});
    }
    // Ranges with equal bottoms keep the order in which they were added: by source layer, then by
    // destination, with the DVS last. This makes the order of the ranges reproducible.
    for (auto& target : ranges)
        std::stable_sort(target.begin(), target.end(),
                         [](const FeatureRange& a, const FeatureRange& b) { return a.bottom < b.bottom; });
    return ranges;
}

template <class Configuration>
bool Validation<Configuration>::validateContiguousFeatureSpace(const Configuration& config, std::ostream& stream) {
    // The qualification is needed, because inside the struct the plain name finds this member and
    // hides the namespace function.
    return cnn::features::validateContiguousFeatureSpace(generateLayerInputRanges(config), stream);
}

template <class Configuration>
bool Validation<Configuration>::validateFeatureCount(const Configuration& config, std::ostream& stream) {
    // Holds the declared input feature count per target. The index is also used on cnn_layers, so
    // featureSpaceLayerCount must not exceed the number of layers there.
    std::array<std::uint16_t, cnn::features::featureSpaceLayerCount> counts{};
    for (std::size_t target = 0; target < counts.size(); ++target)
        counts[target] = config.cnn_layers[target].dimensions.input_shape.feature_count;
    return cnn::features::validateFeatureCount(generateLayerInputRanges(config), counts, stream);
}

// Compares each enabled connection's source size after pooling with the declared input size of its
// target. Since several sources may feed one target, each of them has to match it separately.
// Disabled destinations are ignored here.
template <class Configuration>
bool Validation<Configuration>::validateInputFeatureSpaceSize(const Configuration& config, std::ostream& stream) {
    bool ok = true;
    for (std::uint16_t source = 0; source < 9; ++source) {
        const auto& layer = config.cnn_layers[source];
        const auto& out = layer.dimensions.output_shape.size;
        for (const auto& destination : layer.destinations) {
            // Targets outside 0..8 and a pooling of 0 are reported by the destination check.
            if (!destination.enable || destination.layer > 8 || destination.pooling == 0) continue;
            const auto target = destination.layer;
            const auto& in = config.cnn_layers[target].dimensions.input_shape.size;
            const auto p = destination.pooling;
            // Integer division drops the remainder, so an output 33 wide with pooling 2 needs a
            // target input 16 wide. The source's declared output size is used, which
            // validateInOutDim checks on its own.
            if (in.x != static_cast<std::uint8_t>(out.x / p)) {
                stream << cnn::features::layerToString(target) << " input size x: " << unsigned{in.x}
                       << " different than " << cnn::features::layerToString(source)
                       << " output size x: " << unsigned{out.x} << " pooling: " << unsigned{p} << "\n";
                ok = false;
            }
            // The y axis is tested even if x has failed, so both mismatches of a connection show
            // up in one run.
            if (in.y != static_cast<std::uint8_t>(out.y / p)) {
                stream << cnn::features::layerToString(target) << " input size y: " << unsigned{in.y}
                       << " different than " << cnn::features::layerToString(source)
                       << " output size y: " << unsigned{out.y} << " pooling: " << unsigned{p} << "\n";
                ok = false;
            }
        }
    }
    const auto& dvs = config.dvs_layer;
    // A cut below origin - 1 wraps to a huge size, as the unsigned division makes it.
    const auto dvsSize = [](std::uint8_t cut, std::uint8_t origin, std::uint8_t pooling) {
        // Origin and cut are both inside the window, hence the + 1: origin 0, cut 127 and pooling
        // 2 give 128 / 2 = 64.
        return static_cast<std::uint32_t>(int(cut) - int(origin) + 1) / std::uint32_t{pooling};
    };
    for (const auto& destination : dvs.destinations) {
        if (!destination.enable || destination.layer > 8) continue;
        const auto target = destination.layer;
        const auto& in = config.cnn_layers[target].dimensions.input_shape.size;
        // Pooling belongs to the DVS layer as a whole, not to a destination. A value of 0 is
        // skipped to avoid dividing by zero; the DVS layer check reports it, as 0 is not among the
        // permitted values.
        if (dvs.pooling.x != 0) {
            const auto size = dvsSize(dvs.cut.x, dvs.origin.x, dvs.pooling.x);
            if (in.x != size) {
                stream << cnn::features::layerToString(target) << " input size x: " << unsigned{in.x}
                       << " different than DVS output size x: " << size << "\n";
                ok = false;
            }
        }
        if (dvs.pooling.y != 0) {
            const auto size = dvsSize(dvs.cut.y, dvs.origin.y, dvs.pooling.y);
            if (in.y != size) {
                stream << cnn::features::layerToString(target) << " input size y: " << unsigned{in.y}
                       << " different than DVS output size y: " << size << "\n";
                ok = false;
            }
        }
    }
    return ok;
}

// Besides reporting, a true result is the precondition for the size and memory arithmetic in the
// layer check, above all because the permitted strides exclude 0.
template <class Configuration>
bool Validation<Configuration>::validate(const CNNLayerDimensions& d, std::ostream& stream) {
    bool ok = true;
    ok &= util::reportIfNotInArray(d.stride.x, CNN_STRIDE_VALUES, "Stride x", stream);
    ok &= util::reportIfNotInArray(d.stride.y, CNN_STRIDE_VALUES, "Stride y", stream);
    ok &= util::reportIfNotInRange(d.padding.x, CNN_MIN_PADDING, CNN_MAX_PADDING, "Padding x", stream);
    ok &= util::reportIfNotInRange(d.padding.y, CNN_MIN_PADDING, CNN_MAX_PADDING, "Padding y", stream);
    ok &= util::reportIfNotInRange(d.kernel_size, CNN_MIN_KERNEL_SIZE, CNN_MAX_KERNEL_SIZE, "Kernel size", stream);
    ok &= util::reportIfNotInRange(d.input_shape.feature_count, CNN_MIN_FEATURE_NUMBER, CNN_MAX_FEATURE_NUMBER,
                                   "Input feature number", stream);
    ok &= util::reportIfNotInRange(d.input_shape.size.x, CNN_MIN_INPUT_FEATURE_SIZE, CNN_MAX_INPUT_FEATURE_SIZE,
                                   "Input feature size x", stream);
    ok &= util::reportIfNotInRange(d.input_shape.size.y, CNN_MIN_INPUT_FEATURE_SIZE, CNN_MAX_INPUT_FEATURE_SIZE,
                                   "Input feature size y", stream);
    ok &= util::reportIfNotInRange(d.output_shape.feature_count, CNN_MIN_FEATURE_NUMBER, CNN_MAX_FEATURE_NUMBER,
                                   "Output feature number", stream);
    // Outputs may be at most 64 wide while inputs may be 128, so a large input has to shrink
    // within the layer: 128 with kernel 2, stride 2 and no padding gives 64 and passes, whereas
    // kernel 3, stride 1 and padding 1 keeps 128 and is reported.
    ok &= util::reportIfNotInRange(d.output_shape.size.x, CNN_MIN_OUTPUT_FEATURE_SIZE, CNN_MAX_OUTPUT_FEATURE_SIZE,
                                   "Output feature size x", stream);
    ok &= util::reportIfNotInRange(d.output_shape.size.y, CNN_MIN_OUTPUT_FEATURE_SIZE, CNN_MAX_OUTPUT_FEATURE_SIZE,
                                   "Output feature size y", stream);
    return ok;
}

// The enable flag is not consulted, so a disabled destination must also hold a valid layer, shift
// and pooling.
template <class Configuration>
bool Validation<Configuration>::validate(const CNNLayerDestination& destination, std::ostream& stream) {
    bool ok = true;
    ok &= util::reportIfNotInRange(destination.layer, std::uint8_t{0}, std::uint8_t{8}, "Destination Layer", stream);
    ok &= util::reportIfNotInRange(destination.feature_shift, std::uint16_t{0}, std::uint16_t{1023}, "Feature shift",
                                   stream);
    ok &= util::reportIfNotInArray(destination.pooling, CNN_POOLING_VALUES, "Pooling", stream);
    return ok;
}

// A DVS destination has just its target layer checked here; pooling is checked once for the whole
// DVS layer.
template <class Configuration>
bool Validation<Configuration>::validate(const DVSLayerDestination& destination, std::ostream& stream) {
    return util::reportIfNotInRange(destination.layer, std::uint8_t{0}, std::uint8_t{8}, "Destination Layer", stream);
}

// Checks one layer in isolation; how it fits its neighbours is left to the feature space checks.
// The layerIndex selects the memory limits, and a value above 8 makes memoryLimit throw once the
// dimensions have passed.
template <class Configuration>
bool Validation<Configuration>::validate(const CNNLayerConfig& layer, unsigned long layerIndex, std::ostream& stream) {
    bool ok = true;
    ok &= weightsSizeMatchConfig(layer, stream);
    ok &= biasesSizeMatchConfig(layer, stream);
    ok &= neuronStatesSizeMatchConfig(layer, stream);
    // Size, threshold and memory checks wait for valid dimensions, because a zero stride would
    // make getOutputSize throw. Correcting a bad dimension can therefore bring up further messages
    // on the next run.
    if (validate(layer.dimensions, stream)) {
        ok &= validateInOutDimX(layer, stream);
        ok &= validateInOutDimY(layer, stream);
        ok &= util::reportIfNotInRange(layer.threshold_high, CNN_MIN_HIGH_THRESHOLD, CNN_MAX_HIGH_THRESHOLD,
                                       "Threshold high", stream);
        ok &= util::reportIfNotInRange(layer.threshold_low, CNN_MIN_LOW_THRESHOLD, CNN_MAX_LOW_THRESHOLD,
                                       "Threshold low", stream);
        const auto weightWords = computeWeightMemory(layer);
        const auto weightLimit = validation_detail::memoryLimit(validation_detail::weightsMemorySize, layerIndex, "weight");
        // Using a layer's memory exactly to its limit is allowed: 16384 words pass on layer 0 and
        // 16385 do not.
        if (weightWords > weightLimit) {
            stream << "Weight memory requirements " << weightWords << " exceeds " << weightLimit << "\n";
            ok = false;
        }
        const auto neuronWords = computeNeuronMemory(layer);
        const auto neuronLimit = validation_detail::memoryLimit(validation_detail::neuronsMemorySize, layerIndex, "neuron");
        // The limit depends on the layer: 32 features of 30x30 need 32768 words, which just fit
        // layer 3 but exceed the 16384 of layer 5.
        if (neuronWords > neuronLimit) {
            stream << "Neuron memory requirements " << neuronWords << " exceeds " << neuronLimit << "\n";
            ok = false;
        }
    } else {
        ok = false;
    }
    for (std::size_t d = 0; d < 2; ++d) {
        if (!validate(layer.destinations[d], stream)) {
            // This line follows the messages it refers to, and the carets point up at them. It
            // supplies the layer and destination numbers, which the range messages themselves
            // lack.
            stream << "Layer[" << layerIndex << "] Destination[" << d << "] is configured incorrectly ^^^^^^"
                   << "\n";
            ok = false;
        }
    }
    return ok;
}

// Origin and cut are each checked against the ordinate range alone; the window they span is
// compared with the target's input size in validateInputFeatureSpaceSize.
template <class Configuration>
bool Validation<Configuration>::validate(const DVSLayerConfig& dvs, std::ostream& stream) {
    bool ok = true;
    ok &= util::reportIfNotInRange(dvs.origin.x, DVS_MIN_ORDINATE, DVS_MAX_ORDINATE, "Origin x", stream);
    ok &= util::reportIfNotInRange(dvs.origin.y, DVS_MIN_ORDINATE, DVS_MAX_ORDINATE, "Origin y", stream);
    ok &= util::reportIfNotInRange(dvs.cut.x, DVS_MIN_ORDINATE, DVS_MAX_ORDINATE, "Cut x", stream);
    ok &= util::reportIfNotInRange(dvs.cut.y, DVS_MIN_ORDINATE, DVS_MAX_ORDINATE, "Cut y", stream);
    // The DVS permits pooling of 1, 2 and 4; the 8 allowed for CNN destinations is not in this
    // list.
    ok &= util::reportIfNotInArray(dvs.pooling.x, DVS_POOLING_VALUES, "Pooling x", stream);
    ok &= util::reportIfNotInArray(dvs.pooling.y, DVS_POOLING_VALUES, "Pooling y", stream);
    ok &= util::reportIfNotInRange(dvs.current_control_p3, DVS_CURRENT_CONTROL_MIN, DVS_CURRENT_CONTROL_MAX,
                                   "Current control P3", stream);
    ok &= util::reportIfNotInRange(dvs.current_control_p4, DVS_CURRENT_CONTROL_MIN, DVS_CURRENT_CONTROL_MAX,
                                   "Current control P4", stream);
    ok &= util::reportIfNotInRange(dvs.current_control_p5, DVS_CURRENT_CONTROL_MIN, DVS_CURRENT_CONTROL_MAX,
                                   "Current control P5", stream);
    ok &= util::reportIfNotInRange(dvs.current_control_p6, DVS_CURRENT_CONTROL_MIN, DVS_CURRENT_CONTROL_MAX,
                                   "Current control P6", stream);
    ok &= util::reportIfNotInRange(dvs.current_control_p7, DVS_CURRENT_CONTROL_MIN, DVS_CURRENT_CONTROL_MAX,
                                   "Current control P7", stream);
    // Both destinations are checked whether enabled or not, as for the CNN layers.
    for (std::size_t d = 0; d < 2; ++d) {
        if (!validate(dvs.destinations[d], stream)) {
            stream << "DVS Destination[" << d << "] is configured incorrectly ^^^^^^"
                   << "\n";
            ok = false;
        }
    }
    return ok;
}

template <class Configuration>
bool Validation<Configuration>::validate(const ReadoutConfig& readout, std::ostream& stream) {
    return util::reportIfNotInRange(readout.input_address_interpretation, std::uint8_t{0}, std::uint8_t{3},
                                    "Input address interpretation", stream);
}

namespace validation_detail {

// The range line of a value that a field of `bits` bits carries.
template <class Name>
bool reportIfWiderThan(unsigned value, unsigned bits, const Name& name, std::ostream& stream) {
    // The largest value is 2^bits - 1, so 3 bits allow 0 to 7. The width must stay below that of
    // unsigned, as a larger shift is undefined; the callers here pass 1 to 7.
    return util::reportIfNotInRange(value, 0u, (1u << bits) - 1u, name, stream);
}

// One memory's SRAM timing of a layer, its clock pulse in `pulseBits` bits.
template <class Timing>
bool reportTiming(const Timing& t, unsigned pulseBits, std::size_t layer, const char* memory, std::ostream& stream) {
    // The first result starts ok and the rest are combined with &=, so one call can report several
    // fields. A pulse of 7 bits allows 0 to 127 and one of 6 bits 0 to 63; the setup always has 6
    // bits and the macro read 2.
    bool ok = reportIfWiderThan(t.clock_pulse, pulseBits, util::label("Layer[", layer, "] ", memory, " clock pulse"), stream);
    ok &= reportIfWiderThan(t.clock_setup, 6, util::label("Layer[", layer, "] ", memory, " clock setup"), stream);
    ok &= reportIfWiderThan(t.macro_read, 2, util::label("Layer[", layer, "] ", memory, " macro read"), stream);
    return ok;
}

// One memory's BIST record of a layer: a sub-block of `subBlockBits` (0: not carried),
// a word part of `wordPartBits`.
template <class Bist>
bool reportBist(const Bist& b, unsigned subBlockBits, unsigned wordPartBits, std::size_t layer, const char* memory,
                std::ostream& stream) {
    // The short-circuit matters: a width of 0 passed on would mean the range 0 to 0 and would
    // report any nonzero sub-block of a memory that does not carry one.
    bool ok = subBlockBits == 0 || reportIfWiderThan(b.memory_sub_block, subBlockBits,
                                                     util::label("Layer[", layer, "] ", memory, " BIST memory sub-block"), stream);
    ok &= reportIfWiderThan(b.word_part, wordPartBits, util::label("Layer[", layer, "] ", memory, " BIST word part"), stream);
    ok &= reportIfWiderThan(b.read_timing, 2, util::label("Layer[", layer, "] ", memory, " BIST read timing"), stream);
    return ok;
}

}  // namespace validation_detail

template <class Configuration>
bool Validation<Configuration>::validate(const FactorySettings& factory, std::ostream& stream) {
    using namespace validation_detail;
    bool ok = true;
    // Layer-core registers 6, 7 (kernel), 19, 20 (leak), 43, 44 (neuron).
    for (std::size_t i = 0; i < factory.cnn_layers_settings.size(); ++i) {
        const auto& s = factory.cnn_layers_settings[i];
        // The kernel pulse is one bit wider than those of leak and neuron, so a pulse of 100
        // passes here and is reported for the other two.
        ok &= reportTiming(s.kernel, 7, i, "kernel", stream);
        ok &= reportTiming(s.leak, 6, i, "leak", stream);
        ok &= reportTiming(s.neuron, 6, i, "neuron", stream);
    }
    // The readout timing stream: three bits per delay.
    for (std::size_t n = 0; n < factory.readout.size(); ++n) {
        const auto& neuron = factory.readout[n];
        // Three bits make 7 the largest delay for either field.
        ok &= reportIfWiderThan(neuron.clock_delay, 3, util::label("Readout neuron[", n, "] clock delay"), stream);
        ok &= reportIfWiderThan(neuron.reset_delay, 3, util::label("Readout neuron[", n, "] reset delay"), stream);
    }
    return ok;
}

template <class Configuration>
bool Validation<Configuration>::validate(const DebugConfig& debug, std::ostream& stream) {
    using namespace validation_detail;
    bool ok = true;
    // Layer-core registers 8 (kernel), 21 (leak: no sub-block, one bit of word part), 45 (neuron).
    for (std::size_t i = 0; i < debug.cnn_layers_config.size(); ++i) {
        const auto& d = debug.cnn_layers_config[i];
        // Sub-blocks of kernel and neuron run from 0 to 7 and word parts from 0 to 3; the leak's
        // word part may be 0 or 1, and its sub-block value is ignored.
        ok &= reportBist(d.kernel, 3, 2, i, "kernel", stream);
        ok &= reportBist(d.leak, 0, 1, i, "leak", stream);
        ok &= reportBist(d.neuron, 3, 2, i, "neuron", stream);
    }
    return ok;
}

// Runs the checks between layers first, then each part by itself, with no early exit, so the
// stream collects the findings of one full pass. The first three therefore see unchecked values
// and must themselves cope with targets above 8 or a pooling of 0; keep those guards when changing
// them.
template <class Configuration>
bool Validation<Configuration>::validate(const Configuration& config, std::ostream& stream) {
    bool ok = true;
    ok &= validateContiguousFeatureSpace(config, stream);
    ok &= validateFeatureCount(config, stream);
    ok &= validateInputFeatureSpaceSize(config, stream);
    // The loop keeps the index within 0 to 8, so the memory limit lookups in the layer check
    // cannot throw from here.
    for (std::uint16_t i = 0; i < 9; ++i) {
        if (!validate(config.cnn_layers[i], i, stream)) {
            stream << cnn::features::layerToString(i) << " is configured incorrectly ^^^^^^"
                   << "\n";
            ok = false;
        }
    }
    if (!validate(config.dvs_layer, stream)) {
        stream << "DVS Layer is configured incorrectly ^^^^^^."
               << "\n";
        ok = false;
    }
    ok &= validate(config.readout, stream);
    // What the registers cannot hold would reach the chip cut to its low bits.
    if (!validate(config.factory_settings, stream)) {
        stream << "Factory settings are configured incorrectly ^^^^^^.\n";
        ok = false;
    }
    if (!validate(config.debug_config, stream)) {
        stream << "Debug configuration is configured incorrectly ^^^^^^.\n";
        ok = false;
    }
    return ok;
}

}  // namespace cnn
