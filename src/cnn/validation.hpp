// Validation of a CNN chip family's configuration (cnn::Validation<Configuration>): every
// check runs, each violation appends a line to the stream, and the result is true only
// when nothing was found. The records' types are those the whole-chip record holds.
// Instanced in the family's validation.cpp (bodies in validation_impl.hpp); the family's
// validation.hpp names its entry points, and its parts in configuration::detail.
#pragma once

#include "cnn/feature_space.hpp"

#include <array>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The parts of the validation, one entry each: X(result, name, (parameters), (arguments)).
// Validation declares them as its static members; a family's configuration::detail gives
// them again as free functions over its instance (CNN_VALIDATION_FREE_PARTS). The
// parameters name their types through `Validation`: the struct itself inside it, the
// family's alias of its instance outside.
#define CNN_VALIDATION_PARTS(X)                                                                              \
    /* a layer's arrays against its dimensions */                                                            \
    X(bool, weightsSizeMatchConfig, (const Validation::CNNLayerConfig& layer, std::ostream& stream),         \
      (layer, stream))                                                                                       \
    X(bool, biasesSizeMatchConfig, (const Validation::CNNLayerConfig& layer, std::ostream& stream),          \
      (layer, stream))                                                                                       \
    X(bool, neuronStatesSizeMatchConfig, (const Validation::CNNLayerConfig& layer, std::ostream& stream),    \
      (layer, stream))                                                                                       \
    /* a layer's output size against its input, kernel, padding and stride, per axis */                      \
    X(bool, validateInOutDimX, (const Validation::CNNLayerConfig& layer, std::ostream& stream),              \
      (layer, stream))                                                                                       \
    X(bool, validateInOutDimY, (const Validation::CNNLayerConfig& layer, std::ostream& stream),              \
      (layer, stream))                                                                                       \
    X(bool, validateInOutDim,                                                                                \
      (std::uint16_t inputSize, std::uint16_t outputSize, std::uint8_t kernelSize, std::uint8_t padding,     \
       std::uint8_t stride, std::string axis, std::ostream& stream),                                         \
      (inputSize, outputSize, kernelSize, padding, stride, std::move(axis), stream))                         \
    /* ranges per target layer 0 to 8, each sorted by ascending bottom (stable) */                           \
    X(Validation::LayerInputRanges, generateLayerInputRanges,                                                \
      (const Validation::ChipConfiguration& config), (config))                                                           \
    X(bool, validateContiguousFeatureSpace, (const Validation::ChipConfiguration& config, std::ostream& stream),         \
      (config, stream))                                                                                      \
    X(bool, validateFeatureCount, (const Validation::ChipConfiguration& config, std::ostream& stream), (config, stream)) \
    X(bool, validateInputFeatureSpaceSize, (const Validation::ChipConfiguration& config, std::ostream& stream),          \
      (config, stream))

#define CNN_VALIDATION_DECLARE_(result, name, parameters, arguments) static result name parameters;
#define CNN_VALIDATION_FORWARD_(result, name, parameters, arguments) \
    inline result name parameters { return Validation::name arguments; }
// In a family's configuration::detail, beside its `Validation`: every part of the list as
// a free function of that namespace, and the input feature ranges they report on.
#define CNN_VALIDATION_FREE_PARTS                 \
    using ::cnn::features::FeatureRange;         \
    using ::cnn::features::layerToString;        \
    using ::cnn::features::reportGaps;           \
    using ::cnn::features::reportOverlaps;       \
    CNN_VALIDATION_PARTS(CNN_VALIDATION_FORWARD_)

namespace cnn {

// Bounds of the configuration members; a family names them with `using namespace cnn::bounds`.
inline namespace bounds {

inline constexpr std::uint8_t CNN_MIN_PADDING = 0;
inline constexpr std::uint8_t CNN_MAX_PADDING = 7;
inline constexpr std::array<std::uint8_t, 4> CNN_STRIDE_VALUES{1, 2, 4, 8};
inline constexpr std::uint8_t CNN_MIN_KERNEL_SIZE = 1;
inline constexpr std::uint8_t CNN_MAX_KERNEL_SIZE = 16;
inline constexpr std::uint16_t CNN_MIN_FEATURE_NUMBER = 1;
inline constexpr std::uint16_t CNN_MAX_FEATURE_NUMBER = 1024;
inline constexpr std::uint8_t CNN_MIN_INPUT_FEATURE_SIZE = 1;
inline constexpr std::uint8_t CNN_MAX_INPUT_FEATURE_SIZE = 128;
inline constexpr std::uint8_t CNN_MIN_OUTPUT_FEATURE_SIZE = 1;
inline constexpr std::uint8_t CNN_MAX_OUTPUT_FEATURE_SIZE = 64;
inline constexpr std::int16_t CNN_MIN_HIGH_THRESHOLD = 0;
inline constexpr std::int16_t CNN_MAX_HIGH_THRESHOLD = 32767;
inline constexpr std::int16_t CNN_MIN_LOW_THRESHOLD = -32768;
inline constexpr std::int16_t CNN_MAX_LOW_THRESHOLD = 0;
inline constexpr std::array<std::uint8_t, 4> CNN_POOLING_VALUES{1, 2, 4, 8};
inline constexpr std::uint8_t DVS_MIN_ORDINATE = 0;
inline constexpr std::uint8_t DVS_MAX_ORDINATE = 127;
inline constexpr std::array<std::uint8_t, 3> DVS_POOLING_VALUES{1, 2, 4};
inline constexpr std::uint8_t DVS_CURRENT_CONTROL_MIN = 0;
inline constexpr std::uint8_t DVS_CURRENT_CONTROL_MAX = 15;

}  // namespace bounds

namespace validation_detail {

constexpr std::array<std::uint64_t, 9> weightsMemorySize{16384, 16384, 16384, 32768, 32768, 65536, 65536, 16384, 16384};
constexpr std::array<std::uint64_t, 9> neuronsMemorySize{65536, 65536, 65536, 32768, 32768, 16384, 16384, 16384, 16384};

inline std::uint64_t memoryLimit(const std::array<std::uint64_t, 9>& table, std::uint64_t layer, const char* kind) {
    if (layer > 8)
        throw std::out_of_range(std::string("No ") + kind + " memory for layer " + std::to_string(layer) +
                                "; layers are 0 to 8");
    return table[layer];
}

}  // namespace validation_detail

// Memory words per convolutional layer; a layer above 8 throws std::out_of_range.
inline std::uint64_t getMaximumWeightMemory(std::uint8_t layer) {
    return validation_detail::memoryLimit(validation_detail::weightsMemorySize, layer, "weight");
}

inline std::uint64_t getMaximumNeuronMemory(std::uint8_t layer) {
    return validation_detail::memoryLimit(validation_detail::neuronsMemorySize, layer, "neuron");
}

// (inputSize - kernelSize + 2 * padding) / stride + 1 in signed arithmetic, truncated;
// a stride of 0 throws std::invalid_argument.
inline std::uint16_t getOutputSize(std::uint16_t inputSize, std::uint8_t kernelSize, std::uint8_t padding,
                                   std::uint8_t stride) {
    if (stride == 0) throw std::invalid_argument("Output size needs a stride above 0");
    const int numerator = int(inputSize) - int(kernelSize) + 2 * int(padding);
    return static_cast<std::uint16_t>(numerator / int(stride) + 1);
}

template <class Configuration>
struct Validation {
    using CNNLayerConfig = typename decltype(Configuration::cnn_layers)::value_type;
    using CNNLayerDimensions = decltype(CNNLayerConfig::dimensions);
    using CNNLayerDestination = typename decltype(CNNLayerConfig::destinations)::value_type;
    using DVSLayerConfig = decltype(Configuration::dvs_layer);
    using DVSLayerDestination = typename decltype(DVSLayerConfig::destinations)::value_type;
    using ReadoutConfig = decltype(Configuration::readout);
    using FactorySettings = decltype(Configuration::factory_settings);
    using DebugConfig = decltype(Configuration::debug_config);
    using FeatureRange = cnn::features::FeatureRange;
    using LayerInputRanges = std::array<std::vector<FeatureRange>, 9>;
    using ChipConfiguration = Configuration;

    // (valid, collected report text)
    static std::pair<bool, std::string> validateConfiguration(const Configuration& config);

    static bool validate(const Configuration& config, std::ostream& stream);
    static bool validate(const CNNLayerConfig& layer, unsigned long layerIndex, std::ostream& stream);
    static bool validate(const CNNLayerDimensions& dimensions, std::ostream& stream);
    static bool validate(const CNNLayerDestination& destination, std::ostream& stream);
    static bool validate(const DVSLayerDestination& destination, std::ostream& stream);
    static bool validate(const DVSLayerConfig& dvs, std::ostream& stream);
    static bool validate(const ReadoutConfig& readout, std::ostream& stream);
    // The factory and debug values the registers carry, each against the width of its field.
    static bool validate(const FactorySettings& factory, std::ostream& stream);
    static bool validate(const DebugConfig& debug, std::ostream& stream);

    // Words of weight and neuron memory the layer needs.
    static std::uint64_t computeWeightMemory(const CNNLayerConfig& layer);
    static std::uint64_t computeNeuronMemory(const CNNLayerConfig& layer);

    // The parts of validate(config) (CNN_VALIDATION_PARTS).
    CNN_VALIDATION_PARTS(CNN_VALIDATION_DECLARE_)
};

}  // namespace cnn
