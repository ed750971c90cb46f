// The tarn chip module: the packets a batch of input events becomes, the action and
// configuration packets, and the decoding of the packets the board sends back.
#include "tarn/plexo_module.hpp"

#include "support/bytes.hpp"
#include "support/packets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace tarn;
using namespace tarn::event;
using testutil::bytes;
using testutil::hex;

using testutil::SentPacket;
using testutil::take;

// Bits 0-7 hold the payload length less one, which lets one byte state up to 256, bits 8-15 the
// format and the number 2, and bits 24-31 the kind.
std::vector<std::uint32_t> headers(const std::vector<SentPacket>& packets) {
    std::vector<std::uint32_t> out;
    for (const auto& p : packets) out.push_back(p.header);
    return out;
}

template <class E>
std::vector<InputEvent> repeated(std::size_t n, E e) {
    return std::vector<InputEvent>(n, InputEvent(e));
}

// The events are built only when the test body calls the function. The name becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct WriteCase {
    const char* name;
    std::function<std::vector<InputEvent>()> events;
    std::vector<std::uint32_t> headers;
    std::string firstPayload;  // hex; empty: not checked
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// its type; without it a failing case would be printed as raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, PacketsOfABatch) {
    plexo::PacketQueue tx;
    PlexoModule module(tx);
    module.write(GetParam().events());
    const auto sent = take(tx);
    EXPECT_EQ(headers(sent), GetParam().headers);
    if (!GetParam().firstPayload.empty()) {
        // Stops before sent[0] is read from an empty vector, since the header check above only
        // reports and carries on.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(hex(sent[0].payload), GetParam().firstPayload);
    }
}

WriteRegisterValue registerWrite(std::uint8_t layer, std::uint8_t index, std::uint16_t data) {
    WriteRegisterValue e;
    e.layer = layer, e.index = index, e.data = data;
    return e;
}

// Input interface words take six bytes, so 42 fill 252 bytes, stated as 0xFB; a 43rd would pass
// 256 and goes into a second packet, stated as 0x05. Register writes take four bytes, so 64 fit
// exactly, and register reads take two, so the 129th opens a second packet. Where the format is
// 0x40 and the kind is not 0, the length appears again in bits 16-23.
INSTANTIATE_TEST_SUITE_P(
    ChipModule, WriteTest,
    ::testing::Values(
        WriteCase{"empty", [] { return std::vector<InputEvent>{}; }, {}, ""},
        WriteCase{"routerEventsSpillIntoASecondPacket", [] { return repeated(43, RouterEvent{}); },
                  {0x01FB42FB, 0x01054205}, ""},
        WriteCase{"registerWrite", [] { return std::vector<InputEvent>{registerWrite(1, 2, 3)}; }, {0x03034203},
                  "03 00 42 00"},
        WriteCase{"spikeWithoutMarkerBits",
                  [] {
                      // The word is 5 | 6 << 7 | 7 << 14 | 1 << 24 = 0x0101C305, sent low byte
                      // first, with the timestamp 100 = 0x64 as its upper half. The markers of the
                      // input interface encoding, bits 39 and 40, would change that timestamp.
                      Spike s;
                      s.x = 5, s.y = 6, s.feature = 7, s.layer = 1, s.timestamp = 100;
                      return std::vector<InputEvent>{s};
                  },
                  {0x00000207}, "05 C3 01 01 64 00 00 00"},
        WriteCase{"registerReadsOfTwoPackets", [] { return repeated(129, ReadRegisterValue{}); },
                  {0x04FF42FF, 0x04014201}, ""},
        WriteCase{"fullRegisterWritePacket", [] { return repeated(64, registerWrite(0, 0, 0)); }, {0x03FF42FF}, ""},
        WriteCase{"inputInterfaceBeforeRegisterWrites",
                  [] { return std::vector<InputEvent>{registerWrite(1, 2, 3), RouterEvent{}}; },
                  {0x01054205, 0x03034203}, ""},
        WriteCase{"memoryDataSpillsIntoTheAddress",
                  [] {
                      // The address starts at bit 9 and the data is not masked, so 512 = 1 << 9
                      // gives the same word as address 1 with data 0.
                      WriteMemoryValue m;
                      m.layer = 0, m.address = 0, m.data = 512;
                      return std::vector<InputEvent>{m};
                  },
                  {0x05034203}, "00 02 00 00"},
        WriteCase{"registerIndexSpillsIntoTheLayer",
                  [] {
                      // The layer starts at bit 6, so index 64 gives 0x0040, the same word as
                      // layer 1 with index 0.
                      ReadRegisterValue r;
                      r.layer = 0, r.index = 64;
                      return std::vector<InputEvent>{r};
                  },
                  {0x04014201}, "40 00"},
        WriteCase{"memoryReadAndProbe",
                  [] {
                      // In a read the layer sits directly above the 13-bit address: 0x1FFF | 3 <<
                      // 13 = 0x7FFF.
                      ReadMemoryValue m;
                      m.layer = 3, m.address = 0x1FFF;
                      ReadProbe p;
                      p.core = 9;
                      return std::vector<InputEvent>{p, m};
                  },
                  {0x06034203, 0x0A014201}, "FF 7F 00 00"},
        WriteCase{"everyKindInFlushOrder",
                  [] {
                      // Packets are grouped by kind, not kept in batch order. A write therefore
                      // leaves before a read of the same register or memory word even when the
                      // batch names the read first.
                      return std::vector<InputEvent>{ReadProbe{},          Spike{},           ReadMemoryValue{},
                                                     WriteMemoryValue{},   ReadRegisterValue{}, registerWrite(0, 0, 0),
                                                     KillSensorPixel{}};
                  },
                  {0x01054205, 0x03034203, 0x04014201, 0x05034203, 0x06034203, 0x00000207, 0x0A014201}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChipModule, InputInterfaceWordsAreTheEncodersLowSixBytes) {
    plexo::PacketQueue tx;
    PlexoModule module(tx);
    WriteWeightValue w;
    w.layer = 3, w.address = 0x12345, w.kill = true, w.weight = -2;
    const std::vector<InputEvent> events{KillSensorPixel{}, w};
    module.write(events);
    const auto sent = take(tx);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::uint8_t> expected;
    for (const auto& e : events) {
        // Six bytes carry bits 0-47, which include the layer and the marker bits; the top two
        // bytes are dropped.
        const std::uint64_t word = encodeInputInterfaceEvent(e);
        for (int b = 0; b < 6; ++b) expected.push_back(std::uint8_t(word >> (8 * b)));
    }
    EXPECT_EQ(sent[0].payload, expected);
    EXPECT_EQ(sent[0].padded, 12u);
}

TEST(ChipModule, ActionAndConfigurationPackets) {
    plexo::PacketQueue tx;
    PlexoModule module(tx);
    module.assertReset();
    module.deassertReset();
    module.resetRegisters();
    module.pulseReadoutClk();
    module.writeConfig(0xA001, 0x0203);
    const auto sent = take(tx);
    ASSERT_EQ(sent.size(), 5u);
    // Actions carry a two-byte code under kind 0. A configuration packet carries the address and
    // then the data, each low byte first, so 0xA001 and 0x0203 become 01 A0 03 02.
    EXPECT_EQ(headers(sent), (std::vector<std::uint32_t>{0x00014201, 0x00014201, 0x00014201, 0x00014201, 0x0000C203}));
    std::vector<std::string> payloads;
    for (const auto& p : sent) payloads.push_back(hex(p.payload));
    EXPECT_EQ(payloads, (std::vector<std::string>{"04 00", "05 00", "02 00", "07 00", "01 A0 03 02"}));
    // The header still states two bytes; only the padded size is rounded up to four.
    EXPECT_EQ(sent[0].padded, 4u);
}

// A packet of the chip interface as the board's transfer thread hands it over.
void receive(PlexoModule& module, std::uint32_t format, std::uint8_t ext, const std::vector<std::uint8_t>& payload) {
    auto packet = plexo::Plexo::getEmptyPacketBuffer();
    // The payload must have 1 to 256 bytes: an empty one would wrap the length to all ones, and
    // 257 bytes would set bit 8, outside the length field.
    packet->header = std::uint32_t(payload.size() - 1) | 2u << 8 | format | std::uint32_t(ext) << 24;
    std::copy(payload.begin(), payload.end(), packet->payload);
    packet->byteCount = payload.size();
    module.getRxQueue().enqueue(std::move(packet));
}

// Multiplying by the odd number 0x11 and keeping eight bits repeats no value within 256 bytes, so
// skipped, swapped or reread bytes show up as different words.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(0x11 * (i + 1));
    return out;
}

// Bytes past the end count as zero, which is how the cases express a word cut short. n must not
// exceed 8, or the shift would reach 64 bits.
std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && at + i < b.size(); ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
    return v;
}

// The expected events come from the single-word decoders applied to the same payload, so these
// cases check how a packet is cut into words, not the bit fields inside them.
struct ReadCase {
    const char* name;
    std::uint32_t format;
    std::uint8_t ext;
    std::size_t bytes;
    std::function<std::vector<OutputEvent>(const std::vector<std::uint8_t>&)> expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, DecodesReceivedPackets) {
    plexo::PacketQueue tx;
    PlexoModule module(tx);
    const auto payload = counting(GetParam().bytes);
    receive(module, GetParam().format, GetParam().ext, payload);
    EXPECT_EQ(module.read(), GetParam().expected(payload));
    // The first read has to drain the queue and keep no leftover bytes for a later call.
    EXPECT_TRUE(module.read().empty());
    EXPECT_TRUE(take(tx).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ChipModule, ReadTest,
    ::testing::Values(
        ReadCase{"twoWholeWords", plexo::Ev32, 0, 16,
                 [](const auto& b) {
                     return std::vector<OutputEvent>{decodeOutputEvent(le(b, 0, 8)), decodeOutputEvent(le(b, 8, 8))};
                 }},
        ReadCase{"halfWordDecodesWithAZeroUpperHalf", plexo::Ev32, 0, 12,
                 [](const auto& b) {
                     // The four bytes left after the first whole word still become an event, with
                     // zero as its timestamp half.
                     return std::vector<OutputEvent>{decodeOutputEvent(le(b, 0, 8)), decodeOutputEvent(le(b, 8, 4))};
                 }},
        ReadCase{"singleHalfWord", plexo::Ev32, 0, 4,
                 [](const auto& b) { return std::vector<OutputEvent>{decodeOutputEvent(le(b, 0, 4))}; }},
        ReadCase{"registerValues", plexo::Raw, 8, 8,
                 [](const auto& b) {
                     return std::vector<OutputEvent>{decodeRegisterValueEvent(le(b, 0, 4)),
                                                     decodeRegisterValueEvent(le(b, 4, 4))};
                 }},
        ReadCase{"registerValueTooShort", plexo::Raw, 8, 3, [](const auto&) { return std::vector<OutputEvent>{}; }},
        ReadCase{"memoryValue", plexo::Raw, 9, 4,
                 [](const auto& b) { return std::vector<OutputEvent>{decodeMemoryValueEvent(le(b, 0, 4))}; }},
        ReadCase{"probeValuesIgnoreAPartialWord", plexo::Raw, 11, 6,
                 [](const auto& b) { return std::vector<OutputEvent>{decodeProbeValueEvent(le(b, 0, 4))}; }},
        ReadCase{"bistGroupsOfSixBytes", plexo::Raw, 12, 12,
                 [](const auto& b) {
                     // A group has 48 bits but only 45 belong to the value. The sixth byte here is
                     // 0x66, and the mask leaves 0x06 of it.
                     const std::uint64_t mask = (std::uint64_t{1} << 45) - 1;
                     return std::vector<OutputEvent>{decodeBistValueEvent(le(b, 0, 6) & mask),
                                                     decodeBistValueEvent(le(b, 6, 6) & mask)};
                 }},
        ReadCase{"bistPartialGroup", plexo::Raw, 12, 8,
                 [](const auto& b) {
                     const std::uint64_t mask = (std::uint64_t{1} << 45) - 1;
                     // Two leftover bytes still give an event, and their sixteen bits lie wholly
                     // below the mask.
                     return std::vector<OutputEvent>{decodeBistValueEvent(le(b, 0, 6) & mask),
                                                     decodeBistValueEvent(le(b, 6, 2))};
                 }},
        ReadCase{"readoutValuesWithAPartialWord", plexo::Raw, 13, 6,
                 [](const auto& b) {
                     // Six bytes give two values here, while the same six bytes under kind 11 give
                     // a single probe value.
                     return std::vector<OutputEvent>{decodeReadoutValueEvent(le(b, 0, 4)),
                                                     decodeReadoutValueEvent(le(b, 4, 2))};
                 }},
        ReadCase{"probeReadFormatIsNotDecoded", plexo::Raw, 10, 8, [](const auto&) { return std::vector<OutputEvent>{}; }},
        ReadCase{"routePacketDropped", plexo::Route, 0, 4, [](const auto&) { return std::vector<OutputEvent>{}; }},
        ReadCase{"configPacketDropped", plexo::Config, 0, 4, [](const auto&) { return std::vector<OutputEvent>{}; }},
        ReadCase{"fullEventPacket", plexo::Ev32, 0, 256,
                 [](const auto& b) {
                     std::vector<OutputEvent> out;
                     for (std::size_t at = 0; at < 256; at += 8) out.push_back(decodeOutputEvent(le(b, at, 8)));
                     return out;
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChipModule, ReadKeepsArrivalOrderAcrossPackets) {
    plexo::PacketQueue tx;
    PlexoModule module(tx);
    const auto spikes = bytes("05 C3 01 01 64 00 00 00");
    const auto registers = bytes("03 00 42 00");
    receive(module, plexo::Raw, 8, registers);
    receive(module, plexo::Ev32, 0, spikes);
    receive(module, plexo::Raw, 8, registers);
    // A register value on either side of the spike would expose a read that collects events by
    // kind, as write does with packets.
    EXPECT_EQ(module.read(), (std::vector<OutputEvent>{decodeRegisterValueEvent(0x00420003),
                                                       decodeOutputEvent(0x640101C305),
                                                       decodeRegisterValueEvent(0x00420003)}));
}

}  // namespace
