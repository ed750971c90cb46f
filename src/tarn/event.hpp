// Event records of the tarn chip, the input and output event variants and the 64-bit
// word codec (encodeInputInterfaceEvent, decodeOutputEvent, decodeInputEvent and the
// read-back decoders).
#pragma once

#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tarn {
#include "tarn/family/event.inc"
}  // namespace tarn

#define VELTO_TARN_FAMILY tarn
#include "tarn/family/event_reflect.inc"
#undef VELTO_TARN_FAMILY
