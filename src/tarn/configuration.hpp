// Configuration records of the tarn chip (tarn::configuration::TarnConfiguration and
// its parts), their probe-point enumerations and equality.
#pragma once

#include "trelk/reflect/enum.hpp"
#include "trelk/reflect/reflection.hpp"
#include "util/tensor.hpp"
#include "util/vec2.hpp"

#include <array>
#include <cstdint>

#define VELTO_TARN_CONFIGURATION TarnConfiguration
namespace tarn {
#include "tarn/family/configuration.inc"
}  // namespace tarn

#define VELTO_TARN_FAMILY tarn
#include "tarn/family/configuration_reflect.inc"
#undef VELTO_TARN_FAMILY
#undef VELTO_TARN_CONFIGURATION
