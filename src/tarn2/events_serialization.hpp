// Binary and JSON forms of the tarn2 event records, compiled once in
// events_serialization.cpp, apart from the configuration records: a change to those does
// not compile the events' forms again.
#pragma once

#include "tarn2/events.hpp"
#include "trelk/archive/forms.hpp"

#include <vector>

// Holds the record types in one place and applies whatever macro is passed as X to each of them,
// so that everything generated from the list stays in step. Entries follow one another without a
// separator, so X has to bring any semicolon its expansion needs. Every line but the last ends in
// a backslash with nothing after it; a // comment inside the list would swallow the entries below
// it, because lines are joined before comments are removed. Names are fully qualified since they
// are looked up where the list is expanded, not here.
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

// Kept apart from the records because these entries are containers and go to a different macro
// below. Angle brackets do not shield commas in a macro argument: std::vector<T> passes as one
// argument, whereas a type such as std::map<K, V> would arrive as two and need an alias first.
#define TARN2_EVENT_VECTORS(X)                                                                                     \
    X(std::vector<tarn2::event::InputEvent>)                                                                       \
    X(std::vector<tarn2::event::OutputEvent>)                                                                      \
    X(std::vector<tarn2::event::Measurement>)

// The first entry becomes TRELK_FORMS_EXTERN(tarn2::event::RouterEvent), and so on down the list.
// Both list macros stay defined after this point, so a file that includes this header can expand
// them again with another macro, and a type added to a list reaches each such use.
TARN2_EVENT_RECORDS(TRELK_FORMS_EXTERN)
TARN2_EVENT_VECTORS(TRELK_VALUE_FORMS_EXTERN)
