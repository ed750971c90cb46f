// The tarn2 daughter board without USB: supply codes and their DAC writes, the packets it
// queues at construction, and the decoding of ADC samples into currents and powers.
#include "sim/memory_endpoint.hpp"
#include "sim/tarn2_chip.hpp"
#include "tarn2/daughter_board.hpp"

#include "support/bytes.hpp"
#include "support/packets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace tarn2;
using plexo::adc::ads1119::ChannelPair;
using plexo::adc::ads1119::RegisterValue;
using plexo::adc::ads1119::Sample;

using testutil::take;

// Codes grow as the voltage falls. Channel 0 gives 0 at 2.6 V, 468 at 2.5 V, 3739 at 1.8 V and
// 4095 at 1.72368 V, about 0.214 mV per code. The table holds both ends of that range and the
// nearest refused value below it.
TEST(Tarn2Supplies, CodesOfTheWorkedVoltages) {
    struct Case {
        int channel;
        double volts;
        int code;  // -1: refused
    };
    // NaN compares false with everything, so a plain range check could let it through. It needs
    // its own case beside the two infinities.
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    // 2.6000001 V lies a hair above the top of channel 0 and still gives code 0, while 2.7 V is
    // refused. At the other end 1.72367 V would need 4096, one more than twelve bits hold.
    const std::vector<Case> cases{
        {0, 1.8, 3739},   {1, 1.2, 451},    {2, 1.3, 0},      {0, 2.6, 0},     {0, 1.72368, 4095}, {0, 2.5, 468},
        {3, 1.0, 1352},   {4, 0.3910, 4095}, {0, 1.72367, -1}, {0, 2.7, -1},    {1, 1.4, -1},       {4, 0.39, -1},
        {0, nan, -1},     {1, inf, -1},     {2, -inf, -1},    {0, 2.6000001, 0}};
    for (const auto& c : cases) {
        if (c.code < 0)
            EXPECT_THROW(supplyCode(c.channel, c.volts), std::invalid_argument) << c.channel << " " << c.volts;
        else
            EXPECT_EQ(supplyCode(c.channel, c.volts), c.code) << c.channel << " " << c.volts;
    }
    EXPECT_TRUE(testutil::throwsWithText<std::invalid_argument>(
        [] { supplyCode(0, 1.72367); },
        "Supply voltage 1.72367 V of channel 0 needs DAC code 4096, outside 0 to 4095 (2.6 V down to 1.72367 V)."));
}

// Members are built in this order and destroyed in reverse: the endpoint refers to the kit, the
// reader-writer to the endpoint and both queues, and the board to the reader-writer and tx. The
// tests empty tx with take() and compare what the board queued.
struct BoardTest : ::testing::Test {
    sim::Tarn2KitFirmware kit{"DB-1"};
    sim::MemoryPlexoEndpoint endpoint{kit.board};
    plexo::PacketQueue tx, rx;
    plexo::PlexoReaderWriter readerWriter{endpoint, tx, rx};
    std::unique_ptr<Tarn2DaughterBoard> board = std::make_unique<Tarn2DaughterBoard>(0, readerWriter, tx);
};

TEST_F(BoardTest, ConstructionQueuesRoutesAndTheDacReference) {
    const auto packets = take(tx);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].header, 0x8000u | 2u << 8 | 1u);  // chip module route
    EXPECT_EQ(packets[1].header, 0x8000u | 1u << 8 | 1u);  // I2C master route
    EXPECT_EQ(packets[2].header >> 24, 14u);               // DAC7678 internal reference on
    EXPECT_EQ(testutil::hex(packets[2].payload), "48 00 00 00 80 00 10");
}

TEST_F(BoardTest, SettingASupplyWritesItsDacChannelOrNothing) {
    // Drops the three packets queued at construction, which would otherwise be counted with the
    // five supply writes.
    take(tx);
    board->setVddIo(1.8);
    board->setVddRam(1.2);
    board->setVddLogic(1.3);
    board->setVddPixelDigital(1.0);
    board->setVddPixelAnalog(1.1);
    const auto packets = take(tx);
    ASSERT_EQ(packets.size(), 5u);
    // 0x30 + channel, then the 12-bit code left-aligned: 3739 = 0xE9B, 451 = 0x1C3, 1352 = 0x548, 901 = 0x385.
    const std::vector<std::string> expected{"48 00 00 00 30 E9 B0", "48 00 00 00 31 1C 30", "48 00 00 00 32 00 00",
                                            "48 00 00 00 33 54 80", "48 00 00 00 34 38 50"};
    // The setters were called in channel order, so i is both the packet's position and its DAC
    // channel.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(testutil::hex(packets[i].payload), expected[i]) << i;
    // The board reports the voltages exactly as they were asked for, not rounded to the step of
    // the DAC code.
    EXPECT_EQ(board->getSupplyVoltages(), (std::array<double, 5>{1.8, 1.2, 1.3, 1.0, 1.1}));

    // A refused voltage must throw before a packet is queued or the stored value changes. The
    // empty queue and the unchanged array below check both.
    EXPECT_THROW(board->setVddIo(1.72367), std::invalid_argument);
    EXPECT_THROW(board->setVddRam(std::nan("")), std::invalid_argument);
    EXPECT_THROW(board->setVddPixelAnalog(5.0), std::invalid_argument);
    EXPECT_TRUE(take(tx).empty());
    EXPECT_EQ(board->getSupplyVoltages(), (std::array<double, 5>{1.8, 1.2, 1.3, 1.0, 1.1}));
}

TEST_F(BoardTest, SamplesBecomeCurrentThenPower) {
    const auto sample = [](int p, std::uint16_t raw) { return Sample{ChannelPair{p, 1, true, false}, raw}; };
    // Before any supply is set: 2.5 V on channel 0, 0 V elsewhere.
    auto io = board->decodeAdcData(0, {sample(0, 32768), RegisterValue{1, 2}, sample(0, 0)});
    // Three entries give four measurements: each sample yields a current followed by a power, and
    // the register value between them yields nothing.
    ASSERT_EQ(io.size(), 4u);
    // Current is (raw * 3.3 / 32768 - 2.5) / 1000. The 2.5 is a fixed offset and not the supply of
    // channel 0, which merely has the same value here. Raw 0 therefore gives -0.0025 A, which is
    // not clamped to zero.
    const double at32768 = (3.3 - 2.5) / 1000, at0 = -2.5 / 1000;
    EXPECT_DOUBLE_EQ(std::get<event::CurrentMeasurement>(io[0]).value, at32768);
    EXPECT_DOUBLE_EQ(std::get<event::PowerMeasurement>(io[1]).value, 2.5 * at32768);
    EXPECT_DOUBLE_EQ(std::get<event::CurrentMeasurement>(io[2]).value, at0);
    EXPECT_EQ(std::get<event::PowerMeasurement>(io[3]).channel, 0);
    auto core = board->decodeAdcData(1, {sample(0, 32768), sample(1, 32768), sample(3, 65535)});
    ASSERT_EQ(core.size(), 6u);
    // On ADC 1 the supply channel is the input number plus one: inputs 0, 1 and 3 become channels
    // 1, 2 and 4.
    EXPECT_EQ(std::get<event::CurrentMeasurement>(core[0]).channel, 1);
    EXPECT_DOUBLE_EQ(std::get<event::PowerMeasurement>(core[1]).value, 0.0);
    EXPECT_NEAR(std::get<event::CurrentMeasurement>(core[2]).value, 0.08, 1e-12);  // logic: divided by 0.01
    EXPECT_EQ(std::get<event::CurrentMeasurement>(core[4]).channel, 4);
    // The raw value counts as unsigned: 65535 stands for about 6.6 V and not for -1.
    EXPECT_DOUBLE_EQ(calculateCurrentConsumption(65535, 4), (65535 * 3.3 / 32768 - 2.5) / 1000);

    board->setVddRam(1.2);
    core = board->decodeAdcData(1, {sample(0, 32768)});
    // The current is still 0.0008 A after the supply change. Only the power follows the voltage:
    // 1.2 * 0.0008 = 0.00096 W.
    EXPECT_NEAR(std::get<event::PowerMeasurement>(core[1]).value, 0.00096, 1e-15);
    // A sample of a channel beyond the five supplies is skipped.
    EXPECT_TRUE(board->decodeAdcData(1, {sample(4, 1)}).empty());
}

TEST_F(BoardTest, MeasuringSelectsTheInputThenReadsData) {
    board->initAdc();
    take(tx);
    board->measureLogicPower();
    const auto packets = take(tx);
    ASSERT_EQ(packets.size(), 3u);
    // Core ADC (0x4F): configuration with input 1 single-ended (mux 4), then RDATA, then a
    // 2-byte read tagged with mux * 256 + 16.
    EXPECT_EQ(testutil::hex(packets[0].payload), "4F 00 00 00 40 8F");
    EXPECT_EQ(testutil::hex(packets[1].payload), "4F 00 00 00 10");
    // The tag is 4 * 256 + 16 = 0x0410, sent low byte first as 10 04. It carries the mux with the
    // read, so the reply can be assigned to its input.
    EXPECT_EQ(testutil::hex(packets[2].payload), "00 00 4F 00 00 00 02 00 10 04 00 00");
}

}  // namespace
