// Random oskel1 records come back the same through their binary form and JSON state.
#include "oskel1/serialization.hpp"
#include "support/record_forms.hpp"

// A chip holds every core's neurons and synapses: a configuration holds one chip at most,
// and none in short runs (whole chips are large records, left to the longer runs).
struct Oskel1Values {
    static testutil::Rules rules(double seconds) {
        const std::size_t chips = seconds >= testutil::largeSeconds ? 1 : 0;
        return {{"oskel1::Oskel1Configuration::chips", testutil::lengthIn(0, chips)}};
    }
};

VELTO_RECORD_FORMS_TEST(Oskel1, Oskel1Values, OSKEL1_RECORDS, OSKEL1_EVENT_VECTORS);
