// The largest valid tarn2 configuration, for the benchmarks and the velto_sim hooks that
// time its path: every layer as large as its weight and neuron memories allow.
#pragma once

#include "tarn2/validation.hpp"

#include <sstream>
#include <stdexcept>

namespace sim {

// Every layer as large as its weight and neuron memories allow; no routes.
inline tarn2::configuration::TarnConfiguration largestTarn2Configuration() {
    struct Geometry {
        std::uint16_t in, out;
        std::uint8_t outX, outY;
    };
    const Geometry layers[9] = {{16, 64, 32, 32}, {16, 64, 32, 32}, {16, 64, 32, 32}, {32, 64, 16, 32},
                                {32, 64, 16, 32}, {64, 64, 16, 16}, {64, 64, 16, 16}, {16, 64, 16, 16},
                                {16, 64, 16, 16}};
    tarn2::configuration::TarnConfiguration config;
    for (std::size_t l = 0; l < 9; ++l) {
        const auto& g = layers[l];
        auto& layer = config.cnn_layers[l];
        const std::uint8_t k = 4;
        layer.dimensions.kernel_size = k;
        layer.dimensions.input_shape = {g.in, {static_cast<std::uint8_t>(g.outX + k - 1), static_cast<std::uint8_t>(g.outY + k - 1)}};
        layer.dimensions.output_shape = {g.out, {g.outX, g.outY}};
        layer.weights = util::tensor::Array<std::int8_t, 4>(g.out, g.in, k, k);
        layer.weights_kill_bit = util::tensor::Array<bool, 4>(g.out, g.in, k, k);
        layer.biases = util::tensor::Array<std::int16_t, 1>(g.out);
        layer.biases_kill_bit = util::tensor::Array<bool, 1>(g.out);
        layer.neurons_initial_value = util::tensor::Array<std::int16_t, 3>(g.out, g.outX, g.outY);
        layer.neurons_value_kill_bit = util::tensor::Array<bool, 3>(g.out, g.outX, g.outY);
        for (std::size_t i = 0; i < layer.weights.values.size(); ++i) layer.weights.values[i] = static_cast<std::int8_t>(i);
    }
    std::ostringstream report;
    if (!tarn2::configuration::validate(config, report))
        throw std::logic_error("the largest configuration is invalid:\n" + report.str());
    return config;
}

}  // namespace sim
