// Random oskel1 records come back the same through their binary form and JSON state.
#include "oskel1/serialization.hpp"
#include "support/form_properties.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Oskel1Properties, RecordsComeBackThroughTheirForms) {
    // A chip alone holds every core's neurons and synapses: one chip at most keeps a case short.
    testutil::FormProperty property({{"oskel1::Oskel1Configuration::chips", testutil::lengthIn(0, 1)}});
    OSKEL1_RECORDS(VELTO_FORM_PROPERTY_ADD)
    OSKEL1_EVENT_VECTORS(VELTO_FORM_PROPERTY_ADD)
    property.run(testutil::propertySeconds(2));
}

}  // namespace
