// Random oskel2 records come back the same through their binary form and JSON state.
#include "oskel2/serialization.hpp"
#include "support/record_forms.hpp"

// A chip holds every core's neurons and synapses: a configuration holds one chip at most,
// and none in short runs (whole chips are large records, left to the longer runs). The
// parameter maps hold the names of their tables (or none): they keep those they were made
// with (their records are random on their own).
struct Oskel2Values {
    static testutil::Rules rules(double seconds) {
        const std::size_t chips = seconds >= testutil::largeSeconds ? 1 : 0;
        return {{"oskel2::Oskel2Configuration::chips", testutil::lengthIn(0, chips)},
                {"oskel2::Oskel2Core::parameters", testutil::keep()},
                {"oskel2::Oskel2Chip::globalParameters", testutil::keep()},
                {"oskel2::Oskel2Chip::sharedParameters01", testutil::keep()},
                {"oskel2::Oskel2Chip::sharedParameters23", testutil::keep()},
                {"oskel2::Oskel2Chip::sadcGroupParameters01", testutil::keep()},
                {"oskel2::Oskel2Chip::sadcGroupParameters23", testutil::keep()},
                {"oskel2::Oskel2Bioamps::commonParameters", testutil::keep()},
                {"oskel2::Oskel2Bioamps::channelParameters", testutil::keep()}};
    }
};

VELTO_RECORD_FORMS_TEST(Oskel2, Oskel2Values, OSKEL2_RECORDS);
