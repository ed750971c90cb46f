// Binary and JSON forms of the tarn2 records, compiled once in serialization.cpp.
// Include this where they are encoded or decoded instead of instancing them again.
#pragma once

#include "tarn2/configuration.hpp"
#include "tarn2/events.hpp"
#include "trelk/forms.hpp"

#include <vector>

#define TARN2_CONFIGURATION_RECORDS(X)                                                                             \
    X(tarn2::configuration::IOShape)                                                                               \
    X(tarn2::configuration::CnnLayerDimensions)                                                                    \
    X(tarn2::configuration::CnnLayerDestination)                                                                   \
    X(tarn2::configuration::CnnLayerConfig)                                                                        \
    X(tarn2::configuration::DvsLayerDestination)                                                                   \
    X(tarn2::configuration::DvsLayerConfig)                                                                        \
    X(tarn2::configuration::ReadoutConfig)                                                                         \
    X(tarn2::configuration::NeuronConfig)                                                                          \
    X(tarn2::configuration::TimingControlSRAM)                                                                     \
    X(tarn2::configuration::CnnLayerFactoryConfig)                                                                 \
    X(tarn2::configuration::DvsCoreFactoryConfig)                                                                  \
    X(tarn2::configuration::FactoryConfig)                                                                         \
    X(tarn2::configuration::DvsDebugConfig)                                                                        \
    X(tarn2::configuration::IIDebugConfig)                                                                         \
    X(tarn2::configuration::CnnLayerDebugConfig)                                                                   \
    X(tarn2::configuration::ReadoutDebugConfig)                                                                    \
    X(tarn2::configuration::DebugConfig)                                                                           \
    X(tarn2::configuration::TarnConfiguration)

#define TARN2_EVENT_RECORDS(X)                                                                                     \
    X(tarn2::event::RouterEvent)                                                                                   \
    X(tarn2::event::DvsEvent)                                                                                      \
    X(tarn2::event::KillSensorPixel)                                                                               \
    X(tarn2::event::ResetSensorPixel)                                                                              \
    X(tarn2::event::WriteNeuronValue)                                                                              \
    X(tarn2::event::ReadNeuronValue)                                                                               \
    X(tarn2::event::WriteWeightValue)                                                                              \
    X(tarn2::event::ReadWeightValue)                                                                               \
    X(tarn2::event::WriteBiasValue)                                                                                \
    X(tarn2::event::ReadBiasValue)                                                                                 \
    X(tarn2::event::WriteRegisterValue)                                                                            \
    X(tarn2::event::ReadRegisterValue)                                                                             \
    X(tarn2::event::WriteMemoryValue)                                                                              \
    X(tarn2::event::ReadMemoryValue)                                                                               \
    X(tarn2::event::Spike)                                                                                         \
    X(tarn2::event::InputInterfaceEvent)                                                                           \
    X(tarn2::event::S2PMonitorEvent)                                                                               \
    X(tarn2::event::NeuronValue)                                                                                   \
    X(tarn2::event::BiasValue)                                                                                     \
    X(tarn2::event::WeightValue)                                                                                   \
    X(tarn2::event::RegisterValue)                                                                                 \
    X(tarn2::event::MemoryValue)                                                                                   \
    X(tarn2::event::ReadoutValue)                                                                                  \
    X(tarn2::event::ContextSensitiveEvent)                                                                         \
    X(tarn2::event::CurrentMeasurement)                                                                            \
    X(tarn2::event::PowerMeasurement)

#define TARN2_EVENT_VECTORS(X)                                                                                     \
    X(std::vector<tarn2::event::InputEvent>)                                                                       \
    X(std::vector<tarn2::event::OutputEvent>)                                                                      \
    X(std::vector<tarn2::event::Measurement>)

TARN2_CONFIGURATION_RECORDS(TRELK_FORMS_EXTERN)
TARN2_EVENT_RECORDS(TRELK_FORMS_EXTERN)
TARN2_EVENT_VECTORS(TRELK_VALUE_FORMS_EXTERN)
