// Packet containers and bias words of the camera-access layer, and the camera events
// made of them.
#include "camera/access/access.hpp"
#include "camera/inivation.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace camera::access;
using camera::event::DvsEvent;

namespace {

std::vector<std::uint8_t> polarityContainer(const std::vector<std::pair<std::uint32_t, std::int32_t>>& events,
                                            std::int32_t overflow = 0) {
    ContainerWriter writer;
    writer.beginPacket(PacketType::polarity, 8, 4, overflow);
    for (const auto& [data, ts] : events) writer.addPolarity(data, ts);
    return writer.finish();
}

std::vector<DvsEvent> decodeEvents(const std::vector<std::uint8_t>& bytes) {
    return camera::inivation::polarityEvents(*decodeContainer(bytes.data(), bytes.size()));
}

}  // namespace

TEST(CameraPackets, PolarityWordFields) {
    // x 100 in bits 17-31, y 100 in bits 2-16, polarity set; the valid bit changes nothing.
    const std::uint32_t word = 100u << 17 | 100u << 2 | 2u;
    for (std::uint32_t data : {word, word | 1u}) {
        const auto events = decodeEvents(polarityContainer({{data, 5}}));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (DvsEvent{100, 100, true, 5}));
    }
    EXPECT_EQ(PolarityEvent::word(345, 259, false) >> 17, 345u);
}

TEST(CameraPackets, ContainersBecomeOneBatchInContainerOrder) {
    ContainerWriter writer;
    writer.beginPacket(PacketType::polarity, 8, 4, 0);
    for (std::uint16_t i = 0; i < 3; ++i) writer.addPolarity(PolarityEvent::word(i, 1, true), 10 + i);
    writer.beginPacket(PacketType::imu6, 36, 32, 0);
    std::uint8_t imu[36] = {};
    writer.addEvent(imu);
    writer.emptySlot();
    writer.beginPacket(PacketType::polarity, 8, 4, 0);
    writer.addPolarity(PolarityEvent::word(9, 2, false), 20);
    const auto bytes = writer.finish();
    const auto container = decodeContainer(bytes.data(), bytes.size());
    ASSERT_EQ(container->size(), 4u);
    EXPECT_EQ(container->getEventPacket(2), nullptr);
    EXPECT_EQ(camera::inivation::polarityEvents(*container),
              (std::vector<DvsEvent>{{0, 1, true, 10}, {1, 1, true, 11}, {2, 1, true, 12}, {9, 2, false, 20}}));

    ContainerWriter imuOnly;
    imuOnly.beginPacket(PacketType::imu6, 36, 32, 0);
    imuOnly.addEvent(imu);
    EXPECT_TRUE(decodeEvents(imuOnly.finish()).empty());
}

TEST(CameraPackets, TimestampsCarryTheOverflowCounter) {
    // The 31-bit clock wrapped once before the second packet: time runs on, never negative.
    ContainerWriter writer;
    writer.beginPacket(PacketType::polarity, 8, 4, 0);
    writer.addPolarity(PolarityEvent::word(1, 1, true), 0x7FFFFFFF);
    writer.beginPacket(PacketType::polarity, 8, 4, 1);
    writer.addPolarity(PolarityEvent::word(1, 1, true), 3);
    const auto events = decodeEvents(writer.finish());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].timestamp, 0x7FFFFFFFll);
    EXPECT_EQ(events[1].timestamp, (1ll << 31) + 3);
    EXPECT_EQ(fullTimestamp(-1, -1), (0xFFFFFFFFll << 31) | 0x7FFFFFFF);
}

TEST(CameraPackets, MalformedContainersAreRefused) {
    const auto good = polarityContainer({{PolarityEvent::word(1, 2, true), 1}, {PolarityEvent::word(3, 4, false), 2}});
    auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
        auto copy = good;
        std::copy(bytes.begin(), bytes.end(), copy.begin() + std::ptrdiff_t(at));
        return copy;
    };
    const std::vector<std::uint8_t> cut(good.begin(), good.end() - 1);
    auto longer = good;
    longer.push_back(0);
    ContainerWriter writer;  // consistent in itself, but a polarity event holds its timestamp
    writer.beginPacket(PacketType::polarity, 4, 0, 0);
    const std::uint8_t word[4] = {1, 2, 3, 4};
    writer.addEvent(word);
    const auto shortPolarity = writer.finish();
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"empty", {}},
        {"count without packets", {5, 0, 0, 0}},
        {"huge count", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
        {"event cut", cut},
        {"trailing bytes", longer},
        {"negative event number", with(4 + 20, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"event size below a word", with(4 + 4, {2, 0, 0, 0})},
        {"timestamp outside the event", with(4 + 8, {6, 0, 0, 0})},
        {"events beyond the data", with(4 + 20, {0xFF, 0xFF, 0xFF, 0x0F})},
        {"valid above number", with(4 + 24, {9, 0, 0, 0})},
        {"capacity below number", with(4 + 16, {1, 0, 0, 0})},
        {"negative event type", with(4, {0xFE, 0xFF})},
        {"polarity event below 8 bytes", shortPolarity},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_THROW(decodeContainer(bytes.data(), bytes.size()), std::runtime_error) << name;
    EXPECT_EQ(decodeContainer(good.data(), good.size())->getEventPacket(0)->size(), 2u);
}

TEST(CameraPackets, BiasWordsRoundTrip) {
    const BiasCoarseFine pr{2, 116, true, false, true, true};
    const std::uint16_t word = biasCoarseFineGenerate(pr);
    EXPECT_EQ(word, 0x2000 | 116 << 4 | 0xD);
    const BiasCoarseFine back = biasCoarseFineParse(word);
    EXPECT_EQ(back.coarseValue, 2);
    EXPECT_EQ(back.fineValue, 116);
    EXPECT_TRUE(back.enabled && !back.sexN && back.typeNormal && back.currentLevelNormal);
    for (std::uint32_t w = 0; w < 0x8000; w += 37) EXPECT_EQ(biasCoarseFineGenerate(biasCoarseFineParse(w)), w);
}
