// Random pelmo records come back the same through their binary form and JSON state.
#include "pelmo/serialization.hpp"
#include "support/form_properties.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PelmoProperties, RecordsComeBackThroughTheirForms) {
    testutil::FormProperty property;
    PELMO_CONFIGURATION_RECORDS(VELTO_FORM_PROPERTY_ADD)
    PELMO_EVENT_RECORDS(VELTO_FORM_PROPERTY_ADD)
    PELMO_EVENT_VECTORS(VELTO_FORM_PROPERTY_ADD)
    property.run(testutil::propertySeconds(2));
}

}  // namespace
