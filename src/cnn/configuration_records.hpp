// The configuration records of the CNN chip families (tarn, mirel), one declaration list
// per record: CNN_<RECORD>_BODY is the body of the family's struct of that name and
// CNN_<RECORD>_TABLE the body of its reflection, right under it in <family>/configuration.hpp;
// CNN_<ENUMERATION>_ENUMERATORS the enumerators of a probe-point enumeration, each 32-bit and
// running from 0 in the order given. The records stay distinct structs in each family's
// namespace since their compiler-spelled names are their wire, JSON and Python names; the
// whole-chip record, named for its family, is written in the family's header.
#pragma once

// Declaration lists and their backslashes are aligned by hand.
// clang-format off

#include "trelk/reflect/reflection.hpp"
#include "util/tensor.hpp"
#include "util/vec2.hpp"

#include <array>
#include <cstdint>

// Holds, as preprocessor text, the fields, defaults, comparisons and reflection tables that make
// up a chip configuration. The lists build on each other: shapes go into layer dimensions and
// these into layer configurations, while the probe-point enumerations go into the debug records.
// Bodies name other records and enumerations by their bare names, so a family must define those
// first, under exactly these names. Tables refer to the record as T, which the enclosing
// reflection has to provide. The text only stores values, with no range checks, and notes inside a
// list must use the block form, because a line comment would swallow the rest of the joined line.
#define CNN_DVS_PROBE_POINT_ENUMERATORS                                                                               \
    Disabled, ImageMerge, Pooling, ImageCut_ROI, DVSToRouter, EncoderHead0, EncoderHead1, EncoderHead2,               \
    EncoderRow0, EncoderRow1, EncoderRow2, EncoderColumn0, EncoderColumn1, EncoderColumn2, EncoderColumn3,            \
    EncoderColumn4

// There is no Disabled entry, so the value 0 already selects a real channel. The sixteen entries
// match the length of the readout array in the factory settings.
#define CNN_READOUT_PROBE_POINT_ENUMERATORS                                                                           \
    ReadoutChannel0, ReadoutChannel1, ReadoutChannel2, ReadoutChannel3, ReadoutChannel4, ReadoutChannel5,             \
    ReadoutChannel6, ReadoutChannel7, ReadoutChannel8, ReadoutChannel9, ReadoutChannel10, ReadoutChannel11,           \
    ReadoutChannel12, ReadoutChannel13, ReadoutChannel14, ReadoutChannel15

// Disabled occurs in several of these lists, so the enumerations have to be scoped ones; unscoped
// in a single namespace they would clash. Values follow position: ZeroPadding is 1,
// ConvolutionFlowCTLLoopX is 7 and CompressBlockB is 15. The X loop has a BufferAfterLoop entry
// that the Y loop lacks, so Y values cannot be computed from X values by a fixed offset over the
// whole group.
#define CNN_KERNEL_SECTION_PROBE_POINT_ENUMERATORS                                                                    \
    Disabled, ZeroPadding, ConvolutionAnker, ConvolutionFlowCTLLoopChannel, ConvolutionBufferInLoopChannel,           \
    ConvolutionDecoderInLoopChannel, ConvolutionBufferAfterLoopChannel, ConvolutionFlowCTLLoopX,                      \
    ConvolutionBufferInLoopX, ConvolutionCheckDecoderInLoopX, ConvolutionBufferAfterLoopX,                            \
    ConvolutionFlowCTLLoopY, ConvolutionBufferInLoopY, ConvolutionCheckDecoderInLoopY, CompressBlockA,                \
    CompressBlockB

// The four B-block points lie four above their A counterparts: RWBlockA0 is 1 and RWBlockB0 is 5,
// FlowCTLBlockA1 is 4 and FlowCTLBlockB1 is 8. An entry inserted in the middle would shift every
// later value.
#define CNN_NEURON_PROBE_POINT_ENUMERATORS                                                                            \
    Disabled, RWBlockA0, RWBlockA1, ThresholdComputeA0, FlowCTLBlockA1, RWBlockB0, RWBlockB1,                         \
    ThresholdComputeB0, FlowCTLBlockB1, NeuronSpikeIn, NeuronLeakIn, NeuronRWIn, NeuronToMem, AddressDecompress,      \
    SpikeHeaderA, SpikeHeaderB

// The loops do not repeat at an even distance, since BufferAfterSRAM stands between loops 0 and 1:
// FlowControlLoop0 is 6, FlowControlLoop1 is 10 and FlowControlLoop2 is 13. Use the names rather
// than arithmetic on the values.
#define CNN_LEAK_PROBE_POINT_ENUMERATORS                                                                              \
    Disabled, KernelRW0, KernelRW1, LeakRW0, LeakRW1, ClockToHighSpeed, FlowControlLoop0, DecoderLoop0,               \
    BufferAfterLoop0, BufferAfterSRAM, FlowControlLoop1, DecoderLoop1, BufferAfterLoop1, FlowControlLoop2,            \
    DecoderLoop2, LeakEventCompress

// The four router lists hold 32 entries each and form one sequence cut into pieces. The
// source-to-target pairs start here at 28 with DVSToC0, and each target then takes ten sources in
// the order DVS, C8, C0 to C7. Only this list has Disabled. Note that C8 comes before C0 among the
// MonitorRouter entries and the pairs, but after C7 among the AERSRAM buffers.
#define CNN_PROBE_POINT_ROUTER0_ENUMERATORS                                                                           \
    Disabled, B2DLSB, B2DMSB, BufferAfterLSBAndMSBMerge, AERSRAMToC0Buffer, AERSRAMToC1Buffer,                        \
    AERSRAMToC2Buffer, AERSRAMToC3Buffer, AERSRAMToC4Buffer, AERSRAMToC5Buffer, AERSRAMToC6Buffer,                    \
    AERSRAMToC7Buffer, AERSRAMToC8Buffer, EventToRouterBuffer, AERSRAMToDVSBuffer,                                    \
    AERSRAMEventInToMonitorBufferBeforeFIFO, MonitorRouterFromDVS, MonitorRouterFromII, MonitorRouterFromC8,          \
    MonitorRouterFromC0, MonitorRouterFromC1, MonitorRouterFromC2, MonitorRouterFromC3, MonitorRouterFromC4,          \
    MonitorRouterFromC5, MonitorRouterFromC6, MonitorRouterFromC7, IIToDVSPre, DVSToC0, C8ToC0, C0ToC0, C1ToC0

// Continues the pairs in the middle of target C0, so a target's sources can be spread over two
// lists. Counted across all lists, DVSToCn stands at 28 + 10n for n from 0 to 7: for C2 that is
// 48, which is 32 + 16, hence value 16 here.
#define CNN_PROBE_POINT_ROUTER1_ENUMERATORS                                                                           \
    C2ToC0, C3ToC0, C4ToC0, C5ToC0, C6ToC0, C7ToC0, DVSToC1, C8ToC1, C0ToC1, C1ToC1, C2ToC1, C3ToC1, C4ToC1,          \
    C5ToC1, C6ToC1, C7ToC1, DVSToC2, C8ToC2, C0ToC2, C1ToC2, C2ToC2, C3ToC2, C4ToC2, C5ToC2, C6ToC2, C7ToC2,          \
    DVSToC3, C8ToC3, C0ToC3, C1ToC3, C2ToC3, C3ToC3

// Starts in the middle of target C3 and stops in the middle of C6. DVSToC5 is at 78 in the whole
// sequence, which is 64 + 14, so its value here is 14.
#define CNN_PROBE_POINT_ROUTER2_ENUMERATORS                                                                           \
    C4ToC3, C5ToC3, C6ToC3, C7ToC3, DVSToC4, C8ToC4, C0ToC4, C1ToC4, C2ToC4, C3ToC4, C4ToC4, C5ToC4, C6ToC4,          \
    C7ToC4, DVSToC5, C8ToC5, C0ToC5, C1ToC5, C2ToC5, C3ToC5, C4ToC5, C5ToC5, C6ToC5, C7ToC5, DVSToC6, C8ToC6,         \
    C0ToC6, C1ToC6, C2ToC6, C3ToC6, C4ToC6, C5ToC6

// The readout takes its ten places between targets C7 and C8, so the 28 + 10n rule ends at C7:
// DVSToReadout has the value 12 and DVSToC8 the value 22. The list ends with C7ToC8 at 31.
#define CNN_PROBE_POINT_ROUTER3_ENUMERATORS                                                                           \
    C6ToC6, C7ToC6, DVSToC7, C8ToC7, C0ToC7, C1ToC7, C2ToC7, C3ToC7, C4ToC7, C5ToC7, C6ToC7, C7ToC7,                  \
    DVSToReadout, C8ToReadout, C0ToReadout, C1ToReadout, C2ToReadout, C3ToReadout, C4ToReadout, C5ToReadout,          \
    C6ToReadout, C7ToReadout, DVSToC8, C8ToC8, C0ToC8, C1ToC8, C2ToC8, C3ToC8, C4ToC8, C5ToC8, C6ToC8, C7ToC8

// The default is the smallest real shape, one feature of 1 by 1, not an empty one. Each side of
// size is 8 bits wide and wraps above 255, while feature_count can go to 65535. Inequality is
// defined through equality, so a new field has to be added to the comparison in one place only.
#define CNN_IO_SHAPE_BODY                                                                                             \
    std::uint16_t feature_count = 1;                                                                                  \
    util::Vec2<std::uint8_t> size{1, 1};                                                                              \
    bool operator==(const IOShape& o) const { return feature_count == o.feature_count && size == o.size; }            \
    bool operator!=(const IOShape& o) const { return !(*this == o); }

// Args<> with nothing in it declares construction without arguments. A field added to the body
// stays out of the reflection until it is listed here as well.
#define CNN_IO_SHAPE_TABLE                                                                                            \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(feature_count, size);

// output_shape is stored, not worked out from input_shape, padding, stride and kernel_size, so
// whoever changes one of these must keep the others consistent. The three getters derive array
// extents from the shapes: 2 input features, 16 output features and a kernel size of 3 give
// weights of {16, 2, 3, 3}, which is 288 values, and 16 biases. Kernels are square, as kernel_size
// fills both last axes. The getters only report extents and resize nothing. The 8-bit and 16-bit
// fields widen to 64 bits, which the braced returns allow.
#define CNN_LAYER_DIMENSIONS_BODY                                                                                     \
    util::Vec2<std::uint8_t> padding{0, 0};                                                                           \
    util::Vec2<std::uint8_t> stride{1, 1};                                                                            \
    std::uint8_t kernel_size = 1;                                                                                     \
    IOShape input_shape;                                                                                              \
    IOShape output_shape;                                                                                             \
    /* [output features, input features, kernel size, kernel size] */                                                 \
    std::array<std::uint64_t, 4> getWeightsArrayDimensions() const {                                                  \
        return {output_shape.feature_count, input_shape.feature_count, kernel_size, kernel_size};                     \
    }                                                                                                                 \
    /* [output features] */                                                                                           \
    std::array<std::uint64_t, 1> getBiasesArrayDimensions() const { return {output_shape.feature_count}; }            \
    /* [output features, output size x, output size y] */                                                             \
    std::array<std::uint64_t, 3> getNeuronStatesArrayDimensions() const {                                             \
        return {output_shape.feature_count, output_shape.size.x, output_shape.size.y};                                \
    }                                                                                                                 \
    bool operator==(const CNNLayerDimensions& o) const {                                                              \
        return padding == o.padding && stride == o.stride && kernel_size == o.kernel_size &&                          \
               input_shape == o.input_shape && output_shape == o.output_shape;                                        \
    }                                                                                                                 \
    bool operator!=(const CNNLayerDimensions& o) const { return !(*this == o); }

// Besides the fields, the getters are published under snake-case names that differ from the C++
// ones. The member pointers tie the two together, so renaming a getter in the body fails to
// compile here until the pointer is changed, while the published string stays as it is.
#define CNN_LAYER_DIMENSIONS_TABLE                                                                                    \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(padding, stride, kernel_size, input_shape, output_shape);                                           \
    static constexpr auto methods() {                                                                                 \
        return trelk::entries(trelk::method("get_weights_array_dimensions", &T::getWeightsArrayDimensions),           \
                              trelk::method("get_biases_array_dimensions", &T::getBiasesArrayDimensions),             \
                              trelk::method("get_neuron_states_array_dimensions", &T::getNeuronStatesArrayDimensions)); \
    }

// A default destination is off but still holds layer 0, so read enable before layer: 0 is a valid
// target and not a mark for "none". Equality ignores that distinction, and two disabled
// destinations with different layers compare unequal. pooling starts at 1, unlike feature_shift,
// which starts at 0.
#define CNN_LAYER_DESTINATION_BODY                                                                                    \
    std::uint8_t layer = 0;  /* target layer, 0 to 8 */                                                               \
    bool enable = false;                                                                                              \
    std::uint16_t feature_shift = 0;  /* first input feature of the target taken by this output */                    \
    std::uint8_t pooling = 1;                                                                                         \
    bool operator==(const CNNLayerDestination& o) const {                                                             \
        return layer == o.layer && enable == o.enable && feature_shift == o.feature_shift && pooling == o.pooling;    \
    }                                                                                                                 \
    bool operator!=(const CNNLayerDestination& o) const { return !(*this == o); }

#define CNN_LAYER_DESTINATION_TABLE                                                                                   \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(layer, enable, feature_shift, pooling);

// The tensors start with an extent of 1 on every axis, in step with what the default dimensions
// report. Nothing in the record links the two afterwards: changing dimensions leaves the tensors
// as they were, so both must be set together. Comparing tensor dimensions as well as values
// matters, because 2 by 3 and 3 by 2 arrays can hold the same flat values. As equality skips some
// fields, a configuration that differs only in a kill bit compares equal, so do not use it to
// detect every change.
#define CNN_LAYER_CONFIG_BODY                                                                                         \
    std::array<CNNLayerDestination, 2> destinations{};                                                                \
    bool return_to_zero = true;                                                                                       \
    bool leak_enable = false;                                                                                         \
    std::int16_t threshold_high = 0;                                                                                  \
    std::int16_t threshold_low = 0;                                                                                   \
    bool monitor_enable = false;                                                                                      \
    CNNLayerDimensions dimensions;                                                                                    \
    util::tensor::Array<std::int8_t, 4> weights{1, 1, 1, 1};                                                          \
    util::tensor::Array<bool, 4> weights_kill_bit{1, 1, 1, 1};                                                        \
    util::tensor::Array<std::int16_t, 1> biases{1};                                                                   \
    util::tensor::Array<bool, 1> biases_kill_bit{1};                                                                  \
    util::tensor::Array<std::int16_t, 3> neurons_initial_value{1, 1, 1};                                              \
    util::tensor::Array<bool, 3> neurons_value_kill_bit{1, 1, 1};                                                     \
    /* monitor_enable and the kill-bit arrays do not take part. */                                                    \
    bool operator==(const CNNLayerConfig& o) const {                                                                  \
        return destinations == o.destinations && dimensions == o.dimensions && return_to_zero == o.return_to_zero &&  \
               leak_enable == o.leak_enable && threshold_high == o.threshold_high && threshold_low == o.threshold_low && \
               weights.dimensions == o.weights.dimensions && weights.values == o.weights.values &&                    \
               biases.dimensions == o.biases.dimensions && biases.values == o.biases.values &&                        \
               neurons_initial_value.dimensions == o.neurons_initial_value.dimensions &&                              \
               neurons_initial_value.values == o.neurons_initial_value.values;                                        \
    }                                                                                                                 \
    bool operator!=(const CNNLayerConfig& o) const { return !(*this == o); }

// Written out by hand because the tensors go through tensorMember, which takes the member pointer
// as a template argument, while the plain fields use member. All thirteen fields are listed,
// including those that equality skips, so two records can compare equal and still differ in what
// reflection shows. Each name is a separate string: renaming the C++ field does not change the
// reflected name.
#define CNN_LAYER_CONFIG_TABLE                                                                                        \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    static constexpr auto members() {                                                                                 \
        return trelk::entries(trelk::member("destinations", &T::destinations),                                        \
                              trelk::member("return_to_zero", &T::return_to_zero),                                    \
                              trelk::member("leak_enable", &T::leak_enable),                                          \
                              trelk::member("threshold_high", &T::threshold_high),                                    \
                              trelk::member("threshold_low", &T::threshold_low),                                      \
                              trelk::member("monitor_enable", &T::monitor_enable),                                    \
                              trelk::member("dimensions", &T::dimensions),                                            \
                              trelk::tensorMember<&T::weights>("weights"),                                            \
                              trelk::tensorMember<&T::weights_kill_bit>("weights_kill_bit"),                          \
                              trelk::tensorMember<&T::biases>("biases"),                                              \
                              trelk::tensorMember<&T::biases_kill_bit>("biases_kill_bit"),                            \
                              trelk::tensorMember<&T::neurons_initial_value>("neurons_initial_value"),                \
                              trelk::tensorMember<&T::neurons_value_kill_bit>("neurons_value_kill_bit"));             \
    }

// Has neither feature_shift nor pooling, unlike a CNN layer's destination; pooling for the DVS
// layer is a single setting in DVSLayerConfig, shared by both destinations.
#define CNN_DVS_LAYER_DESTINATION_BODY                                                                                \
    std::uint8_t layer = 0;                                                                                           \
    bool enable = false;                                                                                              \
    bool operator==(const DVSLayerDestination& o) const { return layer == o.layer && enable == o.enable; }            \
    bool operator!=(const DVSLayerDestination& o) const { return !(*this == o); }

#define CNN_DVS_LAYER_DESTINATION_TABLE                                                                               \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(layer, enable);

// Both polarities are on and merge is off by default. A cut of 127 is the largest value that fits
// the 7-bit DVS coordinates of the word codec, and origin starts at 0, the smallest. pooling, cut,
// origin and mirror each hold one value per axis, while mirror_diagonal is a single separate flag.
// Because equality leaves three flags out, toggling only monitor_enable yields a record that still
// equals the old one; compare those flags yourself where they matter.
#define CNN_DVS_LAYER_CONFIG_BODY                                                                                     \
    std::array<DVSLayerDestination, 2> destinations{};                                                                \
    bool merge = false;  /* on and off events form one input feature */                                               \
    bool on_channel = true;                                                                                           \
    bool off_channel = true;                                                                                          \
    bool mirror_diagonal = false;                                                                                     \
    bool pass_sensor_events = true;                                                                                   \
    bool monitor_enable = false;                                                                                      \
    bool monitor_sensor_enable = false;                                                                               \
    std::uint8_t sensor_timing = 64;                                                                                  \
    std::uint8_t current_control_p3 = 0;                                                                              \
    std::uint8_t current_control_p4 = 0;                                                                              \
    std::uint8_t current_control_p5 = 0;                                                                              \
    std::uint8_t current_control_p6 = 0;                                                                              \
    std::uint8_t current_control_p7 = 0;                                                                              \
    util::Vec2<std::uint8_t> pooling{1, 1};                                                                           \
    util::Vec2<std::uint8_t> cut{127, 127};                                                                           \
    util::Vec2<std::uint8_t> origin{0, 0};                                                                            \
    util::Vec2<bool> mirror{false, false};                                                                            \
    /* pass_sensor_events, monitor_enable and monitor_sensor_enable do not take part. */                              \
    bool operator==(const DVSLayerConfig& o) const {                                                                  \
        return destinations == o.destinations && merge == o.merge && on_channel == o.on_channel &&                    \
               off_channel == o.off_channel && mirror_diagonal == o.mirror_diagonal && sensor_timing == o.sensor_timing && \
               current_control_p3 == o.current_control_p3 && current_control_p4 == o.current_control_p4 &&            \
               current_control_p5 == o.current_control_p5 && current_control_p6 == o.current_control_p6 &&            \
               current_control_p7 == o.current_control_p7 && pooling == o.pooling && cut == o.cut && origin == o.origin && \
               mirror == o.mirror;                                                                                    \
    }                                                                                                                 \
    bool operator!=(const DVSLayerConfig& o) const { return !(*this == o); }

// Lists the three flags that equality leaves out too, so they are still visible through
// reflection. The order follows the declarations in the body, which makes a forgotten field easy
// to spot.
#define CNN_DVS_LAYER_CONFIG_TABLE                                                                                    \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(destinations, merge, on_channel, off_channel, mirror_diagonal, pass_sensor_events, monitor_enable,  \
                  monitor_sensor_enable, sensor_timing, current_control_p3, current_control_p4, current_control_p5,   \
                  current_control_p6, current_control_p7, pooling, cut, origin, mirror);

// No comparison operators are defined from here down, and C++ does not supply them, so code that
// needs to compare these records has to go field by field or add operators.
// low_pass_filter_disable is a negative flag: its default of false means the filter is not
// disabled.
#define CNN_READOUT_CONFIG_BODY                                                                                       \
    std::uint16_t threshold = 0;                                                                                      \
    bool low_pass_filter_disable = false;                                                                             \
    bool low_pass_filter_32_not_16 = true;                                                                            \
    std::uint8_t input_address_interpretation = 0;

#define CNN_READOUT_CONFIG_TABLE                                                                                      \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(threshold, low_pass_filter_disable, low_pass_filter_32_not_16, input_address_interpretation);

// Used three times in each layer's factory settings, for kernel, leak and neuron. The defaults are
// not zero, so clearing the record's memory gives a different setting from default construction.
#define CNN_TIMING_CONTROL_SRAM_BODY                                                                                  \
    std::uint8_t clock_pulse = 16;                                                                                    \
    std::uint8_t clock_setup = 16;                                                                                    \
    std::uint8_t macro_read = 1;

#define CNN_TIMING_CONTROL_SRAM_TABLE                                                                                 \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(clock_pulse, clock_setup, macro_read);

// The factory settings hold sixteen of these in an array initialised with empty braces. Each
// element still gets 4 and 7 from the initialisers here, not zeros.
#define CNN_NEURON_SETUP_BODY                                                                                         \
    std::uint8_t clock_delay = 4;                                                                                     \
    std::uint8_t reset_delay = 7;

#define CNN_NEURON_SETUP_TABLE                                                                                        \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(clock_delay, reset_delay);

// The three timing members are held by value, so TimingControlSRAM must be complete before this
// body expands. Each memory has its own copy, and changing kernel leaves leak and neuron alone.
#define CNN_LAYER_FACTORY_SETTINGS_BODY                                                                               \
    bool enable_kernel_skip_memory_cell = false;                                                                      \
    bool enable_leak_skip_memory_cell = false;                                                                        \
    bool enable_neuron_skip_memory_defect = false;                                                                    \
    TimingControlSRAM kernel;                                                                                         \
    TimingControlSRAM leak;                                                                                           \
    TimingControlSRAM neuron;

// Nested records are listed like plain fields, so TimingControlSRAM needs a reflection of its own
// for its fields to be described.
#define CNN_LAYER_FACTORY_SETTINGS_TABLE                                                                              \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(enable_kernel_skip_memory_cell, enable_leak_skip_memory_cell, enable_neuron_skip_memory_defect,     \
                  kernel, leak, neuron);

// The nine layer entries fit the target layers 0 to 8 of CNNLayerDestination, so index 8 is the
// last valid one. The array lengths are part of the types: a family with another number of layers
// could not use this list as it stands. io_drive_strength and monitor_input_enable start at
// non-zero values, so a zeroed record is not a default one.
#define CNN_FACTORY_SETTINGS_BODY                                                                                     \
    std::uint8_t aer_hs_timing_for_kill_switches = 0;                                                                 \
    std::array<CNNLayerFactorySettings, 9> cnn_layers_settings{};                                                     \
    std::array<NeuronSetup, 16> readout{};                                                                            \
    std::uint8_t io_drive_strength = 4;                                                                               \
    bool monitor_input_enable = true;

#define CNN_FACTORY_SETTINGS_TABLE                                                                                    \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(aer_hs_timing_for_kill_switches, cnn_layers_settings, readout, io_drive_strength,                   \
                  monitor_input_enable);

// Choosing a probe point and enabling it are separate steps: setting neuron to NeuronToMem leaves
// neuron_enable false. Going the other way, setting only the enable flag keeps the point at
// Disabled. leak_enable here belongs to the probe and is unrelated in code to the field of the
// same name in CNNLayerConfig.
#define CNN_LAYER_PROBE_POINTS_BODY                                                                                   \
    KernelSectionProbePoint kernel = KernelSectionProbePoint::Disabled;                                               \
    bool kernel_enable = false;                                                                                       \
    NeuronProbePoint neuron = NeuronProbePoint::Disabled;                                                             \
    bool neuron_enable = false;                                                                                       \
    LeakProbePoint leak = LeakProbePoint::Disabled;                                                                   \
    bool leak_enable = false;

#define CNN_LAYER_PROBE_POINTS_TABLE                                                                                  \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(kernel, kernel_enable, neuron, neuron_enable, leak, leak_enable);

// Off by default, with read_timing starting at 1 while the two selectors start at 0. The selectors
// are plain bytes, and nothing here limits them to the blocks or word parts that exist.
#define CNN_BIST_BODY                                                                                                 \
    std::uint8_t memory_sub_block = 0;                                                                                \
    std::uint8_t word_part = 0;                                                                                       \
    std::uint8_t read_timing = 1;                                                                                     \
    bool enable = false;

#define CNN_BIST_TABLE                                                                                                \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(memory_sub_block, word_part, read_timing, enable);

// kernel, leak and neuron appear at two levels with different types: config.kernel is a BIST
// record, while config.probe_points.kernel is a KernelSectionProbePoint. The three BIST records
// are independent and can be enabled separately.
#define CNN_LAYER_DEBUG_CONFIG_BODY                                                                                   \
    CNNLayerProbePoints probe_points;                                                                                 \
    BIST kernel;                                                                                                      \
    BIST leak;                                                                                                        \
    BIST neuron;

// The probe points and the three BIST records each keep their own reflection, so the fields nested
// inside them are not repeated here.
#define CNN_LAYER_DEBUG_CONFIG_TABLE                                                                                  \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(probe_points, kernel, leak, neuron);

// Only dvs_probe_point and router0 can default to Disabled, as the other lists have no such entry.
// readout and router1 to router3 start at the first enumerator of their lists, value 0, which
// names a real point such as C2ToC0; a default in these fields therefore does not show that
// nothing was chosen. If a list's first entry changes, the default named here no longer means 0.
// The layer array has nine entries, indexed like the one in the factory settings.
#define CNN_DEBUG_CONFIG_BODY                                                                                         \
    std::array<CNNLayerDebugConfig, 9> cnn_layers_config{};                                                           \
    DVSProbePoint dvs_probe_point = DVSProbePoint::Disabled;                                                          \
    ReadoutProbePoint readout = ReadoutProbePoint::ReadoutChannel0;                                                   \
    ProbePointRouter0 router0 = ProbePointRouter0::Disabled;                                                          \
    ProbePointRouter1 router1 = ProbePointRouter1::C2ToC0;                                                            \
    ProbePointRouter2 router2 = ProbePointRouter2::C4ToC3;                                                            \
    ProbePointRouter3 router3 = ProbePointRouter3::C6ToC6;

// The four router selectors are reflected as separate fields, each with its own enumeration, so
// the same number means a different point in each: 0 is Disabled in router0 but C4ToC3 in router2.
#define CNN_DEBUG_CONFIG_TABLE                                                                                        \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    TRELK_MEMBERS(cnn_layers_config, dvs_probe_point, readout, router0, router1, router2, router3);
// clang-format on
