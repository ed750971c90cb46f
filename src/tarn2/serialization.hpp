// Binary and JSON forms of the tarn2 records, compiled once: the configuration records in
// serialization.cpp, the events in events_serialization.cpp.
// Include this where they are encoded or decoded instead of instancing them again.
#pragma once

#include "tarn2/configuration.hpp"
#include "tarn2/events_serialization.hpp"
#include "trelk/archive/forms.hpp"

// Each record is a Python class of its own (bindings/tarn2_configuration.cpp).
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

// The record list is expanded twice: here with TRELK_FORMS_EXTERN, for each file that includes
// this header, and in serialization.cpp with TRELK_FORMS_HERE, which supplies the compiled forms.
// Both expansions use the same list, so a new record needs one new X line and the two sides cannot
// drift apart. Keep the record names fully qualified, because the expansion stands at global
// scope, outside namespace tarn2. The continuation backslashes matter too: a line added without
// one ends the list early. Event types do not belong in this list, since they have their own
// header and source file.
TARN2_CONFIGURATION_RECORDS(TRELK_FORMS_EXTERN)
