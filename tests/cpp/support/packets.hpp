// Board packets a module queued for the host, taken off its queue as plain values.
#pragma once

#include "plexo/plexo.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testutil {

struct SentPacket {
    std::uint32_t header;
    std::vector<std::uint8_t> payload;  // the byte count's bytes, without padding
    std::size_t padded;                 // payload bytes on the wire
    std::uint32_t format() const { return header & 0xC000; }
    std::uint32_t ext() const { return header >> 24; }
    std::uint32_t length() const { return header & 0xFF; }
    std::uint32_t length2() const { return (header >> 16) & 0xFF; }
};

// Empties the queue, returning its buffers to the pool.
inline std::vector<SentPacket> take(plexo::PacketQueue& queue) {
    std::vector<SentPacket> packets;
    while (auto p = queue.dequeue()) {
        const auto& packet = **p;
        packets.push_back({packet.header, std::vector<std::uint8_t>(packet.payload, packet.payload + packet.byteCount),
                           std::size_t(packet.wordCount() - 1) * 4});
        plexo::Plexo::putPacketBuffer(std::move(*p));
    }
    return packets;
}

}  // namespace testutil
