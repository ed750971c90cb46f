// Register generators and the translation of a tarn configuration into register and
// memory write events: tarn::event::tarnConfigurationToEvent.
#pragma once

#include "tarn/configuration.hpp"
#include "tarn/event.hpp"

#include <cstdint>
#include <map>
#include <vector>

#define VELTO_TARN_CONFIGURATION TarnConfiguration
#define VELTO_TARN_TO_EVENT tarnConfigurationToEvent
namespace tarn {
#include "tarn/family/translation.inc"
}  // namespace tarn
#undef VELTO_TARN_TO_EVENT
#undef VELTO_TARN_CONFIGURATION
