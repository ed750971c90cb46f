// Random pelmo records come back the same through their binary form and JSON state.
#include "pelmo/serialization.hpp"
#include "support/record_forms.hpp"

VELTO_RECORD_FORMS_TEST(Pelmo, testutil::AnyValues, PELMO_CONFIGURATION_RECORDS, PELMO_EVENT_RECORDS,
                        PELMO_EVENT_VECTORS);
