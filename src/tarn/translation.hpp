// Register generators and the translation of a tarn configuration into register and
// memory write events: tarn::event::tarnConfigurationToEvent, and the generators and the
// translation of each block as free functions of tarn::event; the CNN chip families'
// translation (cnn/translation.hpp), instanced in translation.cpp.
#pragma once

#include "cnn/translation.hpp"
#include "tarn/configuration.hpp"
#include "tarn/event.hpp"
#include "tarn/registers.hpp"

#include <vector>

extern template struct cnn::Translation<tarn::configuration::TarnConfiguration, tarn::event::InputEvent>;

namespace tarn::event {

using Translation = cnn::Translation<configuration::TarnConfiguration, InputEvent>;

// Translation into write events, appended to `events` (never cleared). An array whose
// storage is shorter than its dimensions (or a kill array smaller than its value
// array) throws std::out_of_range; events appended before stay in the list.
inline void tarnConfigurationToEvent(const configuration::TarnConfiguration& config, std::vector<InputEvent>& events) {
    Translation::toEvents(config, events);
}
inline std::vector<InputEvent> tarnConfigurationToEvent(const configuration::TarnConfiguration& config) {
    return Translation::toEvents(config);
}

// The helpers, the register generators and the translation of one block or array at a time.
CNN_TRANSLATION_FREE_FUNCTIONS

}  // namespace tarn::event
