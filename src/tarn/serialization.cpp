/*
 * Instances the tarn record forms once, with the family's names defined only around the included
 * body.
 */
#include "tarn/serialization.hpp"

#define VELTO_TARN_FAMILY tarn
#define VELTO_TARN_CONFIGURATION TarnConfiguration
#define VELTO_TARN_FORMS TRELK_FORMS_HERE
#define VELTO_TARN_VALUE_FORMS TRELK_VALUE_FORMS_HERE
#include "tarn/family/serialization.inc"
#undef VELTO_TARN_VALUE_FORMS
#undef VELTO_TARN_FORMS
#undef VELTO_TARN_CONFIGURATION
#undef VELTO_TARN_FAMILY
