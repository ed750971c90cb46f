// Binary and JSON forms of the mirel records, compiled once in serialization.cpp.
// Include this where they are encoded or decoded instead of instancing them again.
#pragma once

#include "cnn/record_lists.hpp"
#include "mirel/configuration.hpp"
#include "mirel/event.hpp"
#include "trelk/archive/forms.hpp"

#include <vector>

#define MIREL_RECORDS(X)                                                                                            \
    VELTO_CNN_FAMILY_RECORDS(mirel, MirelConfiguration, X)                                                          \
    X(mirel::event::VoltageMeasurement)                                                                             \
    X(mirel::event::CurrentMeasurement)                                                                             \
    X(mirel::event::PowerMeasurement)
#define MIREL_VECTORS(X)                                                                                            \
    VELTO_CNN_FAMILY_VECTORS(mirel, X)                                                                              \
    X(std::vector<mirel::event::Measurement>)

MIREL_RECORDS(TRELK_FORMS_EXTERN)
MIREL_VECTORS(TRELK_VALUE_FORMS_EXTERN)
