// pelmo chip configuration: input, reservoir and readout stages plus debug settings,
// the neuron-count functions every later stage uses, equality and validation.
#pragma once

#include "trelk/reflect/reflection.hpp"
#include "util/tensor.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace pelmo {

// The fields these limits apply to are bytes that can hold up to 255, so their type does not
// enforce the ranges: a shift of 0 to 7 fits in three bits, a decay of 0 to 15 in four.
inline constexpr std::uint8_t MIN_WEIGHT_BIT_SHIFT = 0;
inline constexpr std::uint8_t MAX_WEIGHT_BIT_SHIFT = 7;
inline constexpr std::uint8_t MIN_DECAY = 0;
inline constexpr std::uint8_t MAX_DECAY = 15;
// Fanout is the number of outgoing connections of one source neuron, which lie along one row of
// the reservoir matrix.
inline constexpr std::int32_t MIN_FANOUT = 0;
inline constexpr std::int32_t MAX_FANOUT = 63;
inline constexpr std::int32_t MIN_RESERVOIR_CONNECTIONS = 0;
// Limit on the connections of the whole reservoir, in addition to the fanout limit: 1000 neurons
// with 32 connections each already reach it. It equals the room in the memory map of event.hpp,
// where CONNECTION_TARGET at 43296 and CONNECTION_WEIGHT at 75296 are 32000 words apart, so the
// two must change together.
inline constexpr std::int32_t MAX_RESERVOIR_CONNECTIONS = 32000;
inline constexpr std::array<std::uint8_t, 2> INPUT_SELECT_VALUES = {0, 1};

namespace configuration {

using WeightMatrix = util::tensor::Array<std::int8_t, 2>;

// [input neurons][input expansion neurons]
struct InputConfig {
    std::uint8_t weight_bit_shift = 0;
    // The shape carries the neuron counts, so the 1 by 1 default describes one input neuron and
    // one expansion neuron. The values must fill the shape, or the translation to events throws.
    // The memory map leaves 16000 words for this matrix, from 256 up to the second set at 16256.
    WeightMatrix weights{1, 1};
    WeightMatrix syn2_weights{1, 1};
};
TRELK_REFLECT_HERE(InputConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    // The matrices enter through trelk::tensorMember and the shift through trelk::member. A field
    // added to the struct stays out of the reflected record until it is listed here too.
    static constexpr auto members() {
        return trelk::entries(trelk::member("weight_bit_shift", &T::weight_bit_shift),
                              trelk::tensorMember<&T::weights>("weights"),
                              trelk::tensorMember<&T::syn2_weights>("syn2_weights"));
    }
};

struct ReservoirNeuron {
    std::int16_t threshold = 0;
    std::uint8_t v_mem_decay = 0;
    std::uint8_t i_syn_decay = 0;
    std::uint8_t i_syn2_decay = 0;
    // Empty means no alias, which differs from 0, the index of the first reservoir neuron. A
    // target must lie inside the reservoir: with 3 neurons 0 to 2 are valid, and 3 makes
    // pelmoConfigurationToEvent throw std::out_of_range.
    std::optional<std::uint16_t> alias_target;
};
TRELK_REFLECT_HERE(ReservoirNeuron) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(threshold, v_mem_decay, i_syn_decay, i_syn2_decay, alias_target);
};

// weights: [n][n], row = source neuron, column = target neuron, 0 = no connection.
struct ReservoirConfig {
    std::uint8_t weight_bit_shift = 0;
    WeightMatrix weights{1, 1};
    WeightMatrix syn2_weights{1, 1};
    // Entry i belongs to row and column i of the weights. Resize the list together with the
    // matrix: a list shorter than the matrix makes the translation throw. The single default entry
    // matches the 1 by 1 default matrix.
    std::vector<ReservoirNeuron> neurons{ReservoirNeuron{}};
    bool aliasing = false;
};
TRELK_REFLECT_HERE(ReservoirConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    static constexpr auto members() {
        return trelk::entries(trelk::member("weight_bit_shift", &T::weight_bit_shift),
                              trelk::tensorMember<&T::weights>("weights"),
                              trelk::tensorMember<&T::syn2_weights>("syn2_weights"),
                              trelk::member("neurons", &T::neurons), trelk::member("aliasing", &T::aliasing));
    }
};

// Unlike a reservoir neuron, an output neuron has one synaptic decay and no alias, but can raise
// an interrupt.
struct OutputNeuron {
    std::int16_t threshold = 0;
    std::uint8_t v_mem_decay = 0;
    std::uint8_t i_syn_decay = 0;
    bool interrupt_enable = false;
};
TRELK_REFLECT_HERE(OutputNeuron) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(threshold, v_mem_decay, i_syn_decay, interrupt_enable);
};

// weights: [n reservoir neurons][m output neurons]
struct ReadoutConfig {
    std::uint8_t weight_bit_shift = 0;
    // The row count has to follow the reservoir: 100 reservoir neurons and 10 outputs need a 100
    // by 10 matrix.
    WeightMatrix weights{1, 1};
    // One entry per column of the weights, so it grows with the second dimension, not the first.
    std::vector<OutputNeuron> neurons{OutputNeuron{}};
};
TRELK_REFLECT_HERE(ReadoutConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    static constexpr auto members() {
        return trelk::entries(trelk::member("weight_bit_shift", &T::weight_bit_shift),
                              trelk::tensorMember<&T::weights>("weights"), trelk::member("neurons", &T::neurons));
    }
};

// Nothing here depends on the matrix shapes, which is why its validate overload takes no neuron
// count.
struct DebugConfig {
    bool clock_enable = false;
    bool ram_power_enable = false;
    // The braces zero the four entries; without them a default-constructed record would hold
    // indeterminate values here.
    std::array<std::uint16_t, 4> monitors{};
    std::uint8_t input_write_select = 0;
    std::uint8_t input_read_select = 0;
    bool input_select_enable = false;
};
TRELK_REFLECT_HERE(DebugConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(clock_enable, ram_power_enable, monitors, input_write_select, input_read_select, input_select_enable);
};

struct PelmoConfiguration {
    bool manual_mode = false;
    // Handed to the input and reservoir checks, the two stages with a second weight set; the
    // readout has none.
    bool synapse2_enable = false;
    std::uint16_t time_resolution_wrap = 0;
    bool done_interrupt_enable = false;
    InputConfig input;
    ReservoirConfig reservoir;
    ReadoutConfig readout;
    DebugConfig debug;
};
TRELK_REFLECT_HERE(PelmoConfiguration) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(manual_mode, synapse2_enable, time_resolution_wrap, done_interrupt_enable, input, reservoir, readout,
                  debug);
};

// Neuron counts are read from the matrix shapes, never stored.
std::size_t getInputNeuronCount(const InputConfig& input);
// Input weights of shape 16 by 100 stand for 16 input neurons and 100 expansion neurons.
std::size_t getInputExpansionNeuronCount(const InputConfig& input);
std::size_t getReservoirNeuronCount(const ReservoirConfig& reservoir);
std::size_t getOutputNeuronCount(const ReadoutConfig& readout);

// Each check writes one line per violation and returns true only when it found none.
// Every step runs even after an earlier failure.
bool validate(const PelmoConfiguration& configuration, std::ostream& out);
// An InputConfig knows neither the reservoir size nor the global synapse switch, so the caller
// passes both in.
bool validate(const InputConfig& input, std::size_t reservoirNeuronCount, bool synapse2Enable, std::ostream& out);
bool validate(const ReservoirConfig& reservoir, bool synapse2Enable, std::ostream& out);
bool validate(const ReadoutConfig& readout, std::size_t reservoirNeuronCount, std::ostream& out);
bool validate(const DebugConfig& debug, std::ostream& out);

// Matrices compare by dimensions and values (offsets are not compared).
bool operator==(const InputConfig& a, const InputConfig& b);
bool operator==(const ReservoirNeuron& a, const ReservoirNeuron& b);
bool operator==(const ReservoirConfig& a, const ReservoirConfig& b);
bool operator==(const OutputNeuron& a, const OutputNeuron& b);
bool operator==(const ReadoutConfig& a, const ReadoutConfig& b);
bool operator==(const DebugConfig& a, const DebugConfig& b);
bool operator==(const PelmoConfiguration& a, const PelmoConfiguration& b);
// Each inequality negates its equality, so a change to what counts as equal needs to be made in
// one place only.
inline bool operator!=(const InputConfig& a, const InputConfig& b) { return !(a == b); }
inline bool operator!=(const ReservoirNeuron& a, const ReservoirNeuron& b) { return !(a == b); }
inline bool operator!=(const ReservoirConfig& a, const ReservoirConfig& b) { return !(a == b); }
inline bool operator!=(const OutputNeuron& a, const OutputNeuron& b) { return !(a == b); }
inline bool operator!=(const ReadoutConfig& a, const ReadoutConfig& b) { return !(a == b); }
inline bool operator!=(const DebugConfig& a, const DebugConfig& b) { return !(a == b); }
inline bool operator!=(const PelmoConfiguration& a, const PelmoConfiguration& b) { return !(a == b); }

}  // namespace configuration

// Runs the whole validation into a text stream: (verdict, collected text).
std::tuple<bool, std::string> validateConfiguration(const configuration::PelmoConfiguration& configuration);

}  // namespace pelmo
