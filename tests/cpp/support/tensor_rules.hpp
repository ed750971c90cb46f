// What the families configured by layer share about a layer's tensors set whole: a
// configuration whose tensor breaks the tensor's rules (its values fill its dimensions, in
// row-major order) does not load, in binary form or JSON, and a JSON load into a kept
// configuration leaves that tensor as it was; a tensor that C++ code broke makes the
// translation refuse rather than give more writes than it stores.
#pragma once

#include "support/bytes.hpp"
#include "trelk/archive/json.hpp"
#include "trelk/archive/serialization.hpp"
#include "util/tensor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testutil {

// Layer 3 shaped for kernel 2 over two input and two output features: 16 weights, two
// biases, two 1 x 1 neurons; then each tensor broken in turn.
template <class Config, class Translate>
void layerTensorsSetWholeKeepTheirRules(Translate translate) {
    Config kept;
    auto& layer = kept.cnn_layers[3];
    layer.weights = util::tensor::Array<std::int8_t, 4>(std::int8_t(5), 2, 2, 2, 2);
    layer.weights_kill_bit = util::tensor::Array<bool, 4>(2, 2, 2, 2);
    layer.biases = util::tensor::Array<std::int16_t, 1>(std::int16_t(-3), 2);
    layer.biases_kill_bit = util::tensor::Array<bool, 1>(2);
    layer.neurons_initial_value = util::tensor::Array<std::int16_t, 3>(2, 1, 1);
    layer.neurons_value_kill_bit = util::tensor::Array<bool, 3>(2, 1, 1);
    const std::string keptJson = trelk::saveStateToJSON(kept);

    struct Case {
        const char* what;
        std::function<void(decltype(layer)&)> breakIt;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"weights named over more values", [](auto& l) { l.weights.dimensions = {2, 2, 2, 4}; },
         "Tensor array holds 16 values but its dimensions [2, 2, 2, 4] need 32."},
        {"weights without values", [](auto& l) { l.weights.values.clear(); },
         "Tensor array holds 0 values but its dimensions [2, 2, 2, 2] need 16."},
        {"weights over 2^20 positions with zero strides",
         [](auto& l) {
             l.weights.dimensions = l.weights_kill_bit.dimensions = {1, 1, 1024, 1024};
             l.weights.offsets = l.weights_kill_bit.offsets = {0, 0, 0, 0};
             l.weights.values.resize(1);
             l.weights_kill_bit.values.resize(1);
         },
         "Tensor array holds 1 values but its dimensions [1, 1, 1024, 1024] need 1048576."},
        {"weight kill bits in another order", [](auto& l) { l.weights_kill_bit.offsets = {1, 2, 4, 8}; },
         "Tensor array offsets [1, 2, 4, 8] are not the row-major strides [8, 4, 2, 1] of its dimensions "
         "[2, 2, 2, 2]."},
        {"a bias more", [](auto& l) { l.biases.values.push_back(1); },
         "Tensor array holds 3 values but its dimensions [2] need 2."},
        {"bias kill bits over 2^32 positions", [](auto& l) { l.biases_kill_bit.dimensions = {1ull << 32}; },
         "Tensor array shape exceeds 4294967295 elements."},
        {"neuron states over a larger map", [](auto& l) { l.neurons_initial_value.dimensions = {2, 64, 64}; },
         "Tensor array holds 2 values but its dimensions [2, 64, 64] need 8192."},
        {"neuron kill bits with zero strides", [](auto& l) { l.neurons_value_kill_bit.offsets = {0, 0, 0}; },
         "Tensor array offsets [0, 0, 0] are not the row-major strides [1, 1, 1] of its dimensions [2, 1, 1]."},
    };
    const auto sound = translate(kept);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config broken = kept;
        c.breakIt(broken.cnn_layers[3]);
        try {
            (void)trelk::deserializeBuffer<Config>(trelk::serializeToBuffer(broken));
            ADD_FAILURE() << "the binary form loaded";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.text);
        }
        Config target = kept;
        try {
            trelk::loadStateFromJSON(target, trelk::saveStateToJSON(broken));
            ADD_FAILURE() << "the JSON loaded";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.text);
        }
        EXPECT_EQ(trelk::saveStateToJSON(target), keptJson);
        // Broken in C++: the translation refuses once it visits more positions than the
        // array stores, or one its strides place outside them; strides that stay inside
        // (kill bits in another order) give the writes of the stored values.
        try {
            EXPECT_EQ(translate(broken).size(), sound.size());
        } catch (const std::out_of_range&) {
        }
    }
}

}  // namespace testutil
