// Shared helpers of the tarn family tests: layers whose tensors have the shapes their
// dimensions prescribe.
#pragma once

#include <cstdint>

namespace tarntest {

// Sets the layer's dimensions and gives every tensor the prescribed shape (zeros).
template <class Layer>
void shapeLayer(Layer& layer, std::uint16_t inputFeatures, std::uint16_t outputFeatures, std::uint8_t kernel,
                std::uint8_t inputSize, std::uint8_t outputSize, std::uint8_t padding = 0, std::uint8_t stride = 1) {
    auto& d = layer.dimensions;
    d.input_shape.feature_count = inputFeatures;
    d.output_shape.feature_count = outputFeatures;
    d.kernel_size = kernel;
    d.input_shape.size = {inputSize, inputSize};
    d.output_shape.size = {outputSize, outputSize};
    d.padding = {padding, padding};
    d.stride = {stride, stride};
    layer.weights = decltype(layer.weights)(d.getWeightsArrayDimensions());
    layer.weights_kill_bit = decltype(layer.weights_kill_bit)(d.getWeightsArrayDimensions());
    layer.biases = decltype(layer.biases)(d.getBiasesArrayDimensions());
    layer.biases_kill_bit = decltype(layer.biases_kill_bit)(d.getBiasesArrayDimensions());
    layer.neurons_initial_value = decltype(layer.neurons_initial_value)(d.getNeuronStatesArrayDimensions());
    layer.neurons_value_kill_bit = decltype(layer.neurons_value_kill_bit)(d.getNeuronStatesArrayDimensions());
}

// A 1 by 1 layer with the given feature counts (kernel 1).
template <class Layer>
void shapeFeatures(Layer& layer, std::uint16_t inputFeatures, std::uint16_t outputFeatures) {
    shapeLayer(layer, inputFeatures, outputFeatures, 1, 1, 1);
}

}  // namespace tarntest
