// The pelmo chip module's packets: what it queues for lists of events, and what it makes
// of the packets the board sends back.
#include "pelmo/chip_module.hpp"

#include "../pelmo/fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

using namespace pelmo;
using namespace pelmo::event;
using Bytes = std::vector<std::uint8_t>;

// Checks the chip module from both ends of its packet queues. Outgoing tests write events, empty
// the transmit queue into Sent copies through drain(), and compare formats and payload bytes.
// Incoming tests build packets by hand or turn a Sent command into its own reply, put them on the
// receive queue and compare what read() returns. The two directions share state inside the module:
// a command stays pending until a reply matches it or it is given up, and the counters tell which
// happened.
struct Sent {
    std::uint32_t format;
    std::uint8_t extendedFormat;
    Bytes payload;
};

// Empties the queue in sending order. Each packet is copied before its buffer goes back to the
// pool, so the returned list stays valid after the buffers are reused.
std::vector<Sent> drain(plexo::PacketQueue& queue) {
    std::vector<Sent> sent;
    while (auto packet = queue.dequeue()) {
        const auto& p = **packet;
        sent.push_back({p.format(), p.extendedFormat(), Bytes(p.payload, p.payload + p.byteCount)});
        EXPECT_EQ(p.moduleId(), 2);
        // The low header byte holds the length minus one, which lets a full 256-byte payload fit
        // as 255.
        EXPECT_EQ(p.header & 0xFF, p.byteCount - 1);
        plexo::Plexo::putPacketBuffer(std::move(*packet));
    }
    return sent;
}

// Both readers take the most significant byte first. They use at(), so a payload that is too short
// throws instead of reading past its end.
std::uint16_t be16(const Bytes& b, std::size_t at) { return std::uint16_t(b.at(at) << 8 | b.at(at + 1)); }
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b.at(at)) << 24 | std::uint32_t(b.at(at + 1)) << 16 | std::uint32_t(b.at(at + 2)) << 8 |
           b.at(at + 3);
}

// Builds a packet for module 2, the number the fixture's module has. The copy into the buffer has
// no bounds check, so the payload must fit a packet; 256 bytes is the largest used here.
std::unique_ptr<plexo::PacketBuffer> packet(std::uint32_t format, std::uint8_t ext, const Bytes& payload) {
    auto p = plexo::Plexo::getRawPacketBuffer(2, plexo::HdrExtFmt(ext), plexo::PktFmt(format));
    std::copy(payload.begin(), payload.end(), p->payload);
    p->byteCount = payload.size();
    p->prepToSend();
    return p;
}

// A board's reply to a command packet: the same payload with `values` in its data words.
std::unique_ptr<plexo::PacketBuffer> replyTo(const Sent& command, const std::vector<std::uint32_t>& values = {}) {
    Bytes payload = command.payload;
    // Data words start after the frame's fixed part. A memory frame has 4 leading bytes, a 2-byte
    // command word, 4 of address, 4 of count and 2 more, so 16; a register frame has only the
    // first two parts, so 6.
    const std::size_t first = be16(payload, 4) == 0xC20A ? 16 : 6;
    // Words go in most significant byte first. Without values the command's own words are echoed,
    // and more values than the command has data words make at() throw.
    for (std::size_t i = 0; i < values.size(); ++i)
        for (int b = 0; b < 4; ++b) payload.at(first + 4 * i + b) = std::uint8_t(values[i] >> (24 - 8 * b));
    return packet(0x4000, 14, payload);
}

// The module's constructor already queues packets, so tx must be declared before module, and
// SetUp() discards those packets to leave each test with only its own.
struct ChipModuleTest : ::testing::Test {
    plexo::PacketQueue tx;
    PlexoModule module{2, tx};
    void SetUp() override { drain(tx); }
};

TEST(ChipModuleStart, QueuesSetupConfigurationAndReset) {
    plexo::PacketQueue tx;
    PlexoModule module(2, tx);
    const auto sent = drain(tx);
    // One packet for the setup, seven configuration writes and two reset steps.
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent[0].format, 0x8000u);
    EXPECT_EQ(sent[0].payload, (Bytes{64, 0}));
    const std::vector<std::pair<int, int>> writes{{1, 0}, {2, 9}, {3, 1}, {16, 0}, {17, 9}, {18, 1}, {82, 3}};
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(sent[1 + i].format, 0xC000u);
        // Address and value are 16 bits each, low byte first: writing 9 to address 2 gives 2, 0,
        // 9, 0.
        EXPECT_EQ(sent[1 + i].payload, (Bytes{std::uint8_t(writes[i].first), 0, std::uint8_t(writes[i].second), 0}));
    }
    for (std::size_t i : {8u, 9u}) {
        EXPECT_EQ(sent[i].format, 0x4000u);
        EXPECT_EQ(sent[i].extendedFormat, 0);
    }
    // Reset is asserted first with 1 and then released with 0, the same payloads assertReset() and
    // deassertReset() send.
    EXPECT_EQ(sent[8].payload, (Bytes{1, 0}));
    EXPECT_EQ(sent[9].payload, (Bytes{0, 0}));
    EXPECT_THROW(PlexoModule(64, tx), std::out_of_range);
}

// Words for consecutive addresses share one command and a gap starts a new one. Addresses from 256
// up use the longer memory frame, lower ones the register frame.
TEST_F(ChipModuleTest, DefaultConfigurationTakesElevenCommands) {
    module.write(pelmoConfigurationToEvent({}));
    const auto sent = drain(tx);
    // (first address, words) of each command, in order.
    const std::vector<std::pair<std::uint32_t, std::size_t>> expected{
        {1, 1}, {4, 4}, {256, 1}, {42296, 1}, {35272, 2}, {37280, 2}, {38288, 2}, {139296, 1}, {1, 8}, {24, 1}, {22, 2}};
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& p = sent[i];
        EXPECT_EQ(p.format, 0x4000u);
        EXPECT_EQ(p.extendedFormat, 14);
        // The OR is zero only if all four leading bytes are. Byte 2 tells the kinds of SPI packet
        // apart, and register and memory commands use 0.
        EXPECT_EQ(p.payload[0] | p.payload[1] | p.payload[2] | p.payload[3], 0);
        const auto [address, words] = expected[i];
        if (address >= 256) {
            EXPECT_EQ(be16(p.payload, 4), 0xC20A);
            EXPECT_EQ(be32(p.payload, 6), address);
            EXPECT_EQ(be32(p.payload, 10), words);
            EXPECT_EQ(be16(p.payload, 14), 0xE000);
            EXPECT_EQ(p.payload.size(), 16 + 4 * words);
        } else {
            EXPECT_EQ(be16(p.payload, 4) & 0xFF, address);
            // The register command word holds the address in its low byte and the word count in
            // bits 8 to 12.
            EXPECT_EQ((be16(p.payload, 4) >> 8) & 0x1F, words);
            EXPECT_EQ(p.payload.size(), 6 + 4 * words);
        }
    }
    // 0xC801 is a write of 8 words from address 1, and 0x8118 a write of one word to address 24.
    // Bit 15 marks a write and bit 14 is set when there is more than one word.
    EXPECT_EQ(be16(sent[8].payload, 4), 0xC801);
    EXPECT_EQ(be16(sent[9].payload, 4), 0x8118);
    EXPECT_EQ(module.getPendingCommandCount(), 11u);
}

TEST_F(ChipModuleTest, MemoryWriteFrame) {
    module.write({WriteMemoryValue{256, 0xA1B2C3D4}});
    const auto sent = drain(tx);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, (Bytes{0, 0, 0, 0, 0xC2, 0x0A, 0, 0, 1, 0, 0, 0, 0, 1, 0xE0, 0, 0xA1, 0xB2, 0xC3, 0xD4}));
}

// The frame takes 16 bytes, so 16 + 4 * 60 = 256 fills a packet. The 61st word opens a second one
// at address 1000 + 60 = 1060.
TEST_F(ChipModuleTest, SixtyMemoryWordsFillOnePacket) {
    std::vector<InputEvent> events;
    for (std::uint32_t i = 0; i < 61; ++i) events.emplace_back(WriteMemoryValue{1000 + i, i});
    module.write(events);
    const auto sent = drain(tx);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload.size(), 256u);
    EXPECT_EQ(be32(sent[1].payload, 6), 1060u);
}

TEST_F(ChipModuleTest, RegisterReadAndItsReply) {
    module.write({ReadRegisterValue{5}, ReadRegisterValue{6}});
    const auto sent = drain(tx);
    ASSERT_EQ(sent.size(), 1u);
    // 0x4205 reads 2 words from address 5: bit 15 is clear because it is a read. The zero words
    // leave room for the values the reply brings back.
    EXPECT_EQ(sent[0].payload, (Bytes{0, 0, 0, 0, 0x42, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}));
    module.getRxQueue().enqueue(replyTo(sent[0], {0x11223344, 0x55667788}));
    EXPECT_EQ(module.read(), (std::vector<OutputEvent>{RegisterValue{5, 0x11223344}, RegisterValue{6, 0x55667788}}));
    EXPECT_EQ(module.getPendingCommandCount(), 0u);
}

TEST_F(ChipModuleTest, MemoryReadReply) {
    module.write({ReadMemoryValue{40000}, ReadMemoryValue{40001}});
    const auto sent = drain(tx);
    ASSERT_EQ(sent.size(), 1u);
    // A memory read differs from a write in this word, 0x6000 against 0xE000.
    EXPECT_EQ(be16(sent[0].payload, 14), 0x6000);
    module.getRxQueue().enqueue(replyTo(sent[0], {7, 0xFFFFFFFF}));
    EXPECT_EQ(module.read(), (std::vector<OutputEvent>{MemoryValue{40000, 7}, MemoryValue{40001, 0xFFFFFFFF}}));
}

// A write's reply yields no event but still has to clear the pending entry.
TEST_F(ChipModuleTest, WriteReplyConsumesItsCommandOnly) {
    module.write({WriteRegisterValue{3, 9}});
    const auto sent = drain(tx);
    module.getRxQueue().enqueue(replyTo(sent.at(0)));
    EXPECT_TRUE(module.read().empty());
    EXPECT_EQ(module.getPendingCommandCount(), 0u);
    EXPECT_EQ(module.getUnmatchedReplyCount(), 0u);
}

TEST_F(ChipModuleTest, RepliesAreMatchedByTheirFrame) {
    module.write({ReadRegisterValue{5}, WriteRegisterValue{9, 1}, ReadRegisterValue{7}});
    const auto sent = drain(tx);
    // Nothing merges here: the write separates the two reads, and registers 5 and 7 are not
    // adjacent.
    ASSERT_EQ(sent.size(), 3u);
    // A reply for a command never sent is dropped and counted, nothing is consumed.
    module.getRxQueue().enqueue(packet(0x4000, 14, {0, 0, 0, 0, 0x01, 0x30, 0, 0, 0, 1}));
    EXPECT_TRUE(module.read().empty());
    EXPECT_EQ(module.getUnmatchedReplyCount(), 1u);
    EXPECT_EQ(module.getPendingCommandCount(), 3u);
    // The first two commands were never answered: the third's reply still goes to it.
    module.getRxQueue().enqueue(replyTo(sent[2], {42}));
    EXPECT_EQ(module.read(), (std::vector<OutputEvent>{RegisterValue{7, 42}}));
    EXPECT_EQ(module.getUnansweredCommandCount(), 2u);
    EXPECT_EQ(module.getPendingCommandCount(), 0u);
    // A late reply of a given-up command matches nothing any more.
    module.getRxQueue().enqueue(replyTo(sent[0], {1}));
    EXPECT_TRUE(module.read().empty());
    EXPECT_EQ(module.getUnmatchedReplyCount(), 2u);
}

// The third constructor argument limits the pending commands. With 3 allowed, reads of registers
// 10 to 14 leave 12, 13 and 14 pending and give up 10 and 11.
TEST(ChipModulePending, BoundedByGivingUpTheOldest) {
    plexo::PacketQueue tx;
    PlexoModule module(2, tx, 3);
    // One write() per register keeps these as five commands; in a single call the adjacent
    // addresses would merge.
    for (std::uint8_t r = 10; r < 15; ++r) module.write({ReadRegisterValue{r}});
    EXPECT_EQ(module.getPendingCommandCount(), 3u);
    EXPECT_EQ(module.getUnansweredCommandCount(), 2u);
    // This queue still holds the ten start packets, so the commands are counted from the end: of
    // 15 packets, size - 5 is register 10 and size - 3 is register 12.
    const auto sent = drain(tx);
    module.getRxQueue().enqueue(replyTo(sent.at(sent.size() - 5), {1}));  // register 10: given up
    module.getRxQueue().enqueue(replyTo(sent.at(sent.size() - 3), {2}));  // register 12: pending
    EXPECT_EQ(module.read(), (std::vector<OutputEvent>{RegisterValue{12, 2}}));
    EXPECT_EQ(module.getUnmatchedReplyCount(), 1u);
}

TEST_F(ChipModuleTest, SpikesThirtyTwoToAPacketInEventOrder) {
    std::vector<InputEvent> spikes;
    // A spike takes 8 bytes, the neuron in the first and the time in the last four, low byte
    // first, so 32 fill 256 bytes. The 33rd is neuron 32 % 16 = 0 at 1032 = 0x0408, sent as 08 04.
    for (std::uint32_t i = 0; i < 33; ++i) spikes.emplace_back(Spike{std::uint8_t(i % 16), 1000 + i});
    module.write(spikes);
    auto sent = drain(tx);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].format, 0x0000u);
    EXPECT_EQ(sent[0].payload.size(), 256u);
    EXPECT_EQ(sent[1].payload, (Bytes{0, 0, 0, 0, 0x08, 0x04, 0, 0}));  // neuron 0 at 1032

    // Registers 1 and 2 are adjacent, yet the spike between them must keep its place, so the
    // writes stay two commands.
    module.write({WriteRegisterValue{1, 1}, Spike{3, 5}, WriteRegisterValue{2, 2}});
    sent = drain(tx);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].extendedFormat, 14);
    EXPECT_EQ(sent[1].format, 0x0000u);
    EXPECT_EQ(sent[1].payload, (Bytes{3, 0, 0, 0, 5, 0, 0, 0}));
    EXPECT_EQ(be16(sent[2].payload, 4), 0x8102);
}

TEST_F(ChipModuleTest, BadEventsQueueNothing) {
    for (const InputEvent& bad : {InputEvent(WriteMemoryValue{255, 1}), InputEvent(ReadMemoryValue{0})}) {
        try {
            // A valid write goes ahead of the bad event to show that the whole list is checked
            // before anything is queued.
            module.write({WriteRegisterValue{1, 1}, bad});
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find("register space"), std::string::npos) << error.what();
        }
    }
    EXPECT_TRUE(tx.empty());
    EXPECT_EQ(module.getPendingCommandCount(), 0u);
}

// (packet, events decoded): what the board sends that the module decodes or drops.
struct Received {
    const char* name;
    std::uint32_t format;
    std::uint8_t ext;
    Bytes payload;
    std::vector<OutputEvent> events;
};

// A readout is 26 bytes: kind 2 in byte 2, then eight signed 16-bit values from byte 10, high byte
// first, so 80 00 is -32768. One byte less and the packet is dropped. A spike packet cut after the
// neuron word still decodes, with time 0.
std::vector<Received> receivedCases() {
    Bytes readout(26, 0);
    readout[2] = 2;
    readout[7] = 9;
    const Bytes values{0x00, 0x01, 0xFF, 0xFF, 0x80, 0x00, 0x7F, 0xFF};
    std::copy(values.begin(), values.end(), readout.begin() + 10);
    const std::vector<std::int16_t> neurons{1, -1, -32768, 32767, 0, 0, 0, 0};
    Bytes shortReadout(readout.begin(), readout.begin() + 25);
    return {
        {"spikes", 0x0000, 0, {3, 0, 0, 0, 7, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 1},
         {Spike{3, 7}, Spike{255, 0x01000000}}},
        {"half a spike word", 0x0000, 0, {4, 0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0}, {Spike{4, 8}, Spike{5, 0}}},
        {"too short for a spike", 0x0000, 0, {1, 2, 3}, {}},
        {"readout", 0x4000, 14, readout, {Readout{neurons, 9}}},
        {"short readout", 0x4000, 14, shortReadout, {}},
        {"unknown SPI kind", 0x4000, 14, {0, 0, 3, 0, 1, 2, 3, 4}, {}},
        {"raw SPI echo", 0x4000, 14, {0, 0, 1, 0, 1, 2, 3, 4}, {}},
        {"other extended format", 0x4000, 7, {0, 0, 2, 0}, {}},
        {"configuration format", 0xC000, 0, {1, 0, 2, 0}, {}},
        {"too short for SPI", 0x4000, 14, {0, 0}, {}},
    };
}

TEST_F(ChipModuleTest, ReceivedPacketsDecodeOrCountAsDropped) {
    // The cases share one module, so the drop counter runs on: it rises by one for each packet
    // without events and stays put for the others.
    std::uint64_t dropped = 0;
    for (const auto& c : receivedCases()) {
        SCOPED_TRACE(c.name);
        module.getRxQueue().enqueue(packet(c.format, c.ext, c.payload));
        EXPECT_EQ(module.read(), c.events);
        if (c.events.empty()) ++dropped;
        EXPECT_EQ(module.getDroppedPacketCount(), dropped);
    }
}

TEST_F(ChipModuleTest, RawSpiConfigurationAndActions) {
    Bytes bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i);
    module.writeSpiRaw(bytes);
    // An empty raw write queues no packet, which is why six are expected below.
    module.writeSpiRaw({});
    module.writeConfig(0x1234, 0xABCD);
    module.doReadout();
    module.assertReset();
    module.deassertReset();
    const auto sent = drain(tx);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0].payload.size(), 256u);
    EXPECT_EQ(Bytes(sent[0].payload.begin(), sent[0].payload.begin() + 5), (Bytes{0, 0, 1, 0, 0}));
    // Each raw packet spends 4 bytes on its prefix and carries up to 252, so 300 bytes split into
    // 252 and 48. The second packet's data therefore starts with byte 252.
    EXPECT_EQ(sent[1].payload.size(), 4u + 48u);
    EXPECT_EQ(sent[1].payload[4], 252);
    EXPECT_EQ(sent[2].format, 0xC000u);
    EXPECT_EQ(sent[2].payload, (Bytes{0x34, 0x12, 0xCD, 0xAB}));
    EXPECT_EQ(sent[3].payload, (Bytes{2, 0}));
    EXPECT_EQ(sent[4].payload, (Bytes{1, 0}));
    EXPECT_EQ(sent[5].payload, (Bytes{0, 0}));
    // Raw SPI, configuration and action packets are not tracked as commands awaiting a reply.
    EXPECT_EQ(module.getPendingCommandCount(), 0u);
}

TEST(SpiPacketAdapter, RefusesToOverfillAPacket) {
    plexo::PacketBuffer buffer;
    SpiPacketBufferAdapter adapter(buffer);
    for (int i = 0; i < 64; ++i) adapter.writeData(std::uint32_t(i));
    EXPECT_THROW(adapter.writeInstruction(1), std::length_error);
    EXPECT_EQ(buffer.byteCount, 256u);
    // readData() takes a byte offset: the last whole word of a 256-byte packet starts at 252, and
    // from 253 it would run past the end.
    EXPECT_EQ(ConstSpiPacketBufferAdapter(buffer).readData(252), 63u);
    EXPECT_THROW(ConstSpiPacketBufferAdapter(buffer).readData(253), std::out_of_range);
}

}  // namespace
