// What an oskel1 board reports: a neuron's spike and the wrap of its timestamp counter,
// delivered in batches of the variant Oskel1Event.
#pragma once

#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace oskel1 {

struct Spike {
    std::uint8_t chipId = 0;
    std::uint8_t coreId = 0;
    std::uint16_t neuronId = 0;
    std::uint32_t timestamp = 0;  // microseconds
};

struct TimestampWrapEvent {
    std::uint32_t timestamp = 0;
};

using Oskel1Event = std::variant<Spike, TimestampWrapEvent>;

}  // namespace oskel1

TRELK_REFLECT(oskel1::Spike) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(timestamp, neuronId, coreId, chipId);
};

TRELK_REFLECT(oskel1::TimestampWrapEvent) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(timestamp);
};

TRELK_REFLECT(oskel1::Oskel1Event){static std::string name(){return "oskel1::Oskel1Event";
}
}
;
