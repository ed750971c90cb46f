/*
 * Derives the extents of a CNN layer's arrays from its dimensions and compares configuration
 * records field by field. The getters give the extents for the weight, bias and neuron arrays, and
 * the CnnLayerConfig constructor starts those arrays at the extents of default dimensions. The
 * comparisons nest, from TarnConfiguration through its layers down to the shapes, and two of them
 * leave fields out, so records that compare equal may still differ.
 */
#include "tarn2/configuration.hpp"

#include <tuple>

namespace tarn2::configuration {

std::array<std::size_t, 4> CnnLayerDimensions::getWeightsArrayDimensions() const {
    // Eight output features, two input features and a kernel size of 3 give {8, 2, 3, 3}, or 144
    // weights.
    return {output_shape.feature_count, input_shape.feature_count, kernel_size, kernel_size};
}

std::array<std::size_t, 1> CnnLayerDimensions::getBiasesArrayDimensions() const {
    return {output_shape.feature_count};
}

std::array<std::size_t, 3> CnnLayerDimensions::getNeuronStatesArrayDimensions() const {
    return {output_shape.feature_count, output_shape.size.x, output_shape.size.y};
}

// Every extent is 1 because default dimensions have single features, a kernel size of 1 and a 1 by
// 1 output, so a new layer's arrays agree with the getters above.
CnnLayerConfig::CnnLayerConfig()
    : weights(1, 1, 1, 1),
      weights_kill_bit(1, 1, 1, 1),
      biases(1),
      biases_kill_bit(1),
      neurons_initial_value(1, 1, 1),
      neurons_value_kill_bit(1, 1, 1) {}

bool operator==(const IOShape& a, const IOShape& b) {
    return a.feature_count == b.feature_count && a.size == b.size;
}

bool operator==(const CnnLayerDimensions& a, const CnnLayerDimensions& b) {
    return a.padding == b.padding && a.stride == b.stride && a.kernel_size == b.kernel_size &&
           a.input_shape == b.input_shape && a.output_shape == b.output_shape;
}

bool operator==(const CnnLayerDestination& a, const CnnLayerDestination& b) {
    // std::tie builds tuples of references, so nothing is copied; a new field has to be added on
    // both sides at the same position.
    return std::tie(a.layer, a.enable, a.feature_shift, a.pooling) ==
           std::tie(b.layer, b.enable, b.feature_shift, b.pooling);
}

bool operator==(const CnnLayerConfig& a, const CnnLayerConfig& b) {
    // Two layers that differ in a kill bit alone compare equal.
    return a.destinations == b.destinations && a.return_to_zero == b.return_to_zero &&
           a.leak_enable == b.leak_enable && a.threshold_high == b.threshold_high &&
           a.threshold_low == b.threshold_low && a.dimensions == b.dimensions && a.weights == b.weights &&
           a.biases == b.biases && a.neurons_initial_value == b.neurons_initial_value;
}

bool operator==(const DvsLayerDestination& a, const DvsLayerDestination& b) {
    return a.layer == b.layer && a.enable == b.enable;
}

bool operator==(const DvsLayerConfig& a, const DvsLayerConfig& b) {
    return a.monitor_sensor_enable == b.monitor_sensor_enable && a.monitor_enable == b.monitor_enable &&
           a.destinations == b.destinations && a.mirror_diagonal == b.mirror_diagonal && a.merge == b.merge &&
           a.on_channel == b.on_channel && a.off_channel == b.off_channel && a.origin == b.origin &&
           a.pooling == b.pooling && a.cut == b.cut && a.mirror == b.mirror &&
           a.pass_sensor_events == b.pass_sensor_events;
}

bool operator==(const DvsDebugConfig& a, const DvsDebugConfig& b) {
    return std::tie(a.scan_chain_enable, a.test_enable, a.sensorEnableStartup1, a.sensorEnableStartup2) ==
           std::tie(b.scan_chain_enable, b.test_enable, b.sensorEnableStartup1, b.sensorEnableStartup2);
}

bool operator==(const IIDebugConfig& a, const IIDebugConfig& b) {
    return a.in_interface_scan_chain_enable == b.in_interface_scan_chain_enable &&
           a.router_scan_chain_enable == b.router_scan_chain_enable;
}

bool operator==(const CnnLayerDebugConfig& a, const CnnLayerDebugConfig& b) {
    return std::tie(a.kernel_scan_en, a.decoder_scan_en, a.leak_scan_en, a.neuron_scan_en, a.kernel_bist_read_timing,
                    a.leak_bist_read_timing, a.neuron_bist_read_timing) ==
           std::tie(b.kernel_scan_en, b.decoder_scan_en, b.leak_scan_en, b.neuron_scan_en, b.kernel_bist_read_timing,
                    b.leak_bist_read_timing, b.neuron_bist_read_timing);
}

bool operator==(const ReadoutDebugConfig& a, const ReadoutDebugConfig& b) {
    return a.readout_scan_en == b.readout_scan_en;
}

bool operator==(const DebugConfig& a, const DebugConfig& b) {
    return a.dvs == b.dvs && a.input_interface == b.input_interface && a.cnn_layers_config == b.cnn_layers_config &&
           a.readout == b.readout;
}

bool operator==(const TarnConfiguration& a, const TarnConfiguration& b) {
    // The debug settings have a comparison of their own, which is not reached from here and has to
    // be called separately.
    return a.dvs_layer == b.dvs_layer && a.cnn_layers == b.cnn_layers;
}

}  // namespace tarn2::configuration
