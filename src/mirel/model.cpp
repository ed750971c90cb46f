/*
 * Adapts the shared CNN model to mirel by forwarding validation and translation, and runs the
 * chip's timed start-up, which ends by killing the sensor pixels.
 */
#include "mirel/model.hpp"

#include "cnn/model_impl.hpp"
#include "mirel/translation.hpp"
#include "mirel/validation.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

bool mirel::CnnTraits::validate(const Configuration& c, std::ostream& report) {
    return configuration::validate(c, report);
}

void mirel::CnnTraits::toEvents(const Configuration& c, std::vector<InputEvent>& events) {
    event::mirelConfigurationToEvent(c, events);
}

template class cnn::Model<mirel::CnnTraits>;

namespace mirel {

void MirelModel::init() {
    using namespace std::chrono_literals;
    // The model sees its device API only through the general interface; the pointer cast gives
    // null for another implementation, which is refused before anything is written.
    auto* module = dynamic_cast<PlexoModule*>(&getDeviceAPI());
    if (!module) throw std::logic_error("mirel::MirelModel::init needs the mirel chip module as its device API.");
    module->init();
    module->writeConfig(2, 15);
    std::this_thread::sleep_for(100ms);
    module->deassertReset();
    std::this_thread::sleep_for(100ms);
    module->resetRegisters();
    std::this_thread::sleep_for(100ms);
    killAllPixels();
}

void MirelModel::killAllPixels() {
    std::vector<event::InputEvent> events;
    events.reserve(128 * 128);
    // The bound 128 fits in std::uint8_t, so both loops end. They build 16384 events; y = 1, x = 2
    // lands at index 130.
    for (std::uint8_t y = 0; y < 128; ++y)
        for (std::uint8_t x = 0; x < 128; ++x) {
            event::KillSensorPixel pixel;
            pixel.y = y, pixel.x = x;
            events.emplace_back(pixel);
        }
    getDeviceAPI().write(events);
}

}  // namespace mirel
