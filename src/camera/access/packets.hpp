// Typed event packets as cameras deliver them: a container of packets, each a 28-byte
// header and its events. Decoding refuses anything malformed with std::runtime_error
// before it allocates for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace camera::access {

enum class PacketType : std::int16_t { special = 0, polarity = 1, frame = 2, imu6 = 3, imu9 = 4, spike = 12 };

// Little-endian on the wire, in this order: 28 bytes.
struct PacketHeader {
    std::int16_t eventType = 0;
    std::int16_t eventSource = 0;
    std::int32_t eventSize = 0;         // bytes per event
    std::int32_t eventTSOffset = 0;     // byte offset of the 32-bit timestamp in an event
    std::int32_t eventTSOverflow = 0;   // wraps of the 31-bit timestamp before this packet
    std::int32_t eventCapacity = 0;
    std::int32_t eventNumber = 0;
    std::int32_t eventValid = 0;

    static constexpr std::size_t size = 28;
};

// One polarity event: the data word (bit 0 valid, bit 1 polarity, bits 2-16 y, bits
// 17-31 x) and the event's 32-bit timestamp.
struct PolarityEvent {
    std::uint32_t data = 0;
    std::int32_t timestamp = 0;

    std::uint16_t x() const { return static_cast<std::uint16_t>(data >> 17); }
    std::uint16_t y() const { return static_cast<std::uint16_t>((data >> 2) & 0x7FFF); }
    bool polarity() const { return (data >> 1) & 1u; }
    bool valid() const { return data & 1u; }

    static std::uint32_t word(std::uint16_t x, std::uint16_t y, bool polarity, bool valid = true) {
        return (std::uint32_t(x & 0x7FFF) << 17) | (std::uint32_t(y & 0x7FFF) << 2) | (std::uint32_t(polarity) << 1) |
               std::uint32_t(valid);
    }
};

// A 64-bit timestamp from a 31-bit event timestamp and its packet's overflow counter.
inline std::int64_t fullTimestamp(std::int32_t overflow, std::int32_t timestamp) {
    return std::int64_t(std::uint32_t(overflow)) << 31 | std::int64_t(std::uint32_t(timestamp) & 0x7FFFFFFFu);
}

class EventPacket {
public:
    EventPacket(const PacketHeader& header, std::vector<std::uint8_t> events);

    const PacketHeader& header() const { return header_; }
    PacketType type() const { return static_cast<PacketType>(header_.eventType); }
    std::size_t size() const { return std::size_t(header_.eventNumber); }
    // The raw bytes of event i (eventSize bytes).
    const std::uint8_t* event(std::size_t i) const { return events_.data() + i * std::size_t(header_.eventSize); }
    // Event i of a polarity packet.
    PolarityEvent polarity(std::size_t i) const;
    // The 32-bit data word at the start of event i and its timestamp (any event type).
    std::uint32_t dataWord(std::size_t i) const;
    std::int32_t timestamp(std::size_t i) const;

private:
    PacketHeader header_;
    std::vector<std::uint8_t> events_;
};

// Slots may be empty (a packet type the source had nothing of).
class EventPacketContainer {
public:
    std::vector<std::shared_ptr<const EventPacket>> packets;

    std::size_t size() const { return packets.size(); }
    const std::shared_ptr<const EventPacket>& getEventPacket(std::size_t i) const { return packets.at(i); }
};

// Container bytes: u32 packet count, then per packet its header and eventNumber *
// eventSize event bytes. A slot whose header has eventType -1 and no events is empty.
std::unique_ptr<EventPacketContainer> decodeContainer(const std::uint8_t* bytes, std::size_t size);

// The encoding decodeContainer reads, of polarity events (one packet) or of whole packets.
class ContainerWriter {
public:
    // Starts a packet; its events follow with add... calls.
    void beginPacket(PacketType type, std::int32_t eventSize, std::int32_t tsOffset, std::int32_t tsOverflow,
                     std::int16_t source = 0);
    void addPolarity(std::uint32_t data, std::int32_t timestamp);
    void addEvent(const std::uint8_t* bytes);
    void emptySlot();
    std::vector<std::uint8_t> finish();

private:
    void closePacket();
    std::vector<std::uint8_t> bytes_{0, 0, 0, 0};
    std::uint32_t count_ = 0;
    std::size_t headerAt_ = 0;
    bool open_ = false;
    std::int32_t events_ = 0;
    std::int32_t eventSize_ = 0;
};

}  // namespace camera::access
