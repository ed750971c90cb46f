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

TARN2_CONFIGURATION_RECORDS(TRELK_PYTHON_CLASS_X)
TARN2_CONFIGURATION_RECORDS(TRELK_PYTHON_NONE_IS_INCOMPATIBLE_X)
