/*
 * Reads and writes the byte form of packet containers. decodeContainer walks the buffer with one
 * offset, checks each header before it trusts the sizes in it, and copies the events into
 * immutable EventPackets. ContainerWriter builds the same layout in one growing buffer: a packet's
 * header is written first with zero counts and patched when the packet closes, and the container's
 * packet count is filled in by finish. Both sides share the little-endian helpers and the header
 * offsets.
 */
#include "camera/access/packets.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace camera::access {

namespace {

// Building the value byte by byte makes it independent of host byte order and alignment. The
// unsigned type keeps sign bits out of the shifts: bytes FF FF become 0xFFFF and then -1 as int16.
template <class T>
T readLe(const std::uint8_t* p) {
    std::make_unsigned_t<T> value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= std::make_unsigned_t<T>(p[i]) << (8 * i);
    return static_cast<T>(value);
}

template <class T>
void writeLe(std::uint8_t* p, T value) {
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

[[noreturn]] void malformed(const std::string& what) {
    throw std::runtime_error("Malformed camera packet container: " + what);
}

// The offsets are the wire format and have to match writeHeader; copying the struct would tie the
// format to the compiler's layout.
PacketHeader readHeader(const std::uint8_t* p) {
    PacketHeader h;
    h.eventType = readLe<std::int16_t>(p);
    h.eventSource = readLe<std::int16_t>(p + 2);
    h.eventSize = readLe<std::int32_t>(p + 4);
    h.eventTSOffset = readLe<std::int32_t>(p + 8);
    h.eventTSOverflow = readLe<std::int32_t>(p + 12);
    h.eventCapacity = readLe<std::int32_t>(p + 16);
    h.eventNumber = readLe<std::int32_t>(p + 20);
    h.eventValid = readLe<std::int32_t>(p + 24);
    return h;
}

void writeHeader(std::uint8_t* p, const PacketHeader& h) {
    writeLe(p, h.eventType);
    writeLe(p + 2, h.eventSource);
    writeLe(p + 4, h.eventSize);
    writeLe(p + 8, h.eventTSOffset);
    writeLe(p + 12, h.eventTSOverflow);
    writeLe(p + 16, h.eventCapacity);
    writeLe(p + 20, h.eventNumber);
    writeLe(p + 24, h.eventValid);
}

}  // namespace

EventPacket::EventPacket(const PacketHeader& header, std::vector<std::uint8_t> events)
    : header_(header), events_(std::move(events)) {}

// Neither this nor timestamp checks i, so it must be below size(). For decoded packets the header
// checks ensure that both reads stay inside the event.
std::uint32_t EventPacket::dataWord(std::size_t i) const { return readLe<std::uint32_t>(event(i)); }

std::int32_t EventPacket::timestamp(std::size_t i) const {
    return readLe<std::int32_t>(event(i) + header_.eventTSOffset);
}

PolarityEvent EventPacket::polarity(std::size_t i) const { return PolarityEvent{dataWord(i), timestamp(i)}; }

std::unique_ptr<EventPacketContainer> decodeContainer(const std::uint8_t* bytes, std::size_t size) {
    if (size < 4) malformed("no packet count");
    const std::uint32_t count = readLe<std::uint32_t>(bytes);
    std::size_t at = 4;
    // Each packet needs at least a header, so this bounds the reserve below. Of 60 bytes, 56
    // remain, which is room for 2 headers, and a count of 3 is refused. Dividing avoids a product
    // that could overflow.
    if (count > (size - at) / PacketHeader::size) malformed("packet count " + std::to_string(count) + " beyond the data");
    auto container = std::make_unique<EventPacketContainer>();
    container->packets.reserve(count);
    for (std::uint32_t n = 0; n < count; ++n) {
        // Needed again for each packet, because the events of earlier packets use up bytes that
        // the count check had left for headers.
        if (size - at < PacketHeader::size) malformed("packet " + std::to_string(n) + " cut in its header");
        const PacketHeader h = readHeader(bytes + at);
        at += PacketHeader::size;
        // Tested before the other checks, since an empty slot has event size 0 and would fail
        // them.
        if (h.eventType == -1 && h.eventNumber == 0) {
            container->packets.emplace_back();
            continue;
        }
        if (h.eventType < 0) malformed("negative event type " + std::to_string(h.eventType));
        if (h.eventSize < 4) malformed("event size " + std::to_string(h.eventSize));
        // The sum is taken in 64 bits because an offset near the int32 maximum would overflow.
        // With 8-byte events offset 4 passes and 5 is refused.
        if (h.eventTSOffset < 0 || std::int64_t(h.eventTSOffset) + 4 > h.eventSize)
            malformed("timestamp offset " + std::to_string(h.eventTSOffset) + " outside an event");
        if (h.eventNumber < 0 || h.eventValid < 0 || h.eventValid > h.eventNumber || h.eventCapacity < h.eventNumber)
            malformed("event counts " + std::to_string(h.eventNumber) + "/" + std::to_string(h.eventValid) + "/" +
                      std::to_string(h.eventCapacity));
        // A polarity event holds a 4-byte data word and a 4-byte timestamp.
        if (h.eventType == std::int16_t(PacketType::polarity) && h.eventSize < 8)
            malformed("polarity event size " + std::to_string(h.eventSize));
        // Both factors are known to be non-negative int32 values here, so the 64-bit product
        // cannot overflow, and it is compared with the remaining bytes before anything is
        // allocated.
        const std::uint64_t eventBytes = std::uint64_t(h.eventNumber) * std::uint64_t(h.eventSize);
        if (eventBytes > size - at) malformed("packet " + std::to_string(n) + " holds fewer events than it counts");
        std::vector<std::uint8_t> events(bytes + at, bytes + at + eventBytes);
        at += std::size_t(eventBytes);
        container->packets.push_back(std::make_shared<const EventPacket>(h, std::move(events)));
    }
    if (at != size) malformed(std::to_string(size - at) + " bytes after the last packet");
    return container;
}

void ContainerWriter::beginPacket(PacketType type, std::int32_t eventSize, std::int32_t tsOffset,
                                  std::int32_t tsOverflow, std::int16_t source) {
    // Starting a packet ends the one before it, whose counts have to be patched while headerAt_
    // still points to it.
    closePacket();
    PacketHeader h;
    h.eventType = static_cast<std::int16_t>(type);
    h.eventSource = source;
    h.eventSize = eventSize;
    h.eventTSOffset = tsOffset;
    h.eventTSOverflow = tsOverflow;
    // Kept as an index, not a pointer, because the buffer may move as events are appended.
    headerAt_ = bytes_.size();
    bytes_.resize(bytes_.size() + PacketHeader::size);
    writeHeader(bytes_.data() + headerAt_, h);
    open_ = true;
    events_ = 0;
    eventSize_ = eventSize;
    ++count_;
}

// The open packet must have been begun with event size 8 and timestamp offset 4, as addEvent reads
// eventSize_ bytes from this array.
void ContainerWriter::addPolarity(std::uint32_t data, std::int32_t timestamp) {
    std::uint8_t event[8];
    writeLe(event, data);
    writeLe(event + 4, timestamp);
    addEvent(event);
}

void ContainerWriter::addEvent(const std::uint8_t* bytes) {
    if (!open_) throw std::logic_error("ContainerWriter: event outside a packet");
    bytes_.insert(bytes_.end(), bytes, bytes + eventSize_);
    ++events_;
}

void ContainerWriter::emptySlot() {
    closePacket();
    PacketHeader h;
    // With the zero counts of a default header this is the pattern that decodeContainer turns into
    // a null slot.
    h.eventType = -1;
    const std::size_t at = bytes_.size();
    bytes_.resize(at + PacketHeader::size);
    writeHeader(bytes_.data() + at, h);
    ++count_;
}

void ContainerWriter::closePacket() {
    if (!open_) return;
    PacketHeader h = readHeader(bytes_.data() + headerAt_);
    // All three counts get the same number: capacity has no spare room, and every event counts as
    // valid whatever its own valid bit says.
    h.eventNumber = h.eventCapacity = h.eventValid = events_;
    writeHeader(bytes_.data() + headerAt_, h);
    open_ = false;
}

std::vector<std::uint8_t> ContainerWriter::finish() {
    closePacket();
    // The buffer starts with four bytes reserved for this count, which is known only now.
    writeLe(bytes_.data(), count_);
    std::vector<std::uint8_t> out = std::move(bytes_);
    // A moved-from vector has no guaranteed content, so the four reserved bytes are put back and
    // the writer can start another container.
    bytes_.assign(4, 0);
    count_ = 0;
    return out;
}

}  // namespace camera::access
