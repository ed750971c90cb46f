// What the board modules share: checked module ids, route packets and draining a receive
// queue.
#pragma once

#include "plexo/plexo.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>

namespace plexo::modules {

// Ids above 255 are kept as 255, so the first packet refuses them ("Bad target ID") as it
// refuses 64 to 255, instead of addressing another module.
inline std::uint8_t moduleIdOf(std::int64_t id) {
    return static_cast<std::uint8_t>(id < 0 || id > 255 ? 255 : id);
}

// One Route packet of 16-bit words.
void sendRoute(PacketQueue& txQueue, std::uint8_t moduleId, std::initializer_list<std::uint16_t> words);

// One Config packet of (address, value) words.
void sendConfig(PacketQueue& txQueue, std::uint8_t moduleId,
                std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> words);

// Hands every queued packet to f and frees it afterwards.
template <class F>
void drainQueue(PacketQueue& queue, F&& f) {
    while (auto packet = queue.dequeue()) {
        std::unique_ptr<PacketBuffer> owned = std::move(*packet);
        if (owned) f(static_cast<const PacketBuffer&>(*owned));
    }
}

// Payload word i of a received packet, 0 past its payload.
inline std::uint32_t payloadWord(const PacketBuffer& packet, std::size_t i) {
    std::uint32_t w = 0;
    for (std::size_t b = 0; b < 4; ++b) {
        const std::size_t at = i * 4 + b;
        if (at < packet.byteCount && at < maxPayloadBytes) w |= std::uint32_t(packet.payload[at]) << (8 * b);
    }
    return w;
}

}  // namespace plexo::modules
