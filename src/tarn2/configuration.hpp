// Configuration records of the tarn2 chip: nine CNN layers, the DVS input layer, the
// readout, and the factory and debug settings. The member table under each record fixes
// the order of its Python properties, JSON keys and binary form; its fields are declared
// in that order.
#pragma once

#include "trelk/reflect/reflection.hpp"
#include "util/tensor.hpp"
#include "util/vec2.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarn2::configuration {

// A number of features, each `size` x by y. The default is one feature of 1 by 1, which the
// one-element arrays of a new CnnLayerConfig match.
struct IOShape {
    std::uint16_t feature_count = 1;
    util::Vec2<std::uint8_t> size{1, 1};
};
TRELK_REFLECT_HERE(IOShape) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    // A new field goes into the struct and into this table at the same place; left out here, it
    // would be missing from the forms built from the table.
    TRELK_MEMBERS(feature_count, size);
};

// Geometry of one CNN layer. The output shape is stored, not computed from input shape, padding,
// stride and kernel size, so whoever changes one of those has to set it too. The array extents
// depend on the feature counts, the kernel size and the output size; padding, stride and input
// size do not enter them.
struct CnnLayerDimensions {
    util::Vec2<std::uint8_t> padding{0, 0};
    util::Vec2<std::uint8_t> stride{1, 1};
    std::uint8_t kernel_size = 1;
    IOShape input_shape;
    IOShape output_shape;

    // {output features, input features, kernel_size, kernel_size}
    std::array<std::size_t, 4> getWeightsArrayDimensions() const;
    // {output features}
    std::array<std::size_t, 1> getBiasesArrayDimensions() const;
    // {output features, output size x, output size y}
    std::array<std::size_t, 3> getNeuronStatesArrayDimensions() const;
};
TRELK_REFLECT_HERE(CnnLayerDimensions) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(padding, stride, kernel_size, input_shape, output_shape);
    static constexpr auto methods() {
        // The published names are strings, so renaming a getter in C++ leaves them unchanged.
        return trelk::entries(trelk::method("get_weights_array_dimensions", &T::getWeightsArrayDimensions),
                              trelk::method("get_biases_array_dimensions", &T::getBiasesArrayDimensions),
                              trelk::method("get_neuron_states_array_dimensions", &T::getNeuronStatesArrayDimensions));
    }
};

// A default destination names layer 0 but is disabled, so read `layer` together with `enable`.
struct CnnLayerDestination {
    std::uint8_t layer = 0;
    bool enable = false;
    std::uint16_t feature_shift = 0;
    std::uint8_t pooling = 1;
};
TRELK_REFLECT_HERE(CnnLayerDestination) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(layer, enable, feature_shift, pooling);
};

// One CNN layer with its destinations, thresholds, geometry and contents. The arrays and
// `dimensions` are independent members: assigning `dimensions` resizes nothing, so the arrays have
// to be given the extents its getters return. Each value array has a kill-bit array of the same
// rank beside it.
struct CnnLayerConfig {
    // Six one-element tensors (every dimension 1), zero and not killed.
    CnnLayerConfig();

    std::array<CnnLayerDestination, 2> destinations{};
    bool return_to_zero = false;
    bool leak_enable = false;
    std::int16_t threshold_high = 0;
    std::int16_t threshold_low = 0;
    bool monitor_enable = false;
    CnnLayerDimensions dimensions;
    // Indexed by output feature, input feature and the two kernel positions. The eight signed bits
    // hold -128 to 127, the width the codec sends for a weight.
    util::tensor::Array<std::int8_t, 4> weights;
    util::tensor::Array<bool, 4> weights_kill_bit;
    util::tensor::Array<std::int16_t, 1> biases;
    util::tensor::Array<bool, 1> biases_kill_bit;
    // Indexed by output feature, x and y: 4 features of 8 by 6 need 192 entries.
    util::tensor::Array<std::int16_t, 3> neurons_initial_value;
    util::tensor::Array<bool, 3> neurons_value_kill_bit;
};
TRELK_REFLECT_HERE(CnnLayerConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    // Written out instead of using TRELK_MEMBERS because the arrays are listed with tensorMember,
    // which takes the member pointer as a template argument. The order still has to follow the
    // fields.
    static constexpr auto members() {
        return trelk::entries(trelk::member("destinations", &T::destinations),
                              trelk::member("return_to_zero", &T::return_to_zero),
                              trelk::member("leak_enable", &T::leak_enable),
                              trelk::member("threshold_high", &T::threshold_high),
                              trelk::member("threshold_low", &T::threshold_low),
                              trelk::member("monitor_enable", &T::monitor_enable),
                              trelk::member("dimensions", &T::dimensions),
                              trelk::tensorMember<&T::weights>("weights"),
                              trelk::tensorMember<&T::weights_kill_bit>("weights_kill_bit"),
                              trelk::tensorMember<&T::biases>("biases"),
                              trelk::tensorMember<&T::biases_kill_bit>("biases_kill_bit"),
                              trelk::tensorMember<&T::neurons_initial_value>("neurons_initial_value"),
                              trelk::tensorMember<&T::neurons_value_kill_bit>("neurons_value_kill_bit"));
    }
};

// Has no feature shift or pooling, unlike CnnLayerDestination; DvsLayerConfig holds one pooling
// for both of its destinations.
struct DvsLayerDestination {
    std::uint8_t layer = 0;
    bool enable = false;
};
TRELK_REFLECT_HERE(DvsLayerDestination) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(layer, enable);
};

// Settings of the DVS input layer. By default both channels are on and sensor events pass, while
// both monitor flags are off and both destinations disabled, so a destination has to be enabled
// explicitly.
struct DvsLayerConfig {
    bool monitor_sensor_enable = false;
    bool monitor_enable = false;
    std::array<DvsLayerDestination, 2> destinations{};
    bool mirror_diagonal = false;
    bool merge = false;
    bool on_channel = true;
    bool off_channel = true;
    util::Vec2<std::uint8_t> origin{0, 0};
    util::Vec2<std::uint8_t> pooling{1, 1};
    // The default is the largest value that fits the 7-bit coordinates decodeWord extracts for a
    // DVS event.
    util::Vec2<std::uint8_t> cut{127, 127};
    util::Vec2<bool> mirror{false, false};
    bool pass_sensor_events = true;
};
TRELK_REFLECT_HERE(DvsLayerConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(monitor_sensor_enable, monitor_enable, destinations, mirror_diagonal, merge, on_channel, off_channel,
                  origin, pooling, cut, mirror, pass_sensor_events);
};

// Settings of the readout. Changing p2s_input_selection here does not by itself reach the codec:
// assembleRequestToMatchEventsImpl takes its switch from a register write in the batch.
struct ReadoutConfig {
    std::uint16_t threshold = 0;
    bool low_pass_filter_disable = false;
    bool low_pass_filter_32_not_16 = true;
    std::uint8_t input_address_interpretation = 0;
    bool bypass_enable = false;
    // Non-zero switches on the matching of context-sensitive answers to requests.
    std::uint8_t p2s_input_selection = 0;
};
TRELK_REFLECT_HERE(ReadoutConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(threshold, low_pass_filter_disable, low_pass_filter_32_not_16, input_address_interpretation,
                  bypass_enable, p2s_input_selection);
};

struct NeuronConfig {
    std::uint8_t clock_delay = 4;
    std::uint8_t reset_delay = 7;
};
TRELK_REFLECT_HERE(NeuronConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(clock_delay, reset_delay);
};

// CnnLayerFactoryConfig fills this by position, and all three fields have one type, so reordering
// them would compile and silently exchange values. The zeros apply only to fields left out of the
// braces.
struct TimingControlSRAM {
    std::uint8_t clock_pulse = 0;
    std::uint8_t clock_setup = 0;
    std::uint8_t macro_read = 0;
};
TRELK_REFLECT_HERE(TimingControlSRAM) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(clock_pulse, clock_setup, macro_read);
};

struct CnnLayerFactoryConfig {
    bool enable_kernel_skip_memory_cell = false;
    bool enable_leak_skip_memory_cell = false;
    bool enable_neuron_skip_memory_defect = false;
    // In field order: clock_pulse 32, clock_setup 16, macro_read 1. The leak timing below has the
    // first two the other way round.
    TimingControlSRAM kernel{32, 16, 1};
    TimingControlSRAM leak{16, 32, 1};
    TimingControlSRAM neuron{16, 0, 1};
};
TRELK_REFLECT_HERE(CnnLayerFactoryConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(enable_kernel_skip_memory_cell, enable_leak_skip_memory_cell, enable_neuron_skip_memory_defect,
                  kernel, leak, neuron);
};

// The defaults differ from field to field (current_control_p5 is 15, current_control_p6 is 0), so
// zeroing the record does not reset it; assigning DvsCoreFactoryConfig{} does.
struct DvsCoreFactoryConfig {
    std::uint8_t sensor_config_timing = 0;
    std::uint8_t current_control_p3 = 2;
    std::uint8_t current_control_p4 = 15;
    std::uint8_t current_control_p5 = 15;
    std::uint8_t current_control_p6 = 0;
    std::uint8_t current_control_p7 = 15;
    std::uint8_t current_out1 = 1;
    std::uint8_t current_out2 = 1;
    std::uint8_t current_out3 = 1;
    std::uint8_t current_out4 = 1;
};
TRELK_REFLECT_HERE(DvsCoreFactoryConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(sensor_config_timing, current_control_p3, current_control_p4, current_control_p5,
                  current_control_p6, current_control_p7, current_out1, current_out2, current_out3, current_out4);
};

// The braces after the arrays do not zero them: each element takes its own member defaults, so
// cnn_layers[0].kernel.clock_pulse starts at 32 and neurons[0].reset_delay at 7.
struct FactoryConfig {
    std::array<CnnLayerFactoryConfig, 9> cnn_layers{};
    // Sixteen entries against nine CNN layers, so the two arrays do not run in parallel.
    std::array<NeuronConfig, 16> neurons{};
    std::uint8_t out_data_request_delay = 16;
    bool monitor_input_enable = false;
    bool s2p_monitor_enable = false;
    std::uint8_t delay_handshake_to_decoder = 6;
    std::uint8_t decoder_delay = 2;
    std::uint8_t out_num_channels = 1;
    bool concat_enable = true;
    bool io_pin_pull_down_enable = true;
    bool io_test_pin_pull_down_enable = false;
    DvsCoreFactoryConfig dvs;
};
TRELK_REFLECT_HERE(FactoryConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(cnn_layers, neurons, out_data_request_delay, monitor_input_enable, s2p_monitor_enable,
                  delay_handshake_to_decoder, decoder_delay, out_num_channels, concat_enable, io_pin_pull_down_enable,
                  io_test_pin_pull_down_enable, dvs);
};

// The two startup flags are independent and start out different, the first true and the second
// false.
struct DvsDebugConfig {
    bool scan_chain_enable = false;
    bool test_enable = false;
    bool sensorEnableStartup1 = true;
    bool sensorEnableStartup2 = false;
};
TRELK_REFLECT_HERE(DvsDebugConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(scan_chain_enable, test_enable, sensorEnableStartup1, sensorEnableStartup2);
};

struct IIDebugConfig {
    bool in_interface_scan_chain_enable = false;
    bool router_scan_chain_enable = false;
};
TRELK_REFLECT_HERE(IIDebugConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(in_interface_scan_chain_enable, router_scan_chain_enable);
};

// The scan flags start off and the three read timings at 1, so an all-zero record does not equal a
// default one.
struct CnnLayerDebugConfig {
    bool kernel_scan_en = false;
    bool decoder_scan_en = false;
    bool leak_scan_en = false;
    bool neuron_scan_en = false;
    std::uint8_t kernel_bist_read_timing = 1;
    std::uint8_t leak_bist_read_timing = 1;
    std::uint8_t neuron_bist_read_timing = 1;
};
TRELK_REFLECT_HERE(CnnLayerDebugConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(kernel_scan_en, decoder_scan_en, leak_scan_en, neuron_scan_en, kernel_bist_read_timing,
                  leak_bist_read_timing, neuron_bist_read_timing);
};

struct ReadoutDebugConfig {
    bool readout_scan_en = false;
};
TRELK_REFLECT_HERE(ReadoutDebugConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(readout_scan_en);
};

// Groups the debug settings by block. cnn_layers_config has nine entries, as many as
// TarnConfiguration::cnn_layers.
struct DebugConfig {
    DvsDebugConfig dvs;
    IIDebugConfig input_interface;
    std::array<CnnLayerDebugConfig, 9> cnn_layers_config{};
    ReadoutDebugConfig readout;
};
TRELK_REFLECT_HERE(DebugConfig) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(dvs, input_interface, cnn_layers_config, readout);
};

// The whole configuration, with its parts as direct members. A default object is complete: each of
// the nine layers runs the CnnLayerConfig constructor and so has its one-element arrays, and the
// other parts take their member defaults.
struct TarnConfiguration {
    std::array<CnnLayerConfig, 9> cnn_layers{};
    DvsLayerConfig dvs_layer;
    ReadoutConfig readout;
    FactoryConfig factory_config;
    DebugConfig debug_config;
};
TRELK_REFLECT_HERE(TarnConfiguration) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(cnn_layers, dvs_layer, readout, factory_config, debug_config);
};

// ReadoutConfig and FactoryConfig have no comparison declared here, so including them in the one
// for TarnConfiguration needs new operators first.
bool operator==(const IOShape& a, const IOShape& b);
bool operator==(const CnnLayerDimensions& a, const CnnLayerDimensions& b);
bool operator==(const CnnLayerDestination& a, const CnnLayerDestination& b);
// Ignores monitor_enable and the kill-bit arrays.
bool operator==(const CnnLayerConfig& a, const CnnLayerConfig& b);
bool operator==(const DvsLayerDestination& a, const DvsLayerDestination& b);
bool operator==(const DvsLayerConfig& a, const DvsLayerConfig& b);
bool operator==(const DvsDebugConfig& a, const DvsDebugConfig& b);
bool operator==(const IIDebugConfig& a, const IIDebugConfig& b);
bool operator==(const CnnLayerDebugConfig& a, const CnnLayerDebugConfig& b);
bool operator==(const ReadoutDebugConfig& a, const ReadoutDebugConfig& b);
bool operator==(const DebugConfig& a, const DebugConfig& b);
// Compares dvs_layer and the nine cnn_layers only.
bool operator==(const TarnConfiguration& a, const TarnConfiguration& b);

// Each inequality negates the matching equality and so shares its omissions; a field added to an
// operator== needs no change here.
inline bool operator!=(const IOShape& a, const IOShape& b) { return !(a == b); }
inline bool operator!=(const CnnLayerDimensions& a, const CnnLayerDimensions& b) { return !(a == b); }
inline bool operator!=(const CnnLayerDestination& a, const CnnLayerDestination& b) { return !(a == b); }
inline bool operator!=(const CnnLayerConfig& a, const CnnLayerConfig& b) { return !(a == b); }
inline bool operator!=(const DvsLayerDestination& a, const DvsLayerDestination& b) { return !(a == b); }
inline bool operator!=(const DvsLayerConfig& a, const DvsLayerConfig& b) { return !(a == b); }
inline bool operator!=(const DvsDebugConfig& a, const DvsDebugConfig& b) { return !(a == b); }
inline bool operator!=(const IIDebugConfig& a, const IIDebugConfig& b) { return !(a == b); }
inline bool operator!=(const CnnLayerDebugConfig& a, const CnnLayerDebugConfig& b) { return !(a == b); }
inline bool operator!=(const ReadoutDebugConfig& a, const ReadoutDebugConfig& b) { return !(a == b); }
inline bool operator!=(const DebugConfig& a, const DebugConfig& b) { return !(a == b); }
// Gives false for two configurations that differ only in readout, factory_config or debug_config.
inline bool operator!=(const TarnConfiguration& a, const TarnConfiguration& b) { return !(a == b); }

}  // namespace tarn2::configuration
