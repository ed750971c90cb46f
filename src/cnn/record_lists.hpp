// The record lists of a CNN chip family (tarn, mirel), for its serialization header
// (trelk/archive/forms.hpp) and its binding unit: FAMILY is its namespace, CONFIGURATION
// its whole-chip record. One list for both families, since each declares the records under
// its own namespace.
#pragma once

// Declaration lists and their backslashes are aligned by hand.
// clang-format off

#define VELTO_CNN_FAMILY_RECORDS(FAMILY, CONFIGURATION, X)                                                          \
    X(FAMILY::configuration::IOShape)                                                                               \
    VELTO_CNN_FAMILY_CONFIGURATION_CLASSES(FAMILY, CONFIGURATION, X)                                                \
    VELTO_CNN_FAMILY_EVENT_RECORDS(FAMILY, X)

// The configuration records that are Python classes of their own (the family's binding unit);
// IOShape is bound with the records that hold it, the events as alternatives of their variants.
#define VELTO_CNN_FAMILY_CONFIGURATION_CLASSES(FAMILY, CONFIGURATION, X)                                            \
    X(FAMILY::configuration::CNNLayerDimensions)                                                                    \
    X(FAMILY::configuration::CNNLayerDestination)                                                                   \
    X(FAMILY::configuration::CNNLayerConfig)                                                                        \
    X(FAMILY::configuration::DVSLayerDestination)                                                                   \
    X(FAMILY::configuration::DVSLayerConfig)                                                                        \
    X(FAMILY::configuration::ReadoutConfig)                                                                         \
    X(FAMILY::configuration::TimingControlSRAM)                                                                     \
    X(FAMILY::configuration::NeuronSetup)                                                                           \
    X(FAMILY::configuration::CNNLayerFactorySettings)                                                               \
    X(FAMILY::configuration::FactorySettings)                                                                       \
    X(FAMILY::configuration::CNNLayerProbePoints)                                                                   \
    X(FAMILY::configuration::BIST)                                                                                  \
    X(FAMILY::configuration::CNNLayerDebugConfig)                                                                   \
    X(FAMILY::configuration::DebugConfig)                                                                           \
    X(FAMILY::configuration::CONFIGURATION)

#define VELTO_CNN_FAMILY_EVENT_RECORDS(FAMILY, X)                                                                   \
    X(FAMILY::event::Spike)                                                                                         \
    X(FAMILY::event::RouterEvent)                                                                                   \
    X(FAMILY::event::KillSensorPixel)                                                                               \
    X(FAMILY::event::WriteNeuronValue)                                                                              \
    X(FAMILY::event::ReadNeuronValue)                                                                               \
    X(FAMILY::event::WriteWeightValue)                                                                              \
    X(FAMILY::event::ReadWeightValue)                                                                               \
    X(FAMILY::event::WriteBiasValue)                                                                                \
    X(FAMILY::event::ReadBiasValue)                                                                                 \
    X(FAMILY::event::WriteRegisterValue)                                                                            \
    X(FAMILY::event::ReadRegisterValue)                                                                             \
    X(FAMILY::event::WriteMemoryValue)                                                                              \
    X(FAMILY::event::ReadMemoryValue)                                                                               \
    X(FAMILY::event::ReadProbe)                                                                                     \
    X(FAMILY::event::DvsEvent)                                                                                      \
    X(FAMILY::event::InputInterfaceEvent)                                                                           \
    X(FAMILY::event::NeuronValue)                                                                                   \
    X(FAMILY::event::BiasValue)                                                                                     \
    X(FAMILY::event::WeightValue)                                                                                   \
    X(FAMILY::event::RegisterValue)                                                                                 \
    X(FAMILY::event::MemoryValue)                                                                                   \
    X(FAMILY::event::BistValue)                                                                                     \
    X(FAMILY::event::ProbeValue)                                                                                    \
    X(FAMILY::event::ReadoutValue)

// The probe-point enumerations, Python enumerations of their own.
#define VELTO_CNN_FAMILY_ENUMS(FAMILY, X)                                                                           \
    X(FAMILY::configuration::DVSProbePoint)                                                                         \
    X(FAMILY::configuration::KernelSectionProbePoint)                                                               \
    X(FAMILY::configuration::LeakProbePoint)                                                                        \
    X(FAMILY::configuration::NeuronProbePoint)                                                                      \
    X(FAMILY::configuration::ProbePointRouter0)                                                                     \
    X(FAMILY::configuration::ProbePointRouter1)                                                                     \
    X(FAMILY::configuration::ProbePointRouter2)                                                                     \
    X(FAMILY::configuration::ProbePointRouter3)                                                                     \
    X(FAMILY::configuration::ReadoutProbePoint)

#define VELTO_CNN_FAMILY_VECTORS(FAMILY, X)                                                                         \
    X(std::vector<FAMILY::event::InputEvent>)                                                                       \
    X(std::vector<FAMILY::event::OutputEvent>)
// clang-format on
