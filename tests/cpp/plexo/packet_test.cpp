/*
 * Pins down the words a packet has on the wire and the behaviour of the pool its buffers come
 * from. Packets are filled with push_back and closed with prepToSend, which derives the header
 * from byteCount and so has to follow the last push. The pool is shared by the tests of the
 * process: they hand their buffers back when done, and circulation is compared with an earlier
 * reading rather than a fixed number.
 */
#include "support/packet_builders.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace plexo_test;
using plexo::PacketBuffer;
using plexo::Plexo;
using plexo::PktFmt;

namespace {

struct HeaderCase {
    const char* name;
    std::unique_ptr<PacketBuffer> (*build)();
    // The lowest byte is the payload size minus one; the next holds the format in its top two bits
    // and the module in the lower six. Seven raw bytes for module 1 with ext 14 give 06, 0x40 | 1
    // = 0x41, 06 again and 0x0E, so 0x0E064106. In the Config, Route and Ev32 cases the upper two
    // bytes are zero.
    std::uint32_t header;
    std::vector<std::uint32_t> payloadWords;
};

std::unique_ptr<PacketBuffer> dirtyRaw(std::uint8_t id, std::uint8_t ext, PktFmt fmt) {
    // A pooled buffer keeps the bytes of its previous use: start from a dirty one.
    auto p = Plexo::getRawPacketBuffer(id, static_cast<plexo::HdrExtFmt>(ext), fmt);
    // Only the payload is overwritten, so byteCount still starts at zero. With seven bytes pushed,
    // the eighth must reach the wire as 00 and not 0xEE, hence the expected 0x00070605.
    std::memset(p->payload, 0xEE, sizeof p->payload);
    return p;
}

TEST(PacketFormat, GoldenHeadersAndPayloadWords) {
    const HeaderCase cases[] = {
        {"action module 5 code 0x1000", [] { return Plexo::getActionPacketBuffer(5, 0x1000); }, 0x00014501, {0x00001000}},
        {"config module 2 one word",
         [] {
             auto p = dirtyRaw(2, 0, PktFmt::Config);
             p->push_back(1, 2);
             // The first push fills the low half of the word and the second the high half: 1, then
             // 0x2000, reads as 0x20000001.
             p->push_back(0x2000, 2);
             p->prepToSend();
             return p;
         },
         0x0000C203, {0x20000001}},
        {"raw ext 14 module 1 seven bytes",
         [] {
             auto p = dirtyRaw(1, 14, PktFmt::Raw);
             for (std::uint8_t b = 1; b <= 7; ++b) p->push_back(b, 1);
             p->prepToSend();
             return p;
         },
         0x0E064106, {0x04030201, 0x00070605}},
        {"route module 3 word 64",
         [] {
             auto p = dirtyRaw(3, 9, PktFmt::Route);
             p->push_back(64, 2);
             p->prepToSend();
             return p;
         },
         0x00008301, {0x00000040}},
        {"ev32 module 63 two words, ext ignored",
         [] {
             auto p = dirtyRaw(63, 14, PktFmt::Ev32);
             p->push_back(0x11223344, 4);
             p->push_back(0x55667788, 4);
             p->prepToSend();
             p->prepToSend();  // twice gives the same result
             return p;
         },
         0x00003F07, {0x11223344, 0x55667788}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = c.build();
        std::vector<std::uint32_t> expected{c.header};
        expected.insert(expected.end(), c.payloadWords.begin(), c.payloadWords.end());
        EXPECT_EQ(wireWords(*p), expected);
        Plexo::putPacketBuffer(std::move(p));
    }
}

TEST(PacketFormat, PayloadLimitAndEmptyPacket) {
    auto p = Plexo::getEmptyPacketBuffer();
    for (int i = 0; i < 256; ++i) p->push_back(0xAB, 1);
    EXPECT_THROW_TEXT(p->push_back(0xAB, 1), std::length_error, "Attempt to exceed max size of Plexo packet.");
    EXPECT_EQ(p->byteCount, 256u);

    p->byteCount = 253;
    // 253 + 4 = 257 is one byte too many, and the push is refused whole: byteCount stays at 253.
    // Three bytes then end exactly at 256.
    EXPECT_THROW_TEXT(p->push_back(0x01020304, 4), std::length_error, "Attempt to exceed max size of Plexo packet.");
    EXPECT_EQ(p->byteCount, 253u);
    EXPECT_NO_THROW(p->push_back(0x010203, 3));

    // The length field cannot express an empty payload: refused, header untouched.
    auto empty = Plexo::getRawPacketBuffer(7, plexo::ExtAction, PktFmt::Raw);
    const std::uint32_t before = empty->header;
    EXPECT_THROW_TEXT(empty->prepToSend(), std::length_error, "Plexo packet has no payload.");
    EXPECT_EQ(empty->header, before);

    // The unary plus turns each lambda into a plain function pointer; without it the two closures
    // have different types and the list has none in common. The module field has six bits, so 63
    // is the highest ID and 64 the first one refused.
    for (auto build : {+[] { Plexo::getRawPacketBuffer(64, plexo::ExtAction, PktFmt::Raw); },
                       +[] { Plexo::getActionPacketBuffer(200, 0x1000); }})
        EXPECT_THROW_TEXT(build(), std::out_of_range, "Bad target ID");
    Plexo::putPacketBuffer(std::move(p));
    Plexo::putPacketBuffer(std::move(empty));
}

TEST(PacketFormat, StreamsHeaderAndPayloadAsHex) {
    auto p = Plexo::getEmptyPacketBuffer();
    p->header = 0x00014501;
    p->push_back(0x1234, 2);
    std::ostringstream os;
    // Sets a base and fill that differ from what the packet operator leaves behind, so the checks
    // below can tell that it changes both.
    os << std::hex << std::setfill(' ');
    os << *p;
    EXPECT_EQ(os.str(), "01 45 01 00 34 12 \n");
    os << 255;
    EXPECT_EQ(os.str().substr(os.str().size() - 3), "255");  // left in decimal
    EXPECT_EQ(os.fill(), '0');
    Plexo::putPacketBuffer(std::move(p));
}

TEST(BufferPool, ReusesLastReturnedBufferWithCountCleared) {
    auto big = Plexo::getEmptyPacketBuffer();
    for (int i = 0; i < 200; ++i) big->push_back(std::uint8_t(i), 1);
    PacketBuffer* address = big.get();
    // Read while the buffer is still held. Returning it and taking it again must not change the
    // number, so pooled buffers count as circulating too.
    const auto circulating = inCirculation();
    Plexo::putPacketBuffer(std::move(big));
    auto again = Plexo::getEmptyPacketBuffer();
    EXPECT_EQ(again.get(), address);  // last in, first out
    EXPECT_EQ(again->byteCount, 0u);
    EXPECT_EQ(inCirculation(), circulating);
    Plexo::putPacketBuffer(std::move(again));
}

TEST(BufferPool, KeepsAtMost61680Buffers) {
    std::vector<std::unique_ptr<PacketBuffer>> held;
    // The pool never holds more than the maximum, so taking one more than that empties it whatever
    // earlier tests left there.
    for (std::uint32_t i = 0; i < Plexo::maxPooledBuffers + 1; ++i) held.push_back(Plexo::getEmptyPacketBuffer());
    ASSERT_EQ(poolSize(), 0u);
    // Two of the 61681 buffers stay held: one to fill the last place, one to find the pool full.
    for (std::uint32_t i = 0; i < Plexo::maxPooledBuffers - 1; ++i) {
        Plexo::putPacketBuffer(std::move(held.back()));
        held.pop_back();
    }
    ASSERT_EQ(poolSize(), 61679u);
    const auto circulating = inCirculation();

    Plexo::putPacketBuffer(std::move(held.back()));  // 61679 held: kept
    held.pop_back();
    EXPECT_EQ(poolSize(), 61680u);
    EXPECT_EQ(inCirculation(), circulating);

    Plexo::putPacketBuffer(std::move(held.back()));  // full: freed and counted down
    held.pop_back();
    EXPECT_EQ(poolSize(), 61680u);
    EXPECT_EQ(inCirculation(), circulating - 1);

    // Leave a small pool for the other tests of this process (these buffers are just freed).
    while (poolSize() > 64) Plexo::getEmptyPacketBuffer();
}

}  // namespace
