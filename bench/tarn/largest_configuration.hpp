// The largest valid configurations of the tarn and mirel families, for the benchmarks:
// every layer holds as many weights and neuron states as its memory allows.
#pragma once

#include "mirel/translation.hpp"
#include "mirel/validation.hpp"
#include "tarn/translation.hpp"
#include "tarn/validation.hpp"

#include <sstream>
#include <stdexcept>
#include <vector>

namespace tarnbench {

// One family's configuration types and functions (tarn and mirel share their layout).
struct TarnFamily {
    using Configuration = tarn::configuration::TarnConfiguration;
    using InputEvent = tarn::event::InputEvent;
    // These forwarders give both families the same names, so that the templates below can be
    // written once and the choice is made at compile time.
    static std::uint64_t maxWeights(std::uint8_t layer) { return tarn::getMaximumWeightMemory(layer); }
    static std::uint64_t maxNeurons(std::uint8_t layer) { return tarn::getMaximumNeuronMemory(layer); }
    static bool validate(const Configuration& c, std::ostream& report) { return tarn::configuration::validate(c, report); }
    static std::vector<InputEvent> translate(const Configuration& c) { return tarn::event::tarnConfigurationToEvent(c); }
};
struct MirelFamily {
    using Configuration = mirel::configuration::MirelConfiguration;
    using InputEvent = mirel::event::InputEvent;
    static std::uint64_t maxWeights(std::uint8_t layer) { return mirel::getMaximumWeightMemory(layer); }
    static std::uint64_t maxNeurons(std::uint8_t layer) { return mirel::getMaximumNeuronMemory(layer); }
    static bool validate(const Configuration& c, std::ostream& report) { return mirel::configuration::validate(c, report); }
    static std::vector<InputEvent> translate(const Configuration& c) { return mirel::event::mirelConfigurationToEvent(c); }
};

template <class Family>
typename Family::Configuration largestConfiguration() {
    typename Family::Configuration config;
    // The dimensions are set first for each layer, because the array shapes further down are
    // computed from them.
    for (std::size_t layer = 0; layer < 9; ++layer) {
        const auto weightWords = Family::maxWeights(static_cast<std::uint8_t>(layer));
        const auto neuronWords = Family::maxNeurons(static_cast<std::uint8_t>(layer));
        // 64 -> 64 features: kernel 4 fills 65536 weight words, kernel 2 fills 16384 or 32768 (half)
        const std::uint8_t kernel = weightWords == 65536 ? 4 : 2;
        // output map: 64 x 2^(bits) neuron words
        const std::uint8_t outX = neuronWords >= 65536 ? 32 : neuronWords >= 32768 ? 32 : 16;
        // With 64 features the map takes 64 x 32 x 32 = 65536 words, 64 x 32 x 16 = 32768 or 64 x
        // 16 x 16 = 16384. A memory between two of these sizes gets the smaller map.
        const std::uint8_t outY = neuronWords >= 65536 ? 32 : 16;
        auto& l = config.cnn_layers[layer];
        auto& d = l.dimensions;
        d.input_shape.feature_count = 64;
        d.output_shape.feature_count = 64;
        d.kernel_size = kernel;
        d.output_shape.size = {outX, outY};
        // A kernel moved in steps of one without padding shrinks the map by kernel - 1, so the
        // input is larger by that much: 32 outputs with kernel 4 need 35 inputs. The casts are
        // needed because the sum is an int, which braces won't narrow.
        d.input_shape.size = {static_cast<std::uint8_t>(outX + kernel - 1), static_cast<std::uint8_t>(outY + kernel - 1)};
        // decltype names each array's own type, so the same lines serve both families. Only the
        // weights are given values afterwards; the other arrays keep what their constructors put
        // there.
        l.weights = decltype(l.weights)(d.getWeightsArrayDimensions());
        l.weights_kill_bit = decltype(l.weights_kill_bit)(d.getWeightsArrayDimensions());
        l.biases = decltype(l.biases)(d.getBiasesArrayDimensions());
        l.biases_kill_bit = decltype(l.biases_kill_bit)(d.getBiasesArrayDimensions());
        l.neurons_initial_value = decltype(l.neurons_initial_value)(d.getNeuronStatesArrayDimensions());
        l.neurons_value_kill_bit = decltype(l.neurons_value_kill_bit)(d.getNeuronStatesArrayDimensions());
        // The counter goes from 0 to 127, on to -128 and up to -1, then starts over, so each run
        // of 256 weights holds every 8-bit value once.
        std::int8_t w = 0;
        for (auto& v : l.weights.values) v = w++;
    }
    std::ostringstream report;
    // A change to the shapes above that breaks a limit of the family shows up here as an exception
    // carrying the validator's report, before anything is timed.
    if (!Family::validate(config, report)) throw std::logic_error("benchmark configuration invalid:\n" + report.str());
    return config;
}

template <class Family>
const typename Family::Configuration& largest() {
    // One object per family, built on the first call and kept until the program ends, so the
    // reference stays valid. If building throws, nothing is stored and the next call tries again.
    static const auto config = largestConfiguration<Family>();
    return config;
}

}  // namespace tarnbench
