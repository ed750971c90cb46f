// Configuration records of the mirel chip (mirel::configuration::MirelConfiguration and
// its parts), their probe-point enumerations and equality.
#pragma once

#include "trelk/reflect/enum.hpp"
#include "trelk/reflect/reflection.hpp"
#include "util/tensor.hpp"
#include "util/vec2.hpp"

#include <array>
#include <cstdint>

#define VELTO_TARN_CONFIGURATION MirelConfiguration
namespace mirel {
#include "tarn/family/configuration.inc"
}  // namespace mirel

#define VELTO_TARN_FAMILY mirel
#include "tarn/family/configuration_reflect.inc"
#undef VELTO_TARN_FAMILY
#undef VELTO_TARN_CONFIGURATION
