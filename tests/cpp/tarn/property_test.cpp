// Properties over random valid tarn configurations: every record comes back through its
// forms, and the memory writes a configuration sends decode, word by word, to the values
// its lists show.
#include "support/cnn_properties.hpp"
#include "tarn/serialization.hpp"
#include "tarn/translation.hpp"
#include "tarn/validation.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TarnProperties, ValidConfigurationsSendWhatTheyHold) {
    testutil::sendsWhatItHolds<tarn::configuration::TarnConfiguration>(
        "tarn", [](const auto& c) { return tarn::validateConfiguration(c); },
        [](const auto& c) { return tarn::event::tarnConfigurationToEvent(c); },
        [](const auto& e) { return tarn::event::encodeInputInterfaceEvent(e); },
        [](std::uint64_t w, bool spike) { return tarn::event::decodeInputEvent(w, spike); },
        [](const auto& layer, std::uint8_t l) {
            return tarn::configuration::computeWeightMemory(layer) <= tarn::getMaximumWeightMemory(l) &&
                   tarn::configuration::computeNeuronMemory(layer) <= tarn::getMaximumNeuronMemory(l);
        });
}

}  // namespace

VELTO_RECORD_FORMS_TEST(Tarn, testutil::AnyValues, TARN_RECORDS, TARN_VECTORS);
