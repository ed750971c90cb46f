// Properties over random valid mirel configurations: every record comes back through its
// forms, and the memory writes a configuration sends decode, word by word, to the values
// its lists show.
#include "mirel/serialization.hpp"
#include "mirel/translation.hpp"
#include "mirel/validation.hpp"
#include "support/cnn_properties.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MirelProperties, ValidConfigurationsSendWhatTheyHold) {
    testutil::sendsWhatItHolds<mirel::configuration::MirelConfiguration>(
        "mirel", [](const auto& c) { return mirel::validateConfiguration(c); },
        [](const auto& c) { return mirel::event::mirelConfigurationToEvent(c); },
        [](const auto& e) { return mirel::event::encodeInputInterfaceEvent(e); },
        [](std::uint64_t w, bool spike) { return mirel::event::decodeInputEvent(w, spike); },
        [](const auto& layer, std::uint8_t l) {
            return mirel::configuration::computeWeightMemory(layer) <= mirel::getMaximumWeightMemory(l) &&
                   mirel::configuration::computeNeuronMemory(layer) <= mirel::getMaximumNeuronMemory(l);
        });
}

}  // namespace

VELTO_RECORD_FORMS_TEST(Mirel, testutil::AnyValues, MIREL_RECORDS, MIREL_VECTORS);
