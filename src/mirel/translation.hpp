// Register generators and the translation of a mirel configuration into register and
// memory write events: mirel::event::mirelConfigurationToEvent.
#pragma once

#include "mirel/configuration.hpp"
#include "mirel/event.hpp"

#include <cstdint>
#include <map>
#include <vector>

#define VELTO_TARN_CONFIGURATION MirelConfiguration
#define VELTO_TARN_TO_EVENT mirelConfigurationToEvent
namespace mirel {
#include "tarn/family/translation.inc"
}  // namespace mirel
#undef VELTO_TARN_TO_EVENT
#undef VELTO_TARN_CONFIGURATION
