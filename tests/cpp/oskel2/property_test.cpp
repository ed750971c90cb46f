// Random oskel2 records come back the same through their binary form and JSON state.
#include "oskel2/serialization.hpp"
#include "support/form_properties.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Oskel2Properties, RecordsComeBackThroughTheirForms) {
    // A chip alone holds every core's neurons and synapses: one chip at most keeps a case short.
    testutil::FormProperty property({{"oskel2::Oskel2Configuration::chips", testutil::lengthIn(0, 1)}});
    OSKEL2_RECORDS(VELTO_FORM_PROPERTY_ADD)
    property.run(testutil::propertySeconds(2));
}

}  // namespace
