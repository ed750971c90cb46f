// The test board's chip-interface packets: how input events are grouped, packed and cut,
// and how the board's answers decode.
#include "tarn/testboard.hpp"

#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace ev = tarn::event;
using tarn::testboard::decodeChipPacket;
using tarn::testboard::packInputEvents;

// What the grouping tests compare of a packet: format, extension and byte count. The extension is
// 0 for formats other than 0x4000, so a spike packet of one event is {0x0000, 0, 8}.
struct Shape {
    std::uint32_t format;
    std::uint8_t extension;
    std::uint64_t bytes;
    bool operator==(const Shape& o) const { return format == o.format && extension == o.extension && bytes == o.bytes; }
};
std::ostream& operator<<(std::ostream& out, const Shape& s) {
    return out << "{" << s.format << ", " << int(s.extension) << ", " << s.bytes << "}";
}

// Packs the events and reduces each packet to its Shape. On the way it checks every packet for
// module 2 and the size field, so each grouping case covers the header too.
std::vector<Shape> shapes(const std::vector<ev::InputEvent>& events) {
    std::vector<Shape> out;
    for (const auto& p : packInputEvents(events)) {
        EXPECT_EQ(p->moduleId(), 2);
        // The low eight bits hold the byte count less one: 252 bytes give 251, and the largest
        // packet, 256 bytes, gives 255.
        EXPECT_EQ(p->header & 0xFF, p->byteCount - 1);
        out.push_back({p->format(), p->format() == 0x4000 ? p->extendedFormat() : std::uint8_t(0), p->byteCount});
    }
    return out;
}

template <class E>
std::vector<ev::InputEvent> repeat(std::size_t n, E e = {}) {
    return std::vector<ev::InputEvent>(n, e);
}

// A packet takes as many whole events as fit in 256 bytes, and the rest start another. For
// example, 70 register writes of 4 bytes become 64 in 256 bytes and 6 in 24, while 129 reads of 2
// bytes become 128 in 256 and 1 in 2.
TEST(TestboardPackets, GroupsAreOrderedAndCut) {
    struct Case {
        const char* name;
        std::vector<ev::InputEvent> events;
        std::vector<Shape> packets;
    };
    std::vector<ev::InputEvent> mixed{ev::Spike{}, ev::WriteRegisterValue{}};
    std::vector<ev::InputEvent> reads = repeat<ev::ReadRegisterValue>(129);
    // Puts a write in front of each of the first 70 reads: inserting at 0, 2, 4 and so on gives
    // write, read, write, read. Grouping must then pull the two kinds apart.
    for (int i = 0; i < 70; ++i) reads.insert(reads.begin() + 2 * i, ev::WriteRegisterValue{});
    const std::vector<Case> cases = {
        {"43 router events", repeat<ev::RouterEvent>(43), {{0x4000, 1, 252}, {0x4000, 1, 6}}},
        {"register write before spike", mixed, {{0x4000, 3, 4}, {0x0000, 0, 8}}},
        {"129 register reads among writes", reads, {{0x4000, 3, 256}, {0x4000, 3, 24}, {0x4000, 4, 256}, {0x4000, 4, 2}}},
        {"129 probe reads", repeat<ev::ReadProbe>(129), {{0x4000, 10, 256}, {0x4000, 10, 2}}},
        {"33 spikes", repeat<ev::Spike>(33), {{0x0000, 0, 256}, {0x0000, 0, 8}}},
        {"every group once, last first",
         {ev::ReadProbe{}, ev::Spike{}, ev::ReadMemoryValue{}, ev::WriteMemoryValue{}, ev::ReadRegisterValue{},
          ev::WriteRegisterValue{}, ev::KillSensorPixel{}},
         {{0x4000, 1, 6}, {0x4000, 3, 4}, {0x4000, 4, 2}, {0x4000, 5, 4}, {0x4000, 6, 4}, {0x0000, 0, 8}, {0x4000, 10, 2}}},
        {"nothing", {}, {}},
    };
    // Packets are compared in order, so a wrong group order fails as well as a wrong cut.
    for (const auto& c : cases) EXPECT_EQ(shapes(c.events), c.packets) << c.name;
}

// Checks the bit layout of single events and the zero bytes that fill the last 32-bit word. A
// memory read of 7 and 0x1234 is 0xE000 | 0x1234 = 0xF234, sent low byte first as 34 F2 and padded
// with 00 00.
TEST(TestboardPackets, EventsPackIntoPaddedWords) {
    struct Case {
        ev::InputEvent event;
        const char* payload;  // as sent, padded to whole words
    };
    const Case cases[] = {
        {ev::WriteRegisterValue{3, 0x2A, 0xBEEF}, "EF BE EA 00"},       // 3 << 22 | 42 << 16 | data
        {ev::ReadRegisterValue{5, 0x3F}, "7F 01 00 00"},                // 5 << 6 | 63
        {ev::WriteMemoryValue{2, 0x1FFF, 0x1FF}, "FF FF BF 00"},        // 2 << 22 | 8191 << 9 | 511
        {ev::ReadMemoryValue{7, 0x1234}, "34 F2 00 00"},                // 7 << 13 | 0x1234
        {ev::Spike{1, 1023, 127, 127, 0xA0B0C0D0}, "FF FF FF 01 D0 C0 B0 A0"},
        {ev::ReadProbe{9}, "09 00 00 00"},
    };
    for (const auto& c : cases) {
        const auto packets = packInputEvents({c.event});
        ASSERT_EQ(packets.size(), 1u);
        const auto& p = *packets[0];
        // Rounds the byte count up to whole words: a 2-byte read gives (2 + 3) / 4 * 4 = 4 bytes,
        // and an 8-byte spike stays at 8.
        EXPECT_EQ(testutil::hex(std::vector<std::uint8_t>(p.payload, p.payload + (p.byteCount + 3) / 4 * 4)), c.payload)
            << c.event.index();
    }
    // Interface words are the codec's, six bytes each.
    const ev::InputEvent router = ev::RouterEvent{1, 2, 3, 4};
    const auto packets = packInputEvents({router});
    // Starts at zero because only six bytes are copied in. The upper two must be clear to match
    // the masked word.
    std::uint64_t word = 0;
    std::memcpy(&word, packets[0]->payload, 6);
    EXPECT_EQ(word, ev::encodeInputInterfaceEvent(router) & 0xFFFFFFFFFFFFull);
}

TEST(TestboardPackets, FieldsThatOverlapTheirNeighboursAreRefused) {
    // Each value is the first one too large for its field, for example 64 for a 6-bit register
    // address or 512 for 9-bit memory data. The largest values that fit, such as 63 and 511, are
    // packed in the test above.
    const std::vector<ev::InputEvent> bad = {
        ev::WriteRegisterValue{0, 64, 0}, ev::ReadRegisterValue{0, 64},  ev::WriteMemoryValue{0, 0x2000, 0},
        ev::WriteMemoryValue{0, 0, 512},  ev::ReadMemoryValue{0, 0x2000}, ev::Spike{0, 1024, 0, 0, 0},
        ev::Spike{0, 0, 128, 0, 0},       ev::Spike{0, 0, 0, 128, 0},
    };
    for (const auto& e : bad) {
        // Nothing is packed from a batch holding one bad event.
        EXPECT_THROW(packInputEvents({ev::RouterEvent{}, e}), std::out_of_range) << e.index();
    }
}

// Builds a packet as if it had come from the board. The bytes must not be empty, because the size
// field stores the count less one and would wrap around at zero.
plexo::PacketBuffer received(std::uint32_t format, std::uint8_t extension, const std::vector<std::uint8_t>& bytes) {
    plexo::PacketBuffer p;
    // Filling the payload with 0xEE makes a decoder that reads past the byte count return visibly
    // wrong values.
    std::memset(p.payload, 0xEE, sizeof p.payload);  // what an earlier packet left in the buffer
    p.setHeader(2, plexo::HdrExtFmt(extension), plexo::PktFmt(format));
    std::memcpy(p.payload, bytes.data(), bytes.size());
    p.byteCount = bytes.size();
    // The size is added after setHeader has written the other header fields.
    p.header |= std::uint32_t(bytes.size() - 1);
    return p;
}

TEST(TestboardPackets, AnswersDecodeWithinTheirByteCount) {
    // Eight different bytes, so a word put together in the wrong order would not match.
    const std::uint64_t spike = 0x0123456789ABCDEFull;
    std::vector<std::uint8_t> spikeBytes(8);
    std::memcpy(spikeBytes.data(), &spike, 8);
    struct Case {
        const char* name;
        plexo::PacketBuffer packet;
        std::vector<ev::OutputEvent> events;
    };
    // An event word cut to 4 bytes is filled up with zeros, while values and BIST records must be
    // whole. Ten bytes hold one 6-byte BIST record, and the 4 left over are dropped. Unknown
    // extensions and other formats yield no events.
    const std::vector<Case> cases = {
        {"event word", received(0x0000, 0, spikeBytes), {ev::decodeOutputEvent(spike)}},
        {"half an event word, the rest zeros", received(0x0000, 0, {1, 2, 3, 4}), {ev::decodeOutputEvent(0x04030201)}},
        {"register values", received(0x4000, 8, testutil::bytes("01 00 00 00 02 00 00 00")),
         {ev::decodeRegisterValueEvent(1), ev::decodeRegisterValueEvent(2)}},
        {"memory value", received(0x4000, 9, testutil::bytes("05 00 00 80")), {ev::decodeMemoryValueEvent(0x80000005)}},
        {"probe value, bytes past a word dropped", received(0x4000, 11, testutil::bytes("07 00 00 00 08")),
         {ev::decodeProbeValueEvent(7)}},
        {"BIST records, a cut one dropped", received(0x4000, 12, testutil::bytes("01 02 03 04 05 06 07 08 09 0A")),
         {ev::decodeBistValueEvent(0x060504030201ull)}},
        {"no whole word", received(0x4000, 8, {1, 2}), {}},
        {"unknown extension", received(0x4000, 13, {1, 2, 3, 4}), {}},
        {"route packet", received(0x8000, 0, {1, 2, 3, 4}), {}},
    };
    for (const auto& c : cases) {
        // A fresh list for each case, so events of one packet cannot show up in the next
        // comparison.
        std::vector<ev::OutputEvent> events;
        decodeChipPacket(c.packet, events);
        EXPECT_EQ(events, c.events) << c.name;
    }
}

}  // namespace
