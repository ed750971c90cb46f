#include "tarn2/registers.hpp"

namespace tarn2::event {

using namespace configuration;

namespace {
// value cut to `width` bits and placed at `position` (value may be negative: two's complement).
constexpr unsigned put(long value, unsigned width, unsigned position) {
    return (static_cast<unsigned long>(value) & ((1ul << width) - 1)) << position;
}
constexpr RegisterByte byte(unsigned value) { return static_cast<RegisterByte>(value & 0xFF); }

long inFeaturesMinusOne(const CnnLayerConfig& c) { return long{c.dimensions.input_shape.feature_count} - 1; }
long outFeaturesMinusOne(const CnnLayerConfig& c) { return long{c.dimensions.output_shape.feature_count} - 1; }
long outSizeXMinusOne(const CnnLayerConfig& c) { return long{c.dimensions.output_shape.size.x} - 1; }
long outSizeYMinusOne(const CnnLayerConfig& c) { return long{c.dimensions.output_shape.size.y} - 1; }

// Readout neuron timing stream: neuron k's clock delay at bits 6k..6k+2 and its reset
// delay at 6k+3..6k+5; register j holds bits 8j..8j+7.
RegisterByte readoutStreamByte(const FactoryConfig& factory, unsigned j) {
    unsigned value = 0;
    for (unsigned b = 0; b < 8; ++b) {
        const unsigned position = 8 * j + b;
        const auto& neuron = factory.neurons[position / 6];
        const unsigned offset = position % 6;
        const unsigned field = offset < 3 ? neuron.clock_delay : neuron.reset_delay;
        value |= ((field >> (offset % 3)) & 1u) << b;
    }
    return byte(value);
}
}  // namespace

RegisterByte translateCNNStride(unsigned long stride) {
    switch (stride) {
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
        default: return 0;
    }
}
RegisterByte translateCNNPooling(unsigned long pooling) { return translateCNNStride(pooling); }
RegisterByte translateDVSPooling(unsigned long pooling) {
    switch (pooling) {
        case 2: return 1;
        case 4: return 2;
        default: return 0;
    }
}
RegisterByte translateOutNumChannels(std::uint8_t channels) { return static_cast<RegisterByte>(channels - 1); }
RegisterByte interpretImageMode(bool merge, bool onChannel, bool offChannel) {
    return byte(put(!onChannel, 1, 0) | put(!offChannel, 1, 1) | put(!merge, 1, 2));
}

// ---- kernel block ----

RegisterByte generateLCRegisterKernel0(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    const auto& d = c.dimensions;
    return byte(put(d.padding.x, 3, 0) | put(d.padding.y, 3, 3) | put(translateCNNStride(d.stride.x), 2, 6));
}
RegisterByte generateLCRegisterKernel1(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    const auto& d = c.dimensions;
    return byte(put(translateCNNStride(d.stride.y), 2, 0) | put(long{d.kernel_size} - 1, 4, 2));
}
RegisterByte generateLCRegisterKernel2(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(inFeaturesMinusOne(c), 8, 0));
}
RegisterByte generateLCRegisterKernel3(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(inFeaturesMinusOne(c) >> 8, 2, 0) | put(outSizeXMinusOne(c), 6, 2));
}
RegisterByte generateLCRegisterKernel4(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(outSizeYMinusOne(c), 6, 0) | put(outFeaturesMinusOne(c), 2, 6));
}
RegisterByte generateLCRegisterKernel5(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(outFeaturesMinusOne(c) >> 2, 8, 0));
}
RegisterByte generateLCRegisterKernel6(const CnnLayerConfig&, const CnnLayerFactoryConfig& f, const CnnLayerDebugConfig&) {
    return byte(put(f.enable_kernel_skip_memory_cell, 1, 0) | put(f.kernel.clock_pulse, 6, 1));
}
RegisterByte generateLCRegisterKernel7(const CnnLayerConfig&, const CnnLayerFactoryConfig& f, const CnnLayerDebugConfig&) {
    return byte(put(f.kernel.clock_setup, 6, 0) | put(f.kernel.macro_read, 2, 6));
}
RegisterByte generateLCRegisterKernel8(const CnnLayerConfig&, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig& g) {
    return byte(put(g.kernel_scan_en, 1, 0) | put(g.decoder_scan_en, 1, 1) | put(g.kernel_bist_read_timing, 2, 6));
}

// ---- bias block ----

RegisterByte generateLCRegisterBias0(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(outSizeXMinusOne(c), 6, 0) | put(c.leak_enable, 1, 6));
}
RegisterByte generateLCRegisterBias1(const CnnLayerConfig& c, const CnnLayerFactoryConfig& f, const CnnLayerDebugConfig&) {
    return byte(put(outSizeYMinusOne(c), 6, 0) | put(f.enable_leak_skip_memory_cell, 1, 6));
}
RegisterByte generateLCRegisterBias2(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(outFeaturesMinusOne(c), 8, 0));
}
RegisterByte generateLCRegisterBias3(const CnnLayerConfig& c, const CnnLayerFactoryConfig& f, const CnnLayerDebugConfig&) {
    return byte(put(outFeaturesMinusOne(c) >> 8, 2, 0) | put(f.leak.clock_setup, 6, 2));
}
RegisterByte generateLCRegisterBias4(const CnnLayerConfig&, const CnnLayerFactoryConfig& f, const CnnLayerDebugConfig&) {
    return byte(put(f.leak.macro_read, 2, 0) | put(f.leak.clock_pulse, 6, 2));
}
RegisterByte generateLCRegisterBias5(const CnnLayerConfig&, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig& g) {
    return byte(put(g.leak_scan_en, 1, 0) | put(g.leak_bist_read_timing, 2, 2));
}

// ---- neuron block ----

RegisterByte generateLCRegisterNeuron0(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    const auto& d0 = c.destinations[0];
    const auto& d1 = c.destinations[1];
    return byte(put(translateCNNPooling(d0.pooling), 2, 0) | put(translateCNNPooling(d1.pooling), 2, 2) |
                put(d0.layer, 4, 4));
}
RegisterByte generateLCRegisterNeuron1(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(c.destinations[0].feature_shift, 8, 0));
}
RegisterByte generateLCRegisterNeuron2(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(c.destinations[0].feature_shift >> 8, 2, 0) | put(c.destinations[1].feature_shift, 6, 2));
}
RegisterByte generateLCRegisterNeuron3(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(c.destinations[1].feature_shift >> 6, 4, 0) | put(c.destinations[0].enable, 1, 4) |
                put(c.destinations[1].enable, 1, 5) | put(c.monitor_enable, 1, 6));
}
RegisterByte generateLCRegisterNeuron4(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&,
                                       unsigned long layer) {
    return byte(put(c.destinations[1].layer, 4, 0) | put(static_cast<long>(layer & 0xF), 4, 4));
}
RegisterByte generateLCRegisterNeuron5(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(outSizeXMinusOne(c), 6, 0) | put(outFeaturesMinusOne(c), 2, 6));
}
RegisterByte generateLCRegisterNeuron6(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(outFeaturesMinusOne(c) >> 2, 8, 0));
}
RegisterByte generateLCRegisterNeuron7(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(c.threshold_high, 8, 0));
}
RegisterByte generateLCRegisterNeuron8(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(static_cast<std::uint16_t>(c.threshold_high) >> 8, 8, 0));
}
RegisterByte generateLCRegisterNeuron9(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(c.threshold_low, 8, 0));
}
RegisterByte generateLCRegisterNeuron10(const CnnLayerConfig& c, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&) {
    return byte(put(static_cast<std::uint16_t>(c.threshold_low) >> 8, 8, 0));
}
RegisterByte generateLCRegisterNeuron11(const CnnLayerConfig& c, const CnnLayerFactoryConfig& f, const CnnLayerDebugConfig&) {
    return byte(put(c.return_to_zero, 1, 0) | put(f.enable_neuron_skip_memory_defect, 1, 1) |
                put(f.neuron.clock_setup, 6, 2));
}
RegisterByte generateLCRegisterNeuron12(const CnnLayerConfig&, const CnnLayerFactoryConfig& f, const CnnLayerDebugConfig&) {
    return byte(put(f.neuron.macro_read, 2, 0) | put(f.neuron.clock_pulse, 6, 2));
}
RegisterByte generateLCRegisterNeuron13(const CnnLayerConfig&, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig& g) {
    return byte(put(g.neuron_scan_en, 1, 0) | put(g.neuron_bist_read_timing, 2, 6));
}

// ---- readout ----

RegisterByte generateRORegisterReadout0(const FactoryConfig& f) { return readoutStreamByte(f, 0); }
RegisterByte generateRORegisterReadout1(const FactoryConfig& f) { return readoutStreamByte(f, 1); }
RegisterByte generateRORegisterReadout2(const FactoryConfig& f) { return readoutStreamByte(f, 2); }
RegisterByte generateRORegisterReadout3(const FactoryConfig& f) { return readoutStreamByte(f, 3); }
RegisterByte generateRORegisterReadout4(const FactoryConfig& f) { return readoutStreamByte(f, 4); }
RegisterByte generateRORegisterReadout5(const FactoryConfig& f) { return readoutStreamByte(f, 5); }
RegisterByte generateRORegisterReadout6(const FactoryConfig& f) { return readoutStreamByte(f, 6); }
RegisterByte generateRORegisterReadout7(const FactoryConfig& f) { return readoutStreamByte(f, 7); }
RegisterByte generateRORegisterReadout8(const FactoryConfig& f) { return readoutStreamByte(f, 8); }
RegisterByte generateRORegisterReadout9(const FactoryConfig& f) { return readoutStreamByte(f, 9); }
RegisterByte generateRORegisterReadout10(const FactoryConfig& f) { return readoutStreamByte(f, 10); }
RegisterByte generateRORegisterReadout11(const FactoryConfig& f) { return readoutStreamByte(f, 11); }
RegisterByte generateRORegisterThreshold0(const ReadoutConfig& r) { return byte(put(r.threshold, 8, 0)); }
RegisterByte generateRORegisterThreshold1(const ReadoutConfig& r) { return byte(put(r.threshold >> 8, 8, 0)); }
RegisterByte generateRORegisterRoConf(const ReadoutConfig& r, const ReadoutDebugConfig& g) {
    return byte(put(r.low_pass_filter_disable, 1, 0) | put(r.low_pass_filter_32_not_16, 1, 1) |
                put(r.input_address_interpretation, 2, 2) | put(r.bypass_enable, 1, 4) | put(g.readout_scan_en, 1, 5) |
                put(r.p2s_input_selection, 2, 6));
}
RegisterByte generateRORegisterReqDelay(const FactoryConfig& f) { return f.out_data_request_delay; }

// ---- input interface ----

RegisterByte generateIIRegisterIiConf0(const FactoryConfig& f) {
    return byte(put(f.monitor_input_enable, 1, 0) | put(f.s2p_monitor_enable, 1, 1) |
                put(f.delay_handshake_to_decoder, 3, 2) | put(translateOutNumChannels(f.out_num_channels), 2, 5));
}
RegisterByte generateIIRegisterIiConf1(const IIDebugConfig& g, const FactoryConfig& f) {
    return byte(put(g.in_interface_scan_chain_enable, 1, 0) | put(g.router_scan_chain_enable, 1, 1) |
                put(f.io_test_pin_pull_down_enable, 1, 2) | put(f.io_pin_pull_down_enable, 1, 3) |
                put(f.concat_enable, 1, 4) | put(f.decoder_delay, 3, 5));
}

// ---- DVS core ----

RegisterByte generateDvsRegisterDvsConf0(const DvsLayerConfig& d) {
    return byte(put(interpretImageMode(d.merge, d.on_channel, d.off_channel), 3, 0) | put(d.mirror_diagonal, 1, 3) |
                put(d.destinations[0].enable, 1, 4) | put(d.destinations[1].enable, 1, 5) |
                put(d.monitor_sensor_enable, 1, 6) | put(d.monitor_enable, 1, 7));
}
RegisterByte generateDvsRegisterSampConf0(const DvsLayerConfig& d) {
    return byte(put(d.pooling.x == 2, 1, 0) | put(d.origin.x, 7, 1));
}
RegisterByte generateDvsRegisterSampConf1(const DvsLayerConfig& d) {
    return byte(put(d.pooling.y == 2, 1, 0) | put(d.origin.y, 7, 1));
}
RegisterByte generateDvsRegisterSampConf2(const DvsLayerConfig& d) { return byte(put(d.mirror.x, 1, 0) | put(d.cut.x, 7, 1)); }
RegisterByte generateDvsRegisterSampConf3(const DvsLayerConfig& d) { return byte(put(d.mirror.y, 1, 0) | put(d.cut.y, 7, 1)); }
RegisterByte generateDvsRegisterDvsConf1(const DvsLayerConfig& d) {
    return byte(put(d.destinations[0].layer, 4, 0) | put(d.destinations[1].layer, 4, 4));
}
RegisterByte generateDvsRegisterDvsConf2(const DvsLayerConfig&) { return 0xA9; }
RegisterByte generateDvsRegisterDvsDelay(const DvsCoreFactoryConfig& c) { return c.sensor_config_timing; }
RegisterByte generateDvsRegisterSnsConf0(const DvsCoreFactoryConfig& c) {
    return byte(put(c.current_control_p3, 4, 0) | put(c.current_control_p4, 4, 4));
}
RegisterByte generateDvsRegisterSnsConf1(const DvsLayerConfig& d, const DvsCoreFactoryConfig& c) {
    return byte(put(c.current_control_p5, 4, 0) | put(d.pass_sensor_events, 1, 4) | put(d.pooling.x == 4, 1, 5) |
                put(d.pooling.y == 4, 1, 6));
}
RegisterByte generateDvsRegisterSnsConf3(const DvsCoreFactoryConfig& c) {
    return byte(put(c.current_control_p6, 4, 0) | put(c.current_control_p7, 4, 4));
}
RegisterByte generateDvsRegisterSnsConf4(const DvsCoreFactoryConfig& c, const DvsDebugConfig& g) {
    return byte(put(c.current_out1, 6, 0) | put(g.sensorEnableStartup2, 1, 6) | put(g.sensorEnableStartup1, 1, 7));
}
RegisterByte generateDvsRegisterSnsConf5(const DvsCoreFactoryConfig& c, const DvsDebugConfig& g) {
    return byte(put(c.current_out2, 6, 0) | put(g.test_enable, 1, 6));
}
RegisterByte generateDvsRegisterSnsConf6(const DvsCoreFactoryConfig& c) { return byte(put(c.current_out3, 6, 0)); }
RegisterByte generateDvsRegisterSnsConf7(const DvsCoreFactoryConfig& c, const DvsDebugConfig& g) {
    return byte(put(c.current_out4, 6, 0) | put(g.scan_chain_enable, 1, 6));
}

}  // namespace tarn2::event
