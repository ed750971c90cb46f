// Random valid convolutional layers of the families configured by layer (tarn, mirel,
// tarn2): coherent dimensions within the chip's bounds and memory, and tensors of the
// shapes the dimensions name, filled with random values.
#pragma once

#include "support/random_records.hpp"
#include "util/tensor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace testutil {

// Bounds that the families' checks share.
struct CnnBounds {
    static constexpr int maxPadding = 7, maxKernel = 16, maxFeatures = 1024;
    static constexpr int maxInputSize = 128, maxOutputSize = 64;
    static constexpr std::array<int, 4> strides{1, 2, 4, 8};
};

// A feature count from 1 to `max`, small ones as often as large ones (log-uniform).
inline std::uint16_t featureCount(RandomValues& random, int max) {
    const auto bits = random.below(11);
    const auto value = 1 + random.below(std::uint64_t{1} << bits);
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(value, static_cast<std::uint64_t>(max)));
}

// Gives `layer` random dimensions that fit its memories and tensors of their shapes.
// `fits(layer)` says whether the dimensions fit the layer's weight and neuron memory.
template <class Layer, class Fits>
void shapeCnnLayer(Layer& layer, RandomValues& random, Fits&& fits) {
    auto& d = layer.dimensions;
    // Most layers are small, so that a run sees many configurations; some are as large as
    // the memories allow.
    const int features = random.chance(70) ? 16 : CnnBounds::maxFeatures;
    for (int attempt = 0;; ++attempt) {
        d.kernel_size = static_cast<std::uint8_t>(1 + random.below(attempt < 50 ? CnnBounds::maxKernel : 3));
        const auto axis = [&](std::uint8_t& padding, std::uint8_t& stride, std::uint8_t& in, std::uint8_t& out) {
            padding = static_cast<std::uint8_t>(random.below(CnnBounds::maxPadding + 1));
            stride = static_cast<std::uint8_t>(CnnBounds::strides[random.below(4)]);
            const int low = std::max(1, d.kernel_size - 2 * padding);
            const int high = attempt < 50 ? CnnBounds::maxInputSize : std::min(CnnBounds::maxInputSize, low + 8);
            in = static_cast<std::uint8_t>(low + random.below(static_cast<std::uint64_t>(std::max(0, high - low) + 1)));
            const int o = (in - d.kernel_size + 2 * padding) / stride + 1;
            out = static_cast<std::uint8_t>(std::clamp(o, 0, 255));
            return o >= 1 && o <= CnnBounds::maxOutputSize;
        };
        const bool x = axis(d.padding.x, d.stride.x, d.input_shape.size.x, d.output_shape.size.x);
        const bool y = axis(d.padding.y, d.stride.y, d.input_shape.size.y, d.output_shape.size.y);
        if (!x || !y) continue;
        d.input_shape.feature_count = featureCount(random, attempt < 50 ? features : 4);
        d.output_shape.feature_count = featureCount(random, attempt < 50 ? features : 4);
        if (fits(layer)) break;
    }
    const auto fillTensor = [&](auto& tensor, const auto& shape) {
        using Tensor = std::decay_t<decltype(tensor)>;
        std::array<std::uint64_t, Tensor::rank> dims{};
        for (std::size_t k = 0; k < dims.size(); ++k) dims[k] = shape[k];
        tensor = Tensor(dims);
        for (std::size_t i = 0; i < tensor.values.size(); ++i) {
            typename Tensor::value_type v{};
            random.fill(v);
            tensor.values[i] = v;
        }
    };
    const std::array<std::uint64_t, 4> weights{d.output_shape.feature_count, d.input_shape.feature_count,
                                               d.kernel_size, d.kernel_size};
    const std::array<std::uint64_t, 1> biases{d.output_shape.feature_count};
    const std::array<std::uint64_t, 3> neurons{d.output_shape.feature_count, d.output_shape.size.x,
                                               d.output_shape.size.y};
    fillTensor(layer.weights, weights);
    fillTensor(layer.weights_kill_bit, weights);
    fillTensor(layer.biases, biases);
    fillTensor(layer.biases_kill_bit, biases);
    fillTensor(layer.neurons_initial_value, neurons);
    fillTensor(layer.neurons_value_kill_bit, neurons);
}

// Rules of the layer members that the families' checks bound, given the qualified names
// of the family's layer, layer destination and DVS destination records.
inline Rules cnnLayerRules(const std::string& layer, const std::string& destination, const std::string& dvsDestination) {
    return {
        {layer + "::threshold_high", inRange(0, 32767)},
        {layer + "::threshold_low", inRange(-32768, 0)},
        {layer + "::dimensions", keep()},  // shaped by shapeCnnLayer, with the tensors
        {layer + "::weights", keep()},
        {layer + "::weights_kill_bit", keep()},
        {layer + "::biases", keep()},
        {layer + "::biases_kill_bit", keep()},
        {layer + "::neurons_initial_value", keep()},
        {layer + "::neurons_value_kill_bit", keep()},
        // Destinations stay disabled: enabled ones need the targets' input spaces to match.
        {destination + "::enable", keep()},
        {destination + "::layer", inRange(0, 8)},
        {destination + "::feature_shift", inRange(0, 1023)},
        {destination + "::pooling", oneOf({1, 2, 4, 8})},
        {dvsDestination + "::enable", keep()},
        {dvsDestination + "::layer", inRange(0, 8)},
    };
}

// The bits an address field takes for `count` values.
inline unsigned addressBits(std::uint64_t count) {
    unsigned n = 0;
    for (auto v = count - 1; v != 0; v >>= 1) ++n;
    return n;
}

// The order of a neuron address's fields above its feature bits.
enum class NeuronFields { yThenX, xThenY };

// Why a layer's decoded memory writes (Weight, Bias and Neuron alternatives of the decoded
// events) do not give back its values as its lists show them; empty when they do. Every
// other event of the list goes to `other`.
template <class Weight, class Bias, class Neuron, class Layer, class Event, class Other>
std::string layerWritesDifference(const Layer& layer, std::uint8_t number, const std::vector<Event>& decoded,
                                  NeuronFields fields, Other&& other) {
    const auto weights = util::tensor::buildList(layer.weights);
    const auto weightKill = util::tensor::buildList(layer.weights_kill_bit);
    const auto biases = util::tensor::buildList(layer.biases);
    const auto biasKill = util::tensor::buildList(layer.biases_kill_bit);
    const auto states = util::tensor::buildList(layer.neurons_initial_value);
    const auto stateKill = util::tensor::buildList(layer.neurons_value_kill_bit);
    const auto& d = layer.weights.dimensions;
    const auto& n = layer.neurons_initial_value.dimensions;
    const bool yFirst = fields == NeuronFields::yThenX;
    const unsigned bIn = addressBits(d[1]), bOut = addressBits(d[0]), bF = addressBits(n[0]),
                   bLow = addressBits(yFirst ? n[2] : n[1]);
    std::set<std::uint32_t> weightAddresses, biasAddresses, stateAddresses;
    std::ostringstream out;
    for (const auto& event : decoded) {
        if (const auto* w = std::get_if<Weight>(&event); w && w->layer == number) {
            const std::uint64_t a = w->address, i = a & ((1u << bIn) - 1), o = (a >> bIn) & ((1u << bOut) - 1),
                                p = a >> (bIn + bOut), j = p % d[2], k = p / d[2];
            if (o >= d[0] || i >= d[1] || k >= d[3] || !weightAddresses.insert(w->address).second) {
                out << "weight address " << a << " names no element or one already written";
            } else if (w->weight != weights[o][i][j][k] || w->kill != weightKill[o][i][j][k]) {
                out << "weights[" << o << "][" << i << "][" << j << "][" << k << "] is " << +weights[o][i][j][k]
                    << " (kill " << weightKill[o][i][j][k] << "), written " << +w->weight << " (kill " << w->kill << ")";
            }
        } else if (const auto* b = std::get_if<Bias>(&event); b && b->layer == number) {
            if (b->address >= biases.size() || !biasAddresses.insert(b->address).second)
                out << "bias address " << b->address << " names no element or one already written";
            else if (b->bias != biases[b->address] || b->kill != biasKill[b->address])
                out << "biases[" << b->address << "] is " << biases[b->address] << ", written " << b->bias;
        } else if (const auto* s = std::get_if<Neuron>(&event); s && s->layer == number) {
            const std::uint64_t a = s->address, f = a & ((1u << bF) - 1), low = (a >> bF) & ((1u << bLow) - 1),
                                high = a >> (bF + bLow), x = yFirst ? high : low, y = yFirst ? low : high;
            if (f >= n[0] || x >= n[1] || y >= n[2] || !stateAddresses.insert(s->address).second)
                out << "neuron address " << a << " names no element or one already written";
            else if (s->neuron_state != states[f][x][y] || s->kill != stateKill[f][x][y])
                out << "neurons_initial_value[" << f << "][" << x << "][" << y << "] is " << states[f][x][y]
                    << ", written " << s->neuron_state;
        } else {
            other(event);
        }
        if (!out.str().empty()) return "layer " + std::to_string(number) + ": " + out.str();
    }
    if (weightAddresses.size() != layer.weights.values.size() || biasAddresses.size() != layer.biases.values.size() ||
        stateAddresses.size() != layer.neurons_initial_value.values.size())
        return "layer " + std::to_string(number) + ": not every weight, bias and neuron state was written";
    return {};
}

}  // namespace testutil
