// Binary and JSON forms of the tarn records, compiled once in serialization.cpp.
// Include this where they are encoded or decoded instead of instancing them again.
#pragma once

#include "tarn/configuration.hpp"
#include "tarn/event.hpp"
#include "trelk/forms.hpp"

#include <vector>

#define VELTO_TARN_FAMILY tarn
#define VELTO_TARN_CONFIGURATION TarnConfiguration
#define VELTO_TARN_FORMS TRELK_FORMS_EXTERN
#define VELTO_TARN_VALUE_FORMS TRELK_VALUE_FORMS_EXTERN
#include "tarn/family/serialization.inc"
#undef VELTO_TARN_VALUE_FORMS
#undef VELTO_TARN_FORMS
#undef VELTO_TARN_CONFIGURATION
#undef VELTO_TARN_FAMILY
