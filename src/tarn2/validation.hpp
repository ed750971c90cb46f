// Checks of a tarn2 configuration before it is translated. Every check runs; each
// violation appends its line(s) to the stream; a check returns whether it passed.
#pragma once

#include "tarn2/configuration.hpp"
#include "cnn/feature_space.hpp"
#include "tarn2/layer_memory.hpp"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tarn2 {

// Sets the limits a configuration must keep to and declares the checks that report when it does
// not. The outermost entry returns the verdict together with the report text. Beneath it the
// overload for the whole configuration covers the feature space and then each section, and a
// section with nested parts has overloads for those parts too. Checks pass nothing to each other
// except through the stream they append to, so the report reads in call order.
inline constexpr std::uint8_t CNN_MIN_PADDING = 0;
inline constexpr std::uint8_t CNN_MAX_PADDING = 7;
// A set, not a range: 3 lies between 1 and 8 but is not listed, so membership has to be tested
// rather than two bounds.
inline constexpr std::array<std::uint8_t, 4> CNN_STRIDE_VALUES{1, 2, 4, 8};
inline constexpr std::uint8_t CNN_MIN_KERNEL_SIZE = 1;
inline constexpr std::uint8_t CNN_MAX_KERNEL_SIZE = 16;
inline constexpr std::uint16_t CNN_MIN_FEATURE_NUMBER = 1;
inline constexpr std::uint16_t CNN_MAX_FEATURE_NUMBER = 1024;
inline constexpr std::uint8_t CNN_MIN_INPUT_FEATURE_SIZE = 1;
inline constexpr std::uint8_t CNN_MAX_INPUT_FEATURE_SIZE = 128;
inline constexpr std::uint8_t CNN_MIN_OUTPUT_FEATURE_SIZE = 1;
// A uint8_t is inserted into an ostream as a character, so a message must widen such a limit
// first: 64 would print as "@" in ASCII, not as a number.
inline constexpr std::uint8_t CNN_MAX_OUTPUT_FEATURE_SIZE = 64;
// The two threshold ranges meet only at 0 and together span the whole int16_t range. For an
// int16_t value only the bound at 0 can exclude anything.
inline constexpr std::int16_t CNN_MIN_HIGH_THRESHOLD = 0;
inline constexpr std::int16_t CNN_MAX_HIGH_THRESHOLD = 32767;
inline constexpr std::int16_t CNN_MIN_LOW_THRESHOLD = -32768;
inline constexpr std::int16_t CNN_MAX_LOW_THRESHOLD = 0;
inline constexpr std::array<std::uint8_t, 4> CNN_POOLING_VALUES{1, 2, 4, 8};
inline constexpr std::uint8_t CNN_BIST_READ_TIMING_MIN = 0;
inline constexpr std::uint8_t CNN_BIST_READ_TIMING_MAX = 3;
inline constexpr std::uint8_t DVS_MIN_ORDINATE = 0;
// 0 to 127 gives 128 positions, as many as CNN_MAX_INPUT_FEATURE_SIZE allows.
inline constexpr std::uint8_t DVS_MAX_ORDINATE = 127;
// Unlike CNN_POOLING_VALUES this has no 8. The array length is part of the type, so code serving
// both lists must be generic over it.
inline constexpr std::array<std::uint8_t, 3> DVS_POOLING_VALUES{1, 2, 4};
inline constexpr std::uint8_t DVS_CURRENT_CONTROL_MIN = 0;
inline constexpr std::uint8_t DVS_CURRENT_CONTROL_MAX = 15;
inline constexpr std::uint8_t DVS_SENSOR_IOUT_MIN = 0;
inline constexpr std::uint8_t DVS_SENSOR_IOUT_MAX = 63;
inline constexpr std::uint8_t MIN_SRAM_TIMING_CLOCK_PULSE = 0;
inline constexpr std::uint8_t MAX_SRAM_TIMING_CLOCK_PULSE = 63;
inline constexpr std::uint8_t MIN_SRAM_TIMING_CLOCK_SETUP = 0;
inline constexpr std::uint8_t MAX_SRAM_TIMING_CLOCK_SETUP = 63;
inline constexpr std::uint8_t MIN_SRAM_TIMING_MACRO_READ = 0;
inline constexpr std::uint8_t MAX_SRAM_TIMING_MACRO_READ = 3;
inline constexpr std::uint8_t MIN_NEURON_CLOCK_DELAY = 0;
inline constexpr std::uint8_t MAX_NEURON_CLOCK_DELAY = 7;
inline constexpr std::uint8_t MIN_NEURON_RESET_DELAY = 0;
inline constexpr std::uint8_t MAX_NEURON_RESET_DELAY = 7;
inline constexpr std::uint8_t IN_INTERFACE_HANDSHAKE_DELAY_MIN = 0;
inline constexpr std::uint8_t IN_INTERFACE_HANDSHAKE_DELAY_MAX = 7;
inline constexpr std::uint8_t IN_INTERFACE_SYNC_DECODER_DELAY_MIN = 0;
inline constexpr std::uint8_t IN_INTERFACE_SYNC_DECODER_DELAY_MAX = 7;
// Starts at 1, unlike the delays above, so a field left at zero is out of range.
inline constexpr std::uint8_t IN_INTERFACE_OUT_CHANNEL_NUM_MIN = 1;
inline constexpr std::uint8_t IN_INTERFACE_OUT_CHANNEL_NUM_MAX = 3;

}  // namespace tarn2

namespace tarn2::configuration {

using cnn::features::dvsSourceLayer;
using cnn::features::FeatureRange;
using cnn::features::featureSpaceLayerCount;
using cnn::features::maxFeatureIndex;
using cnn::features::LayerInputRanges;
using cnn::features::layerToString;
using cnn::features::reportGaps;
using cnn::features::reportOverlaps;
using cnn::features::sortFeatureRanges;
using cnn::features::validateContiguousFeatureSpace;
using cnn::features::validateFeatureCount;

// The whole configuration: feature space, then layers, DVS, factory, debug, readout.
bool validate(const TarnConfiguration& config, std::ostream& out);

// One CNN layer; `layer` selects the memory limits (above 8 throws std::out_of_range
// when the memory check is reached).
bool validate(const CnnLayerConfig& config, unsigned long layer, std::ostream& out);
// The argument type alone selects the overload. Results must be combined without short-circuiting:
// `ok && validate(...)` would skip the right-hand check, and its lines, once ok is false.
bool validate(const CnnLayerDimensions& dimensions, std::ostream& out);
// An enabled destination above layer 8 never shows up in the input ranges, so the feature space
// checks stay silent about it and the report depends on the destination checks.
bool validate(const CnnLayerDestination& destination, std::ostream& out);
bool validate(const DvsLayerDestination& destination, std::ostream& out);
bool validate(const DvsLayerConfig& config, std::ostream& out);
bool validate(const ReadoutConfig& config, std::ostream& out);
bool validate(const FactoryConfig& config, std::ostream& out);
bool validate(const CnnLayerFactoryConfig& config, std::ostream& out);
bool validate(const TimingControlSRAM& config, std::ostream& out);
bool validate(const NeuronConfig& config, std::ostream& out);
bool validate(const DvsCoreFactoryConfig& config, std::ostream& out);
bool validate(const DebugConfig& config, std::ostream& out);
bool validate(const CnnLayerDebugConfig& config, std::ostream& out);

// The size checks take the whole layer but no layer number, so per-layer memory limits are applied
// only through the overload that has `layer`.
bool validateWeightsSizeMatchConfig(const CnnLayerConfig& config, std::ostream& out);
bool validateBiasesSizeMatchConfig(const CnnLayerConfig& config, std::ostream& out);
bool validateNeuronStatesSizeMatchConfig(const CnnLayerConfig& config, std::ostream& out);
bool validateInOutDimX(const CnnLayerConfig& config, std::ostream& out);
bool validateInOutDimY(const CnnLayerConfig& config, std::ostream& out);
// The narrow unsigned operands promote to int, so input 1 minus kernel 16 gives -15 instead of
// wrapping.
bool validateInOutDim(std::uint16_t inputSize, std::uint16_t outputSize, std::uint8_t kernelSize, std::uint8_t padding,
                      std::uint8_t stride, std::string axis, std::ostream& out);

// Neither function has a stream or a layer number, so comparing and reporting fall to the caller.
// The 64-bit result leaves room for large products: 65535 * 65535 * 2 already exceeds 32 bits.
std::uint64_t computeWeightMemory(const CnnLayerConfig& config);
std::uint64_t computeNeuronMemory(const CnnLayerConfig& config);

// Input feature blocks per target layer, sorted by bottom. Enabled destinations whose
// layer is above 8 have no target and are left to the destination checks.
LayerInputRanges generateLayerInputRanges(const TarnConfiguration& config);
// Overloads the function of the same name imported from cnn::features, as does
// validateFeatureCount. Parameter lists must stay different, or the declaration conflicts with the
// using-declaration.
bool validateContiguousFeatureSpace(const TarnConfiguration& config, std::ostream& out);
bool validateFeatureCount(const TarnConfiguration& config, std::ostream& out);
bool validateInputFeatureSpaceSize(const TarnConfiguration& config, std::ostream& out);

}  // namespace tarn2::configuration

namespace tarn2 {
// (valid, collected report text) of the whole configuration.
std::pair<bool, std::string> validateConfiguration(const configuration::TarnConfiguration& config);
}  // namespace tarn2
