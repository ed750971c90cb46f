// Board packets: the header word, the packet buffer and the process-wide buffer pool,
// plus the per-board transmit/receive queues with their routing table.
#pragma once

#include "plexo/packet_queue.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <shared_mutex>
#include <vector>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "board packets are copied word by word and need a little-endian host"
#endif

namespace plexo {

// Packet format, as the value of header bits 14-15 in place.
enum PktFmt : std::uint32_t { Ev32 = 0x0000, Raw = 0x4000, Route = 0x8000, Config = 0xC000 };

// Extended format (header bits 24-31) of Raw packets. Values without a name here belong to
// the chip-family modules.
enum HdrExtFmt : std::uint8_t { ExtAction = 0, ExtDacChannelSet = 3, ExtAdcSample = 7, ExtI2cTransfer = 14 };

constexpr std::size_t maxPayloadBytes = 256;

// One packet: header word followed by up to 256 payload bytes. `header` and `payload` are
// contiguous so that a packet's words move to or from the wire in one copy.
struct PacketBuffer {
    std::uint64_t byteCount = 0;
    std::uint32_t header = 0;
    std::uint8_t payload[maxPayloadBytes] = {};

    void setHeader(std::uint8_t moduleId, HdrExtFmt ext, PktFmt fmt);
    // Throws std::length_error when n more payload bytes would not fit.
    void pushBackSizeCheck(std::uint64_t n) const;
    // Appends the low n (1..8) bytes of value, least significant first.
    void push_back(std::uint64_t value, std::uint64_t n);
    // Writes the length fields and zero-pads the last payload word.
    void prepToSend();

    std::uint8_t moduleId() const { return static_cast<std::uint8_t>((header >> 8) & 0x3F); }
    std::uint32_t format() const { return header & 0xC000; }
    std::uint8_t extendedFormat() const { return static_cast<std::uint8_t>(header >> 24); }
    // Header plus payload words as sent on the wire.
    std::uint32_t wordCount() const { return static_cast<std::uint32_t>((byteCount + 7) / 4); }
    // The header's first byte; header and payload words follow contiguously.
    std::uint8_t* wordBytes() { return reinterpret_cast<std::uint8_t*>(this) + offsetof(PacketBuffer, header); }
    const std::uint8_t* wordBytes() const {
        return reinterpret_cast<const std::uint8_t*>(this) + offsetof(PacketBuffer, header);
    }
};
static_assert(offsetof(PacketBuffer, payload) == offsetof(PacketBuffer, header) + 4,
              "header and payload must be contiguous");

std::ostream& operator<<(std::ostream& os, const PacketBuffer& packet);

// The per-board part: a transmit queue, a receive queue and a table that moves received
// packets into per-module queues. The static part is the process-wide buffer pool.
class Plexo {
public:
    static constexpr int maxModules = 49;
    static constexpr std::uint32_t maxPooledBuffers = 0xF0F0;

    Plexo() = default;
    Plexo(const Plexo&) = delete;
    Plexo& operator=(const Plexo&) = delete;

    // Finishes the packet (prepToSend) and appends it to the transmit queue.
    void sendPacket(std::unique_ptr<PacketBuffer> buffer);
    void setDispatchEntry(int moduleId, PacketQueue& queue);
    void removeDispatchEntry(int moduleId);
    // Moves every received packet into its module's queue; returns how many were moved.
    std::uint32_t dispatchPackets();

    PacketQueue txQueue;
    PacketQueue rxQueue;

    static std::unique_ptr<PacketBuffer> getEmptyPacketBuffer();
    static std::unique_ptr<PacketBuffer> getRawPacketBuffer(std::uint8_t moduleId, HdrExtFmt ext, PktFmt fmt);
    static std::unique_ptr<PacketBuffer> getActionPacketBuffer(std::uint8_t moduleId, std::uint16_t action);
    static void putPacketBuffer(std::unique_ptr<PacketBuffer> buffer);
    static void getBufferPoolStats(std::uint32_t& inCirculation, std::uint32_t& inPool);

private:
    struct DispatchEntry {
        PacketQueue* queue = nullptr;
        bool valid = false;
    };
    std::array<DispatchEntry, maxModules> dispatchEntries{};

    // The process-wide pool: a stack of buffers, its lock and the count of buffers it made.
    // Never destroyed, so buffers may be returned from static destructors at exit.
    struct BufferPool {
        std::vector<std::unique_ptr<PacketBuffer>> bufferPool;
        std::shared_mutex bufferPoolMutex;
        std::uint32_t packetsInCirculation = 0;
    };
    static BufferPool& pool();
};

}  // namespace plexo
