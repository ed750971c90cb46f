// What an oskel1 board reports: a neuron's spike and the wrap of its timestamp counter,
// delivered in batches of the variant Oskel1Event.
#pragma once

#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace oskel1 {

struct Spike {
    std::uint32_t timestamp = 0;  // microseconds
    std::uint16_t neuronId = 0;
    std::uint8_t coreId = 0;
    std::uint8_t chipId = 0;
};
TRELK_REFLECT_HERE(Spike) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(timestamp, neuronId, coreId, chipId);
};

struct TimestampWrapEvent {
    std::uint32_t timestamp = 0;
};
TRELK_REFLECT_HERE(TimestampWrapEvent) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(timestamp);
};

using Oskel1Event = std::variant<Spike, TimestampWrapEvent>;
TRELK_REFLECT_HERE(Oskel1Event) {
    static std::string name() { return "oskel1::Oskel1Event"; }
};

}  // namespace oskel1
