// Validation of a mirel configuration: mirel::configuration::validate(config, stream) and
// mirel::validateConfiguration(config) -> (valid, text), with the bounds it checks.
#pragma once

#include "mirel/configuration.hpp"
#include "util/feature_space.hpp"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#define VELTO_TARN_CONFIGURATION MirelConfiguration
namespace mirel {
#include "tarn/family/validation.inc"
}  // namespace mirel
#undef VELTO_TARN_CONFIGURATION
