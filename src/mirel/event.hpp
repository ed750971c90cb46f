// Event records of the mirel chip: the tarn records, variants and word codec under
// mirel::event, plus the board's measurement records (mirel::event::Measurement).
#pragma once

#include "device/channel_measurement.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace mirel {
#include "tarn/family/event.inc"

namespace event {

struct VoltageMeasurement : ::device::ChannelMeasurement {};

struct CurrentMeasurement : ::device::ChannelMeasurement {};

struct PowerMeasurement : ::device::ChannelMeasurement {};

using Measurement = std::variant<VoltageMeasurement, CurrentMeasurement, PowerMeasurement>;

}  // namespace event
}  // namespace mirel

#define VELTO_TARN_FAMILY mirel
#include "tarn/family/event_reflect.inc"
#undef VELTO_TARN_FAMILY

TRELK_REFLECT(mirel::event::VoltageMeasurement) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(channel, value);
};
TRELK_REFLECT(mirel::event::CurrentMeasurement) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(channel, value);
};
TRELK_REFLECT(mirel::event::PowerMeasurement) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(channel, value);
};
TRELK_REFLECT(mirel::event::Measurement) {
    static std::string name() { return "mirel::event::Measurement"; }
};
