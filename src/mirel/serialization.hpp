// Binary and JSON forms of the mirel records, compiled once in serialization.cpp.
// Include this where they are encoded or decoded instead of instancing them again.
#pragma once

#include "mirel/configuration.hpp"
#include "mirel/event.hpp"
#include "trelk/forms.hpp"

#include <vector>

#define VELTO_TARN_FAMILY mirel
#define VELTO_TARN_CONFIGURATION MirelConfiguration
#define VELTO_TARN_FORMS TRELK_FORMS_EXTERN
#define VELTO_TARN_VALUE_FORMS TRELK_VALUE_FORMS_EXTERN
#include "tarn/family/serialization.inc"
#undef VELTO_TARN_VALUE_FORMS
#undef VELTO_TARN_FORMS
#undef VELTO_TARN_CONFIGURATION
#undef VELTO_TARN_FAMILY

#define MIREL_MEASUREMENT_RECORDS(X)                                                                                      \
    X(mirel::event::VoltageMeasurement)                                                                             \
    X(mirel::event::CurrentMeasurement)                                                                             \
    X(mirel::event::PowerMeasurement)
#define MIREL_MEASUREMENT_VECTORS(X)                                                                                       \
    X(std::vector<mirel::event::Measurement>)

MIREL_MEASUREMENT_RECORDS(TRELK_FORMS_EXTERN)
MIREL_MEASUREMENT_VECTORS(TRELK_VALUE_FORMS_EXTERN)
