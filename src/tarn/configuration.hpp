// Configuration records of the tarn chip (tarn::configuration::TarnConfiguration and
// its parts), their probe-point enumerations and equality; the records' bodies and tables
// are the CNN chip families' (cnn/configuration_records.hpp).
#pragma once

// Declaration lists and their backslashes are aligned by hand.
// clang-format off

#include "cnn/configuration_records.hpp"
#include "trelk/reflect/enum.hpp"
#include "trelk/reflect/reflection.hpp"

namespace tarn::configuration {

enum class DVSProbePoint : int { CNN_DVS_PROBE_POINT_ENUMERATORS };
enum class ReadoutProbePoint : int { CNN_READOUT_PROBE_POINT_ENUMERATORS };
enum class KernelSectionProbePoint : int { CNN_KERNEL_SECTION_PROBE_POINT_ENUMERATORS };
enum class NeuronProbePoint : int { CNN_NEURON_PROBE_POINT_ENUMERATORS };
enum class LeakProbePoint : int { CNN_LEAK_PROBE_POINT_ENUMERATORS };
enum class ProbePointRouter0 : int { CNN_PROBE_POINT_ROUTER0_ENUMERATORS };
enum class ProbePointRouter1 : int { CNN_PROBE_POINT_ROUTER1_ENUMERATORS };
enum class ProbePointRouter2 : int { CNN_PROBE_POINT_ROUTER2_ENUMERATORS };
enum class ProbePointRouter3 : int { CNN_PROBE_POINT_ROUTER3_ENUMERATORS };

}  // namespace tarn::configuration

TRELK_ENUM(tarn::configuration::DVSProbePoint, CNN_DVS_PROBE_POINT_ENUMERATORS);
TRELK_ENUM(tarn::configuration::ReadoutProbePoint, CNN_READOUT_PROBE_POINT_ENUMERATORS);
TRELK_ENUM(tarn::configuration::KernelSectionProbePoint, CNN_KERNEL_SECTION_PROBE_POINT_ENUMERATORS);
TRELK_ENUM(tarn::configuration::NeuronProbePoint, CNN_NEURON_PROBE_POINT_ENUMERATORS);
TRELK_ENUM(tarn::configuration::LeakProbePoint, CNN_LEAK_PROBE_POINT_ENUMERATORS);
TRELK_ENUM(tarn::configuration::ProbePointRouter0, CNN_PROBE_POINT_ROUTER0_ENUMERATORS);
TRELK_ENUM(tarn::configuration::ProbePointRouter1, CNN_PROBE_POINT_ROUTER1_ENUMERATORS);
TRELK_ENUM(tarn::configuration::ProbePointRouter2, CNN_PROBE_POINT_ROUTER2_ENUMERATORS);
TRELK_ENUM(tarn::configuration::ProbePointRouter3, CNN_PROBE_POINT_ROUTER3_ENUMERATORS);

namespace tarn::configuration {

struct IOShape { CNN_IO_SHAPE_BODY };
TRELK_REFLECT_HERE(IOShape) { CNN_IO_SHAPE_TABLE };

struct CNNLayerDimensions { CNN_LAYER_DIMENSIONS_BODY };
TRELK_REFLECT_HERE(CNNLayerDimensions) { CNN_LAYER_DIMENSIONS_TABLE };

struct CNNLayerDestination { CNN_LAYER_DESTINATION_BODY };
TRELK_REFLECT_HERE(CNNLayerDestination) { CNN_LAYER_DESTINATION_TABLE };

struct CNNLayerConfig { CNN_LAYER_CONFIG_BODY };
TRELK_REFLECT_HERE(CNNLayerConfig) { CNN_LAYER_CONFIG_TABLE };

struct DVSLayerDestination { CNN_DVS_LAYER_DESTINATION_BODY };
TRELK_REFLECT_HERE(DVSLayerDestination) { CNN_DVS_LAYER_DESTINATION_TABLE };

struct DVSLayerConfig { CNN_DVS_LAYER_CONFIG_BODY };
TRELK_REFLECT_HERE(DVSLayerConfig) { CNN_DVS_LAYER_CONFIG_TABLE };

struct ReadoutConfig { CNN_READOUT_CONFIG_BODY };
TRELK_REFLECT_HERE(ReadoutConfig) { CNN_READOUT_CONFIG_TABLE };

struct TimingControlSRAM { CNN_TIMING_CONTROL_SRAM_BODY };
TRELK_REFLECT_HERE(TimingControlSRAM) { CNN_TIMING_CONTROL_SRAM_TABLE };

struct NeuronSetup { CNN_NEURON_SETUP_BODY };
TRELK_REFLECT_HERE(NeuronSetup) { CNN_NEURON_SETUP_TABLE };

struct CNNLayerFactorySettings { CNN_LAYER_FACTORY_SETTINGS_BODY };
TRELK_REFLECT_HERE(CNNLayerFactorySettings) { CNN_LAYER_FACTORY_SETTINGS_TABLE };

struct FactorySettings { CNN_FACTORY_SETTINGS_BODY };
TRELK_REFLECT_HERE(FactorySettings) { CNN_FACTORY_SETTINGS_TABLE };

struct CNNLayerProbePoints { CNN_LAYER_PROBE_POINTS_BODY };
TRELK_REFLECT_HERE(CNNLayerProbePoints) { CNN_LAYER_PROBE_POINTS_TABLE };

struct BIST { CNN_BIST_BODY };
TRELK_REFLECT_HERE(BIST) { CNN_BIST_TABLE };

struct CNNLayerDebugConfig { CNN_LAYER_DEBUG_CONFIG_BODY };
TRELK_REFLECT_HERE(CNNLayerDebugConfig) { CNN_LAYER_DEBUG_CONFIG_TABLE };

struct DebugConfig { CNN_DEBUG_CONFIG_BODY };
TRELK_REFLECT_HERE(DebugConfig) { CNN_DEBUG_CONFIG_TABLE };

// The whole chip; element i of cnn_layers configures layer i.
struct TarnConfiguration {
    std::array<CNNLayerConfig, 9> cnn_layers{};
    DVSLayerConfig dvs_layer;
    ReadoutConfig readout;
    FactorySettings factory_settings;
    DebugConfig debug_config;

    // readout, factory_settings and debug_config do not take part.
    bool operator==(const TarnConfiguration& o) const {
        return dvs_layer == o.dvs_layer && cnn_layers == o.cnn_layers;
    }
    bool operator!=(const TarnConfiguration& o) const { return !(*this == o); }
};
TRELK_REFLECT_HERE(TarnConfiguration) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(cnn_layers, dvs_layer, readout, factory_settings, debug_config);
};

}  // namespace tarn::configuration
// clang-format on
