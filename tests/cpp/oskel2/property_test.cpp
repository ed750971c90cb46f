// Random oskel2 records come back the same through their binary form and JSON state.
#include "oskel2/serialization.hpp"
#include "support/record_forms.hpp"

// A chip holds every core's neurons and synapses: a configuration holds one chip at most,
// and none in short runs (whole chips are large records, left to the longer runs).
struct Oskel2Values {
    static testutil::Rules rules(double seconds) {
        const std::size_t chips = seconds >= testutil::largeSeconds ? 1 : 0;
        return {{"oskel2::Oskel2Configuration::chips", testutil::lengthIn(0, chips)}};
    }
};

VELTO_RECORD_FORMS_TEST(Oskel2, Oskel2Values, OSKEL2_RECORDS);
