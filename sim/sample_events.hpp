// Event vectors of a chosen length, as a camera and a chip read them out: the event-list
// benchmark and the velto_sim hooks fill their sinks with the same events.
#pragma once

#include "camera/dvs_event.hpp"
#include "tarn2/events.hpp"

#include <cstdint>
#include <vector>

namespace sim {

// A camera sweeping its 346 x 260 pixels, one event each, alternating polarity.
inline std::vector<camera::event::DvsEvent> sampleDvsEvents(std::uint64_t n) {
    std::vector<camera::event::DvsEvent> events(n);
    for (std::uint64_t i = 0; i < n; ++i)
        events[i] = {static_cast<std::uint16_t>(i % 346), static_cast<std::uint16_t>(i % 260), (i & 1) != 0,
                     static_cast<std::int64_t>(i)};
    return events;
}

// Spikes mostly, with a few of the other alternatives, as a chip reads out.
inline std::vector<tarn2::event::OutputEvent> sampleTarn2Events(std::uint64_t n) {
    std::vector<tarn2::event::OutputEvent> events;
    events.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto small = static_cast<std::uint8_t>(i % 64);
        switch (i % 8) {
            case 5: events.emplace_back(tarn2::event::DvsEvent{true, small, small, static_cast<std::uint32_t>(i)}); break;
            case 6: events.emplace_back(tarn2::event::NeuronValue{small, false, static_cast<std::int16_t>(i % 1000)}); break;
            case 7: events.emplace_back(tarn2::event::ReadoutValue{static_cast<std::uint32_t>(i)}); break;
            default:
                events.emplace_back(tarn2::event::Spike{static_cast<std::uint8_t>(i % 9), static_cast<std::uint16_t>(i % 512),
                                                        small, small, static_cast<std::uint32_t>(i)});
        }
    }
    return events;
}

}  // namespace sim
