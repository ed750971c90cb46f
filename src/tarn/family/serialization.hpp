// The records of a family built on the tarn family bodies, for its serialization header
// (trelk/archive/forms.hpp): FAMILY is its namespace, CONFIGURATION its whole-chip record.
#pragma once

// Lists, as macros, the record types that a chip family's binary and JSON forms are made for.
// Nothing is emitted until a list is expanded with a macro X, which then receives one fully
// qualified type at a time. The record list chains IOShape, the configuration classes and the
// events; the latter two can also be expanded alone. CONFIGURATION has to be an unqualified name:
// tarn and TarnConfiguration yield tarn::configuration::TarnConfiguration. No separator stands
// between entries, so X must expand to something complete in itself, with its own semicolon where
// one is needed.
#define VELTO_TARN_FAMILY_RECORDS(FAMILY, CONFIGURATION, X)                                                         \
    X(FAMILY::configuration::IOShape)                                                                               \
    VELTO_TARN_FAMILY_CONFIGURATION_CLASSES(FAMILY, CONFIGURATION, X)                                               \
    VELTO_TARN_FAMILY_EVENT_RECORDS(FAMILY, X)

// The configuration records that are Python classes of their own (bindings/cnn_family.inc);
// IOShape is bound with the records that hold it, the events as alternatives of their variants.
#define VELTO_TARN_FAMILY_CONFIGURATION_CLASSES(FAMILY, CONFIGURATION, X)                                           \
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

// Requests to the chip, such as ReadRegisterValue, and the values that come back, such as
// RegisterValue, share this one flat list. Each type stands here once: a repeated entry would
// reach X twice, and an X that defines or explicitly instantiates something per type would then
// produce a duplicate. An event is entered by its own type, not by the variant that carries it.
// When adding one, keep the backslash on each line but the last, because the macro ends at the
// first line without it.
#define VELTO_TARN_FAMILY_EVENT_RECORDS(FAMILY, X)                                                                  \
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

// Batches of events, kept apart from the records because X gets a container of variants here, not
// a record. The two kinds can need different macros, as the tarn forms use
// TRELK_VALUE_FORMS_EXTERN for vectors and TRELK_FORMS_EXTERN for records. Expanding the record
// list does not reach these types, so a family needs both lists. This header includes nothing
// itself: <vector> and the family's event types must be visible where the entries are used. With
// tarn as FAMILY the first entry is std::vector<tarn::event::InputEvent>.
#define VELTO_TARN_FAMILY_VECTORS(FAMILY, X)                                                                        \
    X(std::vector<FAMILY::event::InputEvent>)                                                                       \
    X(std::vector<FAMILY::event::OutputEvent>)
