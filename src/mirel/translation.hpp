// Register generators and the translation of a mirel configuration into register and
// memory write events: mirel::event::mirelConfigurationToEvent, and the generators and the
// translation of each block as free functions of mirel::event; the CNN chip families'
// translation (cnn/translation.hpp), instanced in translation.cpp. The generators build
// the register types both families share (cnn/registers.hpp, tarn::registers).
#pragma once

#include "cnn/translation.hpp"
#include "mirel/configuration.hpp"
#include "mirel/event.hpp"

#include <vector>

extern template struct cnn::Translation<mirel::configuration::MirelConfiguration, mirel::event::InputEvent>;

namespace mirel::event {

using Translation = cnn::Translation<configuration::MirelConfiguration, InputEvent>;

// Translation into write events, appended to `events` (never cleared). An array whose
// storage is shorter than its dimensions (or a kill array smaller than its value
// array) throws std::out_of_range; events appended before stay in the list.
inline void mirelConfigurationToEvent(const configuration::MirelConfiguration& config, std::vector<InputEvent>& events) {
    Translation::toEvents(config, events);
}
inline std::vector<InputEvent> mirelConfigurationToEvent(const configuration::MirelConfiguration& config) {
    return Translation::toEvents(config);
}

// The helpers, the register generators and the translation of one block or array at a time.
CNN_TRANSLATION_FREE_FUNCTIONS

}  // namespace mirel::event
