// Python surface of the tarn2 configuration records, of the functions that take a whole
// configuration and the remote rules of the dev kit (mother board, daughter board, model);
// a unit of its own, so that the family's two halves compile side by side.
#include "tarn2/configuration.hpp"
#include "tarn2/daughter_board.hpp"
#include "tarn2/serialization.hpp"
#include "tarn2/translation.hpp"
#include "tarn2/validation.hpp"
#include "trelk/python/bind.hpp"

// The events its functions return are bound with the rest of the family's events.
TARN2_EVENT_RECORDS(TRELK_PYTHON_BOUND_ELSEWHERE)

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

TRELK_PYTHON_REMOTE(tarn2::Tarn2Model);
TRELK_PYTHON_REMOTE(tarn2::Tarn2DaughterBoard);
TRELK_PYTHON_REMOTE(motherBoard::MotherBoard<tarn2::Tarn2DaughterBoard>);
