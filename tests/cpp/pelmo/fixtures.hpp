// Configurations of a chosen size for the pelmo tests.
#pragma once

#include "pelmo/configuration.hpp"

#include <cstddef>

namespace pelmotest {

using pelmo::configuration::PelmoConfiguration;
using pelmo::configuration::WeightMatrix;

// A valid configuration of k inputs, e expansion neurons, n reservoir neurons and m
// output neurons, every weight and parameter 0.
inline PelmoConfiguration sized(std::size_t k, std::size_t e, std::size_t n, std::size_t m) {
    PelmoConfiguration c;
    c.input.weights = WeightMatrix(k, e);
    c.input.syn2_weights = WeightMatrix(k, e);
    c.reservoir.weights = WeightMatrix(n, n);
    c.reservoir.syn2_weights = WeightMatrix(n, n);
    c.reservoir.neurons.assign(n, {});
    c.readout.weights = WeightMatrix(n, m);
    c.readout.neurons.assign(m, {});
    return c;
}

inline void set(WeightMatrix& matrix, std::size_t row, std::size_t column, int value) {
    matrix.values.at(row * matrix.dimensions[1] + column) = static_cast<std::int8_t>(value);
}

}  // namespace pelmotest
