// Packets of the board modules as they go on the wire, and the decoding of what comes back.
#include "plexo/modules/adc.hpp"
#include "plexo/modules/cluster.hpp"
#include "plexo/modules/dac.hpp"
#include "plexo/modules/i2c_master.hpp"

#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace plexo;

namespace {

// Header word and payload words of every packet queued, oldest first.
std::vector<std::vector<std::uint32_t>> drain(PacketQueue& queue) {
    // Taking the packets out also empties the queue, so tests use this both to inspect what was
    // sent and to discard packets they do not care about.
    std::vector<std::vector<std::uint32_t>> packets;
    while (auto p = queue.dequeue()) {
        std::vector<std::uint32_t> words((*p)->wordCount());
        // The words are copied out first, because after putPacketBuffer the packet belongs to the
        // pool again.
        std::memcpy(words.data(), (*p)->wordBytes(), words.size() * 4);
        packets.push_back(words);
        Plexo::putPacketBuffer(std::move(*p));
    }
    return packets;
}

// Builds an incoming packet. The extended format is a plain number so that tests can also pass
// values other than the one a module expects.
std::unique_ptr<PacketBuffer> received(std::uint8_t id, PktFmt fmt, std::uint8_t ext, const std::vector<std::uint8_t>& payload) {
    auto p = Plexo::getRawPacketBuffer(id, static_cast<HdrExtFmt>(ext), fmt);
    for (auto b : payload) p->push_back(b, 1);
    p->prepToSend();
    return p;
}

// Lays out words low byte first, as payload bytes: 0x280FFC01 becomes 01 FC 0F 28.
std::vector<std::uint8_t> le32(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes;
    for (auto w : words)
        for (int i = 0; i < 4; ++i) bytes.push_back(std::uint8_t(w >> (8 * i)));
    return bytes;
}

// An action gets both queues because some modules need a receive queue to be built, but expected
// describes the transmit queue alone.
struct PacketCase {
    const char* name;
    std::function<void(PacketQueue& tx, PacketQueue& rx)> action;
    std::vector<std::vector<std::uint32_t>> expected;  // words per packet, header first
};
void PrintTo(const PacketCase& c, std::ostream* out) { *out << c.name; }

class ModulePackets : public ::testing::TestWithParam<PacketCase> {};

// Whatever a constructor queues counts as well, which is why many actions drain tx before the call
// they are about.
TEST_P(ModulePackets, EachCallQueuesItsWireWords) {
    PacketQueue tx, rx;
    GetParam().action(tx, rx);
    EXPECT_EQ(drain(tx), GetParam().expected);
}

// In the header word the low byte is the payload length minus one, and the next byte holds the
// format in its top two bits and the module id in the other six. Raw packets repeat the length in
// the third byte and have the extended format in the top byte. So 0x0E064106 is 7 bytes, raw,
// module 1, extended format 14.
INSTANTIATE_TEST_SUITE_P(
    Modules, ModulePackets,
    ::testing::Values(
        PacketCase{"ClusterRoute", [](PacketQueue& tx, PacketQueue& rx) { modules::cluster::Cluster c(3, tx, rx); },
                   {{0x00008301, 0x00000040}}},
        PacketCase{"ClusterStart",
                   [](PacketQueue& tx, PacketQueue& rx) {
                       modules::cluster::Cluster c(3, tx, rx);
                       // Building the Cluster already queued its route packet; drop it so that the
                       // start packet stands alone.
                       drain(tx);
                       // Six 32-bit arguments become twelve words, each with a register number in
                       // the low half and 16 bits of value in the high half. 0x12345678 is split
                       // into 0x5678 for register 0 and 0x1234 for register 1; the zero arguments
                       // leave the bare numbers 2 to 11.
                       c.start(0x12345678, 0, 0, 0, 0, 0);
                   },
                   {{0x0000C32F, 0x56780000, 0x12340001, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}},
        PacketCase{"ClusterEventAndConfig",
                   [](PacketQueue& tx, PacketQueue& rx) {
                       modules::cluster::Cluster c(3, tx, rx);
                       drain(tx);
                       c.sendEvent(0xAABBCCDD, 0x11223344);
                       // Same layout as the start words: address 0x0102 in the low half, value
                       // 0xBEEF in the high half.
                       c.sendConfig(0x0102, 0xBEEF);
                   },
                   {{0x00000307, 0xAABBCCDD, 0x11223344}, {0x0000C303, 0xBEEF0102}}},
        PacketCase{"AtisRoute", [](PacketQueue& tx, PacketQueue& rx) { modules::atismodule::AtisModule a(4, tx, rx); },
                   {{0x00008403, 0x01010040}}},
        PacketCase{"I2cMasterRoute", [](PacketQueue& tx, PacketQueue&) { modules::i2c::I2cMaster m(1, tx); },
                   {{0x00008101, 0x00000040}}},
        PacketCase{"I2cWriteAndRead",
                   [](PacketQueue& tx, PacketQueue&) {
                       modules::i2c::I2cMaster m(1, tx);
                       drain(tx);
                       // The payload is the four address bytes followed by the three data bytes.
                       // Its seven bytes are padded with a zero to a whole word, hence 0x00C0AB03,
                       // while the header still counts seven.
                       m.write(0x48, {0x03, 0xAB, 0xC0});
                       m.issueRead(0x48, 2, 0x0110);
                       m.writeConfig(7, 9);
                   },
                   {{0x0E064106, 0x00000048, 0x00C0AB03}, {0x000B410B, 0x00480000, 0x00020000, 0x00000110},
                    {0x0000C103, 0x00090007}}},
        PacketCase{"DacUpdateThreeChannels",
                   [](PacketQueue& tx, PacketQueue&) {
                       modules::dac::Dac d({{0, 3}, {0, 3}, {0, 3}}, tx, 3);
                       // Codes are truncated: half of the range is 32767.5 and goes out as 0x7FFF.
                       // A channel word has the channel from bit 20 and the code from bit 4, so
                       // channel 1 gives 0x0317FFF0. All three words share one packet.
                       d.setChannelValues({0.0f, 1.5f, 3.0f});
                       d.updateChannelValues();
                   },
                   {{0x030B430B, 0x03000000, 0x0317FFF0, 0x032FFFF0}}},
        PacketCase{"DacReset",
                   [](PacketQueue& tx, PacketQueue&) { modules::dac::Dac(std::vector<modules::dac::DacLinearChannelSpec>{}, tx, 3).resetDevice(); },
                   {{0x00014301, 0x00001000}}},
        PacketCase{"AdcFirstRateUpdate",
                   [](PacketQueue& tx, PacketQueue& rx) {
                       modules::adc::Adc a(1, tx, rx);
                       // The first update puts an extra word, 0x00000001, in front of the rate
                       // word; the second sends the rate word alone. The 0x2710 in it is 10000,
                       // the default divider.
                       a.updateSampleRate();
                       a.updateSampleRate();
                   },
                   {{0x0000C107, 0x00000001, 0x20012710}, {0x0000C103, 0x20012710}}},
        PacketCase{"AdcStartStopShotReset",
                   [](PacketQueue& tx, PacketQueue& rx) {
                       // No drain is needed, since building an Adc queues nothing. The four calls
                       // yield five packets, one of them a route packet.
                       modules::adc::Adc a(1, tx, rx);
                       a.start();
                       a.stop();
                       a.singleShot();
                       a.reset();
                   },
                   {{0x0000C103, 0x20000001}, {0x0000C103, 0x20000000}, {0x00014101, 0x00002000},
                    {0x00008101, 0x00000040}, {0x00014101, 0x00001000}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModulePackets, IssueReadPayloadBytes) {
    PacketQueue tx;
    modules::i2c::I2cMaster m(1, tx);
    drain(tx);
    m.issueRead(0x48, 2, 0x0110);
    auto p = tx.dequeue();
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->extendedFormat(), 0);
    EXPECT_EQ(testutil::hex(std::vector<std::uint8_t>((*p)->payload, (*p)->payload + (*p)->byteCount)),
              "00 00 48 00 00 00 02 00 10 01 00 00");
}

TEST(ModuleDecoding, ClusterAndAtisWords) {
    // The low word holds three fields: 1 from bit 0, 1023 in bits 10 to 19 and 5 from bit 27. The
    // high word supplies the last one, 0x10 or 16.
    const auto c = modules::events::decodeClusterEvent(0x00000010280FFC01ull);
    EXPECT_EQ(c, (modules::events::ClusterEvent{5, 1, 1023, 16}));
    const auto a = modules::events::decodeAtisEvent(0x00000805);
    EXPECT_EQ(std::make_tuple(a.polarity, a.x, a.y), std::make_tuple(1, 2, 2));
    const auto b = modules::events::decodeAtisEvent(0x00000401);
    EXPECT_EQ(std::make_tuple(b.polarity, b.x, b.y), std::make_tuple(1, 512, 0));
}

TEST(ModuleDecoding, ReadsDrainTheirQueues) {
    PacketQueue tx, clusterRx, atisRx, adcRx;
    // The modules keep working with the queues passed here: packets added after construction are
    // seen by their read calls.
    modules::cluster::Cluster c(3, tx, clusterRx);
    modules::atismodule::AtisModule a(4, tx, atisRx);
    modules::adc::Adc adcModule(2, tx, adcRx);

    clusterRx.enqueue(received(3, PktFmt::Ev32, 0, le32({0x280FFC01, 0x10, 0x280FFC01})));  // odd: last pairs with 0
    clusterRx.enqueue(received(3, PktFmt::Raw, 5, {1, 2, 3, 4}));                           // not events
    const auto clusterEvents = c.read();
    ASSERT_EQ(clusterEvents.size(), 2u);
    EXPECT_EQ(clusterEvents[1], (modules::events::ClusterEvent{5, 1, 1023, 0}));
    // The raw packet has to be gone too: a packet that is no event is taken out and dropped, not
    // left to block the queue.
    EXPECT_TRUE(clusterRx.empty());
    EXPECT_TRUE(c.read().empty());

    atisRx.enqueue(received(4, PktFmt::Ev32, 0, le32({0x805, 0x401, 0x805})));
    // Here each word is an event of its own, so an odd count needs no pairing.
    EXPECT_EQ(a.read().size(), 3u);

    // A sample is a four-byte number followed by eight 16-bit channel values, 20 bytes in all.
    // Channel i holds 0x010A + i, so channel 7 reads 0x0111.
    std::vector<std::uint8_t> sample = le32({42});
    for (int i = 0; i < 8; ++i) sample.insert(sample.end(), {std::uint8_t(10 + i), 0x01});
    adcRx.enqueue(received(2, PktFmt::Raw, 7, sample));
    adcRx.enqueue(received(2, PktFmt::Raw, 7, {1, 2, 3}));     // too short for a sample
    adcRx.enqueue(received(2, PktFmt::Raw, 7, std::vector<std::uint8_t>(sample.begin(), sample.end() - 1)));  // cut by a byte
    adcRx.enqueue(received(2, PktFmt::Raw, 6, sample));        // another extended format
    const auto samples = adcModule.getSamples();
    // Of the four packets queued just the first is valid; the other three are skipped without an
    // error.
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].sample_number, 42u);
    EXPECT_EQ(samples[0].channel_values[7], 0x0111u);
}

TEST(DacModule, VoltagesClampToRegisterCodes) {
    // 1.5 / 3 * 65535 is 32767.5, which truncates to 32767. Voltages outside the range go to the
    // nearer end.
    EXPECT_EQ(modules::dac::floatToRegisterValue(1.5f, {0, 3}), 32767);
    EXPECT_EQ(modules::dac::floatToRegisterValue(-0.1f, {0, 3}), 0);
    EXPECT_EQ(modules::dac::floatToRegisterValue(3.5f, {0, 3}), 65535);
    EXPECT_EQ(modules::dac::floatToRegisterValue(1.0f, {1, 1}), 0);       // empty range
    // NaN compares false with both limits, so clamping by comparison would let it through to an
    // integer conversion that is undefined; it needs a case of its own.
    EXPECT_EQ(modules::dac::floatToRegisterValue(NAN, {0, 3}), 0);
    EXPECT_EQ(modules::dac::generateDacChannelSetWord(5, 0xFFFF), 0x035FFFF0u);
}

TEST(DacModule, CallerIndicesAndCountsAreChecked) {
    PacketQueue tx;
    modules::dac::Dac d({{0, 1}, {0, 1}}, tx, 3);
    // The list starts with eight zeros however many specs are given, here two. Index 7 is
    // therefore accepted by setChannelValue, and the mismatch surfaces in updateChannelValues.
    EXPECT_EQ(d.getChannelValues(), std::vector<float>(8, 0.0f));
    d.setChannelValue(7, 0.5f);
    EXPECT_THROW(d.setChannelValue(8, 0.5f), std::out_of_range);
    EXPECT_THROW(d.updateChannelValues(), std::out_of_range);  // 8 values, 2 specs
    EXPECT_THROW(d.setChannelValues(std::vector<float>(65, 0.0f)), std::length_error);
    EXPECT_TRUE(tx.empty());
}

// A whole list of channel values: one value per channel at most, refused before anything is
// kept; every call that indexes the list then reads the list as it is.
TEST(DacModule, WholeChannelListsKeepOneValuePerChannel) {
    PacketQueue tx;
    modules::dac::Dac d({{0, 3}, {0, 3}, {0, 3}}, tx, 3);
    d.setChannelValues({1.0f, 2.0f, 3.0f});
    // 4 is the first length beyond the three channels, 64 a much larger one. Both must leave the
    // earlier three values untouched.
    for (const auto& values : {std::vector<float>(4, 1.0f), std::vector<float>(64, 1.0f)}) {
        EXPECT_TRUE(testutil::throwsWithText<std::length_error>([&] { d.setChannelValues(values); },
                                                                "The DAC has 3 channels, not " +
                                                                    std::to_string(values.size()) + "."));
        EXPECT_EQ(d.getChannelValues(), (std::vector<float>{1.0f, 2.0f, 3.0f}));
    }
    // The words leave out the packet header, and an empty list of words means that no packet is
    // expected.
    const struct {
        const char* what;
        std::vector<float> values;
        std::vector<std::uint32_t> words;
    } cases[] = {
        {"shorter", {1.5f}, {0x0307FFF0}},
        {"empty", {}, {}},
        {"the ends of the range", {0.0f, 3.0f}, {0x03000000, 0x031FFFF0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        d.setChannelValues(c.values);
        EXPECT_EQ(d.getChannelValues().size(), c.values.size());
        // The index is checked against the list as it is now, not against the three specs: after a
        // one-value list, index 1 is refused.
        EXPECT_THROW(d.setChannelValue(c.values.size(), 1.0f), std::out_of_range);
        d.updateChannelValues();
        const auto packets = drain(tx);
        // An empty list must not queue a packet without payload.
        ASSERT_EQ(packets.size(), c.words.empty() ? 0u : 1u);
        if (!c.words.empty())
            EXPECT_EQ(std::vector<std::uint32_t>(packets[0].begin() + 1, packets[0].end()), c.words);
    }
    // A value no code stands for (the board would get it clamped) is refused, nothing kept.
    for (float bad : {NAN, -1.0f, 3.001f, INFINITY}) {
        // The valid 1.0 in front of the bad value must not be kept either, so the whole list has
        // to be checked before storing. The values still there, 0 and 3, come from the last case
        // of the table above.
        EXPECT_THROW(d.setChannelValues({1.0f, bad}), std::out_of_range) << bad;
        EXPECT_THROW(d.setChannelValue(1, bad), std::out_of_range) << bad;
        EXPECT_EQ(d.getChannelValues(), (std::vector<float>{0.0f, 3.0f}));
    }
}

TEST(AdcModule, SampleRatesSetTheDividerAndRefuseOutOfRange) {
    PacketQueue tx, rx;
    modules::adc::Adc a(1, tx, rx);
    EXPECT_EQ(a.getSampleRate(), 10000);
    // The divider is 100000000 / rate, so 20000 gives 5000. The rate returned is worked out again
    // from the whole-number divider.
    EXPECT_EQ(a.setSampleRate(20000), 20000);
    EXPECT_EQ(a.clockDivider, 5000);
    // A rate whose divider or whose rate given back does not fit 16 bits is refused.
    for (std::uint32_t bad : {0u, 1u, 1525u, 65531u, 100000u, 100000000u, 100000001u, 0xFFFFFFFFu}) {
        EXPECT_THROW(a.setSampleRate(bad), std::out_of_range) << bad;
        EXPECT_EQ(a.clockDivider, 5000);
    }
    // The highest rate accepted: its divider is 1526, and 100000000 / 1526 truncates to 65530
    // again. 1526 is its mirror image at the low end, with divider 65530.
    EXPECT_EQ(a.setSampleRate(65530), 65530);
    EXPECT_EQ(a.clockDivider, 1526);
    EXPECT_NO_THROW(a.setSampleRate(1526));
    EXPECT_EQ(a.clockDivider, 65530);
}

TEST(ModuleIds, OutOfRangeIdsAreRefused) {
    PacketQueue tx, rx;
    // Ids have six bits in the header, so 63 is the largest. Narrowed to a byte, 300 would pass as
    // 44, so the check must see the full int.
    for (int id : {64, 255, 300, -1}) {
        EXPECT_THROW(modules::cluster::Cluster(id, tx, rx), std::out_of_range) << id;
        // Building an Adc sends nothing and accepts the id; the refusal comes with the first
        // packet. Cluster queues a route packet while being built and so throws there.
        modules::adc::Adc a(id, tx, rx);
        EXPECT_THROW(a.start(), std::out_of_range) << id;
    }
    EXPECT_TRUE(tx.empty());
}

TEST(I2cMaster, LengthsBeyondAPacketAreRefused) {
    PacketQueue tx;
    modules::i2c::I2cMaster m(1, tx);
    drain(tx);
    // Four address bytes and 252 data bytes fill the 256 bytes whose length minus one still fits
    // the header byte.
    EXPECT_NO_THROW(m.write(0x48, std::vector<std::uint8_t>(252, 1)));
    EXPECT_THROW(m.write(0x48, std::vector<std::uint8_t>(253, 1)), std::length_error);
    // The limit comes from the reply, which carries eight bytes of address and tag before the
    // data: 8 + 248 is 256.
    EXPECT_NO_THROW(m.issueRead(0x48, 248, 0));
    for (int count : {0, -1, 249, 100000}) EXPECT_THROW(m.issueRead(0x48, count, 0), std::out_of_range) << count;
    // The accepted write and the accepted read are all that was queued; a refused call leaves no
    // packet behind.
    EXPECT_EQ(drain(tx).size(), 2u);
}

}  // namespace
