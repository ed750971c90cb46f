// Random oskel2 records come back the same through their binary form and JSON state.
#include "oskel2/serialization.hpp"
#include "support/form_properties.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Oskel2Properties, RecordsComeBackThroughTheirForms) {
    // A chip holds every core's neurons and synapses: a configuration holds one chip at most,
    // and none in short runs (whole chips are large records, left to the longer runs).
    const auto seconds = testutil::propertySeconds(2);
    const std::size_t chips = seconds >= testutil::FormProperty::largeSeconds ? 1 : 0;
    testutil::FormProperty property({{"oskel2::Oskel2Configuration::chips", testutil::lengthIn(0, chips)}});
    OSKEL2_RECORDS(VELTO_FORM_PROPERTY_ADD)
    property.run(seconds);
}

}  // namespace
