// Python surface of the tarn2 configuration records and of the functions that take a
// whole configuration; a unit of its own, so that the family's parts compile side by side.
#include "bindings/shared_classes.hpp"
#include "tarn2/configuration.hpp"
#include "tarn2/serialization.hpp"
#include "tarn2/translation.hpp"
#include "tarn2/validation.hpp"
#include "trelk/python/bind.hpp"

// The events its functions return are bound with the rest of the family's events.
TARN2_EVENT_RECORDS(TRELK_PYTHON_BOUND_ELSEWHERE)
// The dev kit's unit reaches the configuration records through its methods.
TARN2_CONFIGURATION_RECORDS(TRELK_PYTHON_BOUND_HERE)

TRELK_PYTHON_FUNCTION_AS("tarn2::event::tarnConfigurationToEvent", tarn2::event::tarnConfigurationToEvent);
TRELK_PYTHON_FUNCTION(tarn2::event::tarnConfigToEvent);
TRELK_PYTHON_FUNCTION_AS("tarn2::validateConfiguration", tarn2::validateConfiguration);

TRELK_PYTHON_CLASS(tarn2::configuration::IOShape);
TRELK_PYTHON_CLASS(tarn2::configuration::CnnLayerDimensions);
TRELK_PYTHON_CLASS(tarn2::configuration::CnnLayerDestination);
TRELK_PYTHON_CLASS(tarn2::configuration::CnnLayerConfig);
TRELK_PYTHON_CLASS(tarn2::configuration::DvsLayerDestination);
TRELK_PYTHON_CLASS(tarn2::configuration::DvsLayerConfig);
TRELK_PYTHON_CLASS(tarn2::configuration::ReadoutConfig);
TRELK_PYTHON_CLASS(tarn2::configuration::NeuronConfig);
TRELK_PYTHON_CLASS(tarn2::configuration::TimingControlSRAM);
TRELK_PYTHON_CLASS(tarn2::configuration::CnnLayerFactoryConfig);
TRELK_PYTHON_CLASS(tarn2::configuration::DvsCoreFactoryConfig);
TRELK_PYTHON_CLASS(tarn2::configuration::FactoryConfig);
TRELK_PYTHON_CLASS(tarn2::configuration::DvsDebugConfig);
TRELK_PYTHON_CLASS(tarn2::configuration::IIDebugConfig);
TRELK_PYTHON_CLASS(tarn2::configuration::CnnLayerDebugConfig);
TRELK_PYTHON_CLASS(tarn2::configuration::ReadoutDebugConfig);
TRELK_PYTHON_CLASS(tarn2::configuration::DebugConfig);
TRELK_PYTHON_CLASS(tarn2::configuration::TarnConfiguration);
