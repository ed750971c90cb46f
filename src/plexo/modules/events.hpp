// Events of the cluster and ATIS sensor modules, decoded from their event words.
#pragma once

#include "trelk/reflect/reflection.hpp"

#include <cstdint>

namespace plexo::modules::events {

struct ClusterEvent {
    std::uint8_t clusterId = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint32_t timestamp = 0;

    bool operator==(const ClusterEvent& other) const {
        return clusterId == other.clusterId && x == other.x && y == other.y && timestamp == other.timestamp;
    }
    bool operator!=(const ClusterEvent& other) const { return !(*this == other); }
};
TRELK_REFLECT_HERE(ClusterEvent) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(clusterId, x, y, timestamp);
    static constexpr auto methods() {
        return trelk::entries(trelk::method("__eq__", &T::operator==));
    }
};

struct AtisEvent {
    std::uint8_t polarity = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
TRELK_REFLECT_HERE(AtisEvent) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(polarity, x, y);
};

// x bits 0-9, y bits 10-19, clusterId bits 27-31, timestamp bits 32-63.
inline ClusterEvent decodeClusterEvent(std::uint64_t word) {
    return ClusterEvent{static_cast<std::uint8_t>((word >> 27) & 0x1F), static_cast<std::uint16_t>(word & 0x3FF),
                        static_cast<std::uint16_t>((word >> 10) & 0x3FF), static_cast<std::uint32_t>(word >> 32)};
}

// polarity bit 0, x bits 1-10, y = bits 11-19 placed at bits 1-9.
inline AtisEvent decodeAtisEvent(std::uint32_t word) {
    return AtisEvent{static_cast<std::uint8_t>(word & 1), static_cast<std::uint16_t>((word >> 1) & 0x3FF),
                     static_cast<std::uint16_t>((word >> 10) & 0x3FE)};
}

}  // namespace plexo::modules::events
