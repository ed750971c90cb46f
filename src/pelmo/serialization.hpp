// Binary and JSON forms of the pelmo records, compiled once in serialization.cpp.
// Include this where they are encoded or decoded instead of instancing them again.
#pragma once

#include "pelmo/configuration.hpp"
#include "pelmo/event.hpp"
#include "trelk/archive/forms.hpp"

#include <vector>

// Each configuration record is a Python class of its own (bindings/pelmo.cpp); the events are
// bound as the alternatives of their variants. The configuration records are named relative
// to the namespace pelmo (NS `pelmo::`, or empty within it), as the family's binding keys
// have always named them.
#define PELMO_CONFIGURATION_RECORDS_IN(NS, X)                                                                       \
    X(NS configuration::InputConfig)                                                                                \
    X(NS configuration::ReservoirNeuron)                                                                            \
    X(NS configuration::ReservoirConfig)                                                                            \
    X(NS configuration::OutputNeuron)                                                                               \
    X(NS configuration::ReadoutConfig)                                                                              \
    X(NS configuration::DebugConfig)                                                                                \
    X(NS configuration::PelmoConfiguration)
#define PELMO_CONFIGURATION_RECORDS(X) PELMO_CONFIGURATION_RECORDS_IN(pelmo::, X)

#define PELMO_EVENT_RECORDS(X)                                                                                      \
    X(pelmo::event::Spike)                                                                                          \
    X(pelmo::event::WriteRegisterValue)                                                                             \
    X(pelmo::event::ReadRegisterValue)                                                                              \
    X(pelmo::event::WriteMemoryValue)                                                                               \
    X(pelmo::event::ReadMemoryValue)                                                                                \
    X(pelmo::event::Readout)                                                                                        \
    X(pelmo::event::RegisterValue)                                                                                  \
    X(pelmo::event::MemoryValue)                                                                                    \
    X(pelmo::event::CurrentMeasurement)                                                                             \
    X(pelmo::event::PowerMeasurement)

#define PELMO_EVENT_VECTORS(X)                                                                                      \
    X(std::vector<pelmo::event::InputEvent>)                                                                        \
    X(std::vector<pelmo::event::OutputEvent>)                                                                       \
    X(std::vector<pelmo::event::Measurement>)

PELMO_CONFIGURATION_RECORDS(TRELK_FORMS_EXTERN)
PELMO_EVENT_RECORDS(TRELK_FORMS_EXTERN)
PELMO_EVENT_VECTORS(TRELK_VALUE_FORMS_EXTERN)
