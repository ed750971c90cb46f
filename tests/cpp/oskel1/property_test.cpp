// Random oskel1 records come back the same through their binary form and JSON state.
#include "oskel1/serialization.hpp"
#include "support/form_properties.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Oskel1Properties, RecordsComeBackThroughTheirForms) {
    // A chip holds every core's neurons and synapses: a configuration holds one chip at most,
    // and none in short runs (whole chips are large records, left to the longer runs).
    const auto seconds = testutil::propertySeconds(2);
    const std::size_t chips = seconds >= testutil::FormProperty::largeSeconds ? 1 : 0;
    testutil::FormProperty property({{"oskel1::Oskel1Configuration::chips", testutil::lengthIn(0, chips)}});
    OSKEL1_RECORDS(VELTO_FORM_PROPERTY_ADD)
    OSKEL1_EVENT_VECTORS(VELTO_FORM_PROPERTY_ADD)
    property.run(seconds);
}

}  // namespace
