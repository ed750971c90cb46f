// Binary and JSON forms of the tarn records, compiled once in serialization.cpp.
// Include this where they are encoded or decoded instead of instancing them again.
#pragma once

#include "cnn/record_lists.hpp"
#include "tarn/configuration.hpp"
#include "tarn/event.hpp"
#include "trelk/archive/forms.hpp"

#include <vector>

#define TARN_RECORDS(X) VELTO_CNN_FAMILY_RECORDS(tarn, TarnConfiguration, X)
#define TARN_VECTORS(X) VELTO_CNN_FAMILY_VECTORS(tarn, X)

TARN_RECORDS(TRELK_FORMS_EXTERN)
TARN_VECTORS(TRELK_VALUE_FORMS_EXTERN)
