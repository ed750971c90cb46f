// Validation of a tarn configuration: tarn::configuration::validate(config, stream) and
// tarn::validateConfiguration(config) -> (valid, text), with the bounds it checks.
#pragma once

#include "tarn/configuration.hpp"
#include "util/feature_space.hpp"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#define VELTO_TARN_CONFIGURATION TarnConfiguration
namespace tarn {
#include "tarn/family/validation.inc"
}  // namespace tarn
#undef VELTO_TARN_CONFIGURATION
