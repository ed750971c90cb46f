// Validation of a tarn configuration: tarn::configuration::validate(config, stream) and
// tarn::validateConfiguration(config) -> (valid, text), with the bounds it checks; the
// CNN chip families' validation (cnn/validation.hpp), instanced in validation.cpp; its
// parts in configuration::detail.
#pragma once

#include "cnn/validation.hpp"
#include "tarn/configuration.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

extern template struct cnn::Validation<tarn::configuration::TarnConfiguration>;

namespace tarn {

using Validation = cnn::Validation<configuration::TarnConfiguration>;
using cnn::getMaximumNeuronMemory;
using cnn::getMaximumWeightMemory;
using cnn::getOutputSize;
using namespace cnn::bounds;

inline std::pair<bool, std::string> validateConfiguration(const configuration::TarnConfiguration& config) {
    return Validation::validateConfiguration(config);
}

namespace configuration {

inline bool validate(const TarnConfiguration& config, std::ostream& stream) {
    return Validation::validate(config, stream);
}
inline bool validate(const CNNLayerConfig& layer, unsigned long layerIndex, std::ostream& stream) {
    return Validation::validate(layer, layerIndex, stream);
}
inline bool validate(const CNNLayerDimensions& dimensions, std::ostream& stream) {
    return Validation::validate(dimensions, stream);
}
inline bool validate(const CNNLayerDestination& destination, std::ostream& stream) {
    return Validation::validate(destination, stream);
}
inline bool validate(const DVSLayerDestination& destination, std::ostream& stream) {
    return Validation::validate(destination, stream);
}
inline bool validate(const DVSLayerConfig& dvs, std::ostream& stream) { return Validation::validate(dvs, stream); }
inline bool validate(const ReadoutConfig& readout, std::ostream& stream) { return Validation::validate(readout, stream); }

// Words of weight and neuron memory the layer needs.
inline std::uint64_t computeWeightMemory(const CNNLayerConfig& layer) { return Validation::computeWeightMemory(layer); }
inline std::uint64_t computeNeuronMemory(const CNNLayerConfig& layer) { return Validation::computeNeuronMemory(layer); }

// The parts of validate(config), and the input feature ranges they report on.
namespace detail {
CNN_VALIDATION_FREE_PARTS
}  // namespace detail

}  // namespace configuration
}  // namespace tarn
