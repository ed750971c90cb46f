// The I2C chip drivers: command bytes through the master, tagged reads and reply decoding.
#include "plexo/modules/ads1119.hpp"
#include "plexo/modules/dac7678.hpp"
#include "plexo/modules/i2c_reply.hpp"
#include "plexo/modules/ina226.hpp"

#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

using namespace plexo;

namespace {

// An I2C master that records what the drivers send.
struct RecordingMaster : MasterSlaveInterface {
    // Calls are kept as text in the order they arrive, so one vector comparison checks the bytes,
    // the addresses and the order of writes and reads together.
    std::vector<std::string> calls;
    void write(int address, const std::vector<std::uint8_t>& bytes) override {
        // The address is written in decimal and the bytes in hex: writing 0x06 to chip 0x40 is
        // recorded as "write 64: 06".
        calls.push_back("write " + std::to_string(address) + ": " + testutil::hex(bytes));
    }
    void issueRead(int address, int count, int tag) override {
        char text[64];
        // Address and count are decimal, the tag is hex padded to four digits: issueRead(0x40, 2,
        // 0x110) becomes "read 64: 2 tag 0x0110". Three ints at full width still fit the 64
        // characters.
        std::snprintf(text, sizeof text, "read %d: %d tag 0x%04X", address, count, tag);
        calls.push_back(text);
    }
};

// Builds the packet a driver expects in its receive queue: four bytes of chip address, four bytes
// of the tag given to issueRead, then the bytes the chip returned. The order of the push_back
// calls is the layout the decoder relies on, and prepToSend comes last because it finishes the
// packet.
std::unique_ptr<PacketBuffer> reply(std::uint32_t address, std::uint32_t tag, const std::vector<std::uint8_t>& data) {
    auto p = Plexo::getRawPacketBuffer(1, ExtI2cTransfer, PktFmt::Raw);
    p->push_back(address, 4);
    p->push_back(tag, 4);
    for (auto b : data) p->push_back(b, 1);
    p->prepToSend();
    return p;
}

// One script for a driver and the complete list of bus calls it must cause. A missing, extra or
// reordered call fails the case, since the lists are compared whole.
struct WriteCase {
    const char* name;
    std::function<void(MasterSlaveInterface&)> action;
    std::vector<std::string> calls;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WriteCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class ChipWrites : public ::testing::TestWithParam<WriteCase> {};

// The master is local to the test, so no case sees calls recorded by another one. The drivers are
// built inside the action, which means a constructor that wrote to the bus would show up in the
// list too.
TEST_P(ChipWrites, BytesOnTheBus) {
    RecordingMaster master;
    GetParam().action(master);
    EXPECT_EQ(master.calls, GetParam().calls);
}

using plexo::adc::ads1119::Ads1119;
using plexo::dac::dac7678::Dac7678;
using plexo::monitor::ina226::Ina226;

// The lambda at the end turns the case name into the test name, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Drivers, ChipWrites,
    ::testing::Values(
        WriteCase{"Ads1119Commands",
                  [](MasterSlaveInterface& m) {
                      Ads1119 a(0x40, m);
                      a.reset();
                      a.startConversion();
                      a.powerDown();
                      // The configuration byte is packed from the fields: mux 3 in bits 7 to 5
                      // gives 0x60, rate 2 in bits 3 to 2 gives 0x08, and the three flags set bits
                      // 4, 1 and 0, which makes 0x7B. The 0x40 before it is the write command.
                      a.configure({true, true, 2, true, 3});
                  },
                  {"write 64: 06", "write 64: 08", "write 64: 02", "write 64: 40 7B"}},
        WriteCase{"Ads1119Channel",
                  [](MasterSlaveInterface& m) {
                      Ads1119 a(0x40, m);
                      // The pair 2, 3 maps to mux code 1, which lands in the top three bits of the
                      // configuration byte: 1 << 5 is 0x20.
                      a.setChannelConfiguration({2, 3, false, false});
                      a.setChannelConfiguration({3, 0, false, false});  // invalid: nothing sent
                      // The high byte of the tag is the mux code in force when the read is issued,
                      // so the reply can be matched to its channels later. It is still 1 here,
                      // which shows that the refused pair did not replace the earlier one.
                      a.issueReadData();
                  },
                  {"write 64: 40 20", "write 64: 10", "read 64: 2 tag 0x0110"}},
        WriteCase{"Ads1119Registers",
                  [](MasterSlaveInterface& m) {
                      Ads1119 a(0x40, m);
                      // Any register number: even reads the configuration, odd the status register.
                      for (std::uint8_t r : {1, 0, 2, 3, 254, 255}) a.issueReadRegister(r);
                  },
                  {"write 64: 24", "read 64: 1 tag 0x0120", "write 64: 20", "read 64: 1 tag 0x0020", "write 64: 20",
                   "read 64: 1 tag 0x0020", "write 64: 24", "read 64: 1 tag 0x0120", "write 64: 20",
                   "read 64: 1 tag 0x0020", "write 64: 24", "read 64: 1 tag 0x0120"}},
        WriteCase{"Dac7678Commands",
                  [](MasterSlaveInterface& m) {
                      Dac7678 d(0x48, m);
                      d.reset();
                      d.writeRegister(0x45, 0x1234);
                      d.issueReadRegister(0x13);
                      // A 12-bit code travels left-aligned in two bytes, high byte first: 0xABC <<
                      // 4 is 0xABC0. The first byte has the command in its high nibble and the
                      // channel in its low one, here 0 and 3.
                      d.writeChannel(3, 0xABC);
                      // Channel nibble 0xF addresses all channels, hence first byte 0x0F.
                      d.writeAllChannels(0x123);
                      d.updateChannel(2);
                      d.updateAllChannels();
                      // The command nibbles differ by what gets updated: 3 writes and updates the
                      // same channel (0x37), while 2 writes one channel and updates all of them
                      // (0x21 two calls below).
                      d.writeSingleChannelAndUpdate(7, 0x800);
                      d.writeAllChannelsAndUpdate(0xFFF);
                      d.writeSingleChannelAndUpdateAll(1, 0x001);
                      d.setInternalReferenceEnable(true);
                      d.setInternalReferenceEnable(false);
                  },
                  {"write 72: 70 00 00", "write 72: 45 12 34", "read 72: 2 tag 0x0013", "write 72: 03 AB C0",
                   "write 72: 0F 12 30", "write 72: 12 00 00", "write 72: 1F 00 00", "write 72: 37 80 00",
                   "write 72: 3F FF F0", "write 72: 21 00 10", "write 72: 80 00 10", "write 72: 80 00 00"}},
        WriteCase{"Dac7678EveryChannel",
                  [](MasterSlaveInterface& m) {
                      Dac7678 d(0x48, m);
                      // 15 is accepted although the chip has channels 0 to 7, because it is the
                      // nibble for all channels: the bytes match those of writeAllChannels(0x123).
                      d.writeChannel(15, 0x123);
                      d.updateChannel(15);
                      d.writeSingleChannelAndUpdate(15, 0x456);
                      d.writeSingleChannelAndUpdateAll(15, 0x789);
                  },
                  {"write 72: 0F 12 30", "write 72: 1F 00 00", "write 72: 3F 45 60", "write 72: 2F 78 90"}},
        WriteCase{"Ina226Commands",
                  [](MasterSlaveInterface& m) {
                      Ina226 i(0x41, m);
                      // The word is mode + 4 << 3 + 4 << 6 + averaging << 9, so 7 + 0x20 + 0x100 +
                      // 0 gives 0x0127. It follows register number 0, high byte first.
                      i.configure({7, 4, 4, 0});
                      i.reset();
                      // Powering down clears the three mode bits and leaves the rest: 0x0127
                      // becomes 0x0120. Powering up sends mode 7 again, so the configured mode
                      // must not be lost in between.
                      i.powerDown();
                      i.powerUp();
                      i.writeRegister(6, 0xBEEF);
                      // A read takes two steps: a one-byte write selects the register, then the
                      // read fetches two bytes. For a plain register the tag has its number in the
                      // high byte and 0 in the low byte, 0xFE00 here.
                      i.issueReadRegister(0xFE);
                      // Measurement reads have 1 in the low byte of the tag and the kind of
                      // quantity in the high byte. The kind is not the register number: current is
                      // kind 2 but register 4, power is kind 3 and register 3.
                      i.issueReadShuntVoltage();
                      i.issueReadBusVoltage();
                      i.issueReadCurrent();
                      i.issueReadPower();
                  },
                  {"write 65: 00 01 27", "write 65: 00 80 00", "write 65: 00 01 20", "write 65: 00 01 27",
                   "write 65: 06 BE EF", "write 65: FE", "read 65: 2 tag 0xFE00", "write 65: 01",
                   "read 65: 2 tag 0x0001", "write 65: 02", "read 65: 2 tag 0x0101", "write 65: 04",
                   "read 65: 2 tag 0x0201", "write 65: 03", "read 65: 2 tag 0x0301"}},
        WriteCase{"Ina226Calibration",
                  [](MasterSlaveInterface& m) {
                      Ina226 i(0x41, m);
                      // The calibration is 0.00512 * 32768 / (current * shunt), rounded to the
                      // nearest integer: 167.77216 / 0.02 is 8388.6, so 8389, or 0x20C5, is
                      // written.
                      i.calibrate(2.0, 0.01);
                      // The refused values below show why the limit must be checked before
                      // narrowing: cut to 16 bits, 65536 and 16777216 would both become 0, while
                      // 40000 fits 16 bits but not 15.
                      const double kept = i.getCurrentMeasurementAccuracy();
                      // Beyond the register's 15 bits: refused, nothing written, the accuracy of
                      // what the chip holds kept.
                      for (double current : {0.001, 0.256, 0.512, 0.4194304})  // 16777216, 65536, 32768, 40000
                          EXPECT_THROW(i.calibrate(current, 0.01), std::out_of_range) << current;
                      EXPECT_EQ(i.getCurrentMeasurementAccuracy(), kept);
                      // This current is chosen to give exactly 32767, the largest value accepted;
                      // the next call gives 1, the smallest.
                      i.calibrate(16777.216 / 32767, 0.01);
                      i.calibrate(16777.216, 0.01);
                      i.calibrateForMaximumAccuracy(0.1);
                  },
                  {"write 65: 05 20 C5", "write 65: 05 7F FF", "write 65: 05 00 01", "write 65: 05 7F FF"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ads1119, ChannelPairsMapToMuxCodesAndBack) {
    using adc::ads1119::ChannelPair;
    // With the fourth field set, the two channel numbers are ignored, so 5, 5 still gives code 7.
    // With singleEnded set the N channel is ignored, as 0, 9 giving 3 shows. Differential mode
    // accepts just the listed pairs, and anything else yields -1.
    const std::vector<std::pair<ChannelPair, int>> cases = {
        {{5, 5, true, true}, 7}, {{0, 1, false, false}, 0}, {{1, 2, false, false}, 2}, {{2, 3, false, false}, 1},
        {{0, 9, true, false}, 3}, {{1, 0, true, false}, 4}, {{2, 0, true, false}, 5}, {{3, 0, true, false}, 6},
        {{3, 0, false, false}, -1}, {{4, 0, true, false}, -1}, {{-1, 0, true, false}, -1}};
    for (const auto& [pair, code] : cases) EXPECT_EQ(adc::ads1119::channelPairToMuxSelTranslator(pair), code);
    // Going from code to pair and back must return all eight codes, since sample replies are
    // labelled through the reverse direction.
    for (std::uint8_t code = 0; code < 8; ++code)
        EXPECT_EQ(adc::ads1119::channelPairToMuxSelTranslator(adc::ads1119::muxSelToChannelPairTranslator(code)), code);
}

TEST(Ads1119, InvalidPairMessage) {
    RecordingMaster master;
    Ads1119 a(0x4E, master);
    // Capturing has to start before the call, and GetCapturedStderr ends it. The expected text is
    // compared in full, including the address in hex without a prefix and the closing newline.
    testing::internal::CaptureStderr();
    a.setChannelConfiguration({3, 0, false, false});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Adc (address: 4e) wrong channel configuration: P channel = 3 , N channel = 0 , Single ended = 0 , "
              "Both to half vdd = 0; Aborting channel configuration!\n");
    EXPECT_TRUE(master.calls.empty());
    // The -1 of an invalid pair must not reach the stored configuration, or later writes and tags
    // would be built from it.
    EXPECT_EQ(a.getCurConfig().inputMuxSel, 0);
}

TEST(Ads1119, RepliesDecodeToSamplesAndDropMalformedOnes) {
    RecordingMaster master;
    Ads1119 a(0x4E, master);
    // Replies go straight into the receive queue of the driver, so decoding is tested without a
    // dispatcher. In tag 0x0410 the high byte 4 is the mux code and the low byte 0x10 marks a data
    // read.
    a.getRxQueue().enqueue(reply(0x4E, 0x0410, {0x12, 0x34}));
    a.getRxQueue().enqueue(reply(0x4E, 0x0120, {0x5A}));
    a.getRxQueue().enqueue(reply(0x4E, 0x0410, {0x12}));       // too short for a sample
    a.getRxQueue().enqueue(reply(0x4E, 0x0033, {0x12, 0x34})); // unknown tag
    const auto events = a.read();
    ASSERT_EQ(events.size(), 2u);
    const auto& sample = std::get<adc::ads1119::Sample>(events[0]);
    // Mux code 4 decodes to P channel 1, single-ended, with N set to the same number. The bytes
    // 0x12, 0x34 are joined high byte first into 0x1234.
    EXPECT_EQ(std::make_tuple(sample.address.p, sample.address.n, sample.address.singleEnded, sample.value),
              std::make_tuple(1, 1, true, std::uint16_t(0x1234)));
    const auto& reg = std::get<adc::ads1119::RegisterValue>(events[1]);
    EXPECT_EQ(std::make_tuple(reg.address, reg.value), std::make_tuple(1, 0x5A));
    EXPECT_TRUE(a.read().empty());
}

TEST(Dac7678, ChannelsBeyondTheChipAreRefused) {
    RecordingMaster master;
    Dac7678 d(0x48, master);
    EXPECT_THROW(d.writeChannel(8, 1), std::out_of_range);
    // 14 and 16 lie on either side of the accepted 15. Masked to a nibble, 16 would turn into
    // channel 0, so the check has to come before packing.
    EXPECT_THROW(d.updateChannel(0x0E), std::out_of_range);
    EXPECT_THROW(d.updateChannel(0x10), std::out_of_range);
    EXPECT_THROW(d.writeSingleChannelAndUpdate(9, 1), std::out_of_range);
    EXPECT_THROW(d.writeSingleChannelAndUpdateAll(255, 1), std::out_of_range);
    EXPECT_TRUE(master.calls.empty());
    // The tag of a DAC reply is the register number itself, without a kind byte. The value comes
    // back as the full 16 bits, 0xABC0, not shifted down to a 12-bit code.
    d.getRxQueue().enqueue(reply(0x48, 0x13, {0xAB, 0xC0}));
    const auto values = d.read();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(std::make_tuple(values[0].address, values[0].value), std::make_tuple(0x13, 0xABC0));
}

// What a register field cannot hold is refused before anything is sent or kept; the
// widest values that fit go as given.
TEST(ChipFields, ValuesWiderThanTheirFieldAreRefusedWithNothingSent) {
    RecordingMaster master;
    Dac7678 dac(0x48, master);
    Ads1119 ads(0x4E, master);
    Ina226 ina(0x40, master);
    // The lambdas share the three drivers by reference, so anything a refused call kept would
    // still be visible in the checks after the loop. Several values would look valid if merely cut
    // to their field: 0x1ABC would become 0xABC, and mux 8 would become 0.
    const std::vector<std::function<void()>> refused = {
        [&] { dac.writeChannel(1, 0x1000); },
        [&] { dac.writeAllChannels(0xFFFF); },
        [&] { dac.writeSingleChannelAndUpdate(2, 0x1ABC); },
        [&] { dac.writeAllChannelsAndUpdate(0x2000); },
        [&] { dac.writeSingleChannelAndUpdateAll(3, 0x8000); },
        [&] { ads.configure({false, false, 4, false, 0}); },
        [&] { ads.configure({false, false, 0, false, 8}); },
        [&] { ads.configure({false, false, 255, false, 255}); },
        [&] { ina.configure({8, 4, 4, 0}); },
        [&] { ina.configure({7, 8, 4, 0}); },
        [&] { ina.configure({7, 4, 9, 0}); },
        [&] { ina.configure({7, 4, 4, 200}); },
    };
    for (std::size_t k = 0; k < refused.size(); ++k) EXPECT_THROW(refused[k](), std::out_of_range) << k;
    EXPECT_TRUE(master.calls.empty());
    EXPECT_EQ(ads.getCurConfig().dataRate, 0);
    EXPECT_EQ(ads.getCurConfig().inputMuxSel, 0);
    EXPECT_EQ(ina.config.operatingMode, 7);
    EXPECT_EQ(ina.config.averagingMode, 0);
    EXPECT_TRUE(testutil::throwsWithText<std::out_of_range>([&] { dac.writeChannel(1, 0x1000); },
                                                           "DAC7678 code 4096 is outside 0..4095."));
    dac.writeChannel(1, 0xFFF);
    ads.configure({false, false, 3, false, 7});
    // Four fields of 7 fill the low twelve bits: 7 + 0x38 + 0x1C0 + 0xE00 is 0x0FFF.
    ina.configure({7, 7, 7, 7});
    EXPECT_EQ(master.calls, (std::vector<std::string>{"write 72: 01 FF F0", "write 78: 40 EC", "write 64: 00 0F FF"}));
}

TEST(Ina226, SamplesConvertToVoltsAmpsAndWatts) {
    using namespace monitor::ina226;
    EXPECT_EQ(configToRegisterTranslator({7, 4, 4, 0}), 0x0127);
    // One step of the bus voltage is 1.25 mV: 0x1200 is 4608, and 4608 * 0.00125 is 5.76. Shunt
    // voltage and current below are signed, so 0xFFFF counts as -1 step of 2.5 microvolts.
    EXPECT_DOUBLE_EQ(calculateBusVoltageFromSample(0x1200), 5.76);
    EXPECT_DOUBLE_EQ(calculateShuntVoltageFromSample(0xFFFF), -2.5e-6);
    EXPECT_DOUBLE_EQ(calculateCurrentFromSample(0xFFFE, 0.5), -1.0);
    // A power step is 25 times the current step: 2 * 0.5 * 25 is 25.
    EXPECT_DOUBLE_EQ(calculatePowerFromSample(2, 0.5), 25.0);
    EXPECT_EQ(generateIssueReadTag(1, 3), 0x0301);
    EXPECT_DOUBLE_EQ(currentLsbFromCalibrationData(8389, 0.01), 0.00512 / 8389 / 0.01);
    // A calibration of 0 would mean dividing by zero, so it is refused.
    EXPECT_THROW(currentLsbFromCalibrationData(0, 0.01), std::invalid_argument);
    EXPECT_TRUE(std::holds_alternative<PowerValue>(decodeOutputSample(3, 1, 1)));
    EXPECT_TRUE(std::holds_alternative<CurrentValue>(decodeOutputSample(2, 1, 1)));
    EXPECT_TRUE(std::holds_alternative<CurrentValue>(decodeOutputSample(9, 1, 1)));
}

TEST(Ina226, CalibrationWritesTheRegisterAndSetsTheAccuracy) {
    RecordingMaster master;
    Ina226 i(0x40, master);
    EXPECT_EQ(i.getCurrentMeasurementAccuracy(), 0.0);
    i.calibrate(2.0, 0.01);
    // The accuracy is computed back from the rounded register value 8389, not from the requested
    // 2.0 A, so conversions match what the chip really uses.
    EXPECT_DOUBLE_EQ(i.getCurrentMeasurementAccuracy(), 0.00512 / 8389 / 0.01);
    i.calibrate(1.0, 0.1);
    EXPECT_EQ(master.calls.back(), "write 64: 05 06 8E");  // 1678
    EXPECT_DOUBLE_EQ(i.getCurrentMeasurementAccuracy(), 3.0512514898688917e-05);
    // The return value is the full-scale current: with the register at 32767 one step is 0.00512 /
    // 32767 / 0.1, and 32768 such steps make about 0.0512 A.
    EXPECT_NEAR(i.calibrateForMaximumAccuracy(0.1), 0.051201562547685174, 1e-15);
    EXPECT_DOUBLE_EQ(i.getPowerMeasurementAccuracy(), 3.9063692129276406e-05);

    const double kept = i.getCurrentMeasurementAccuracy();
    const auto written = master.calls.size();
    EXPECT_TRUE(testutil::throwsWithText<std::out_of_range>(
        [&] { i.calibrate(0.001, 1.0); },
        "INA226 calibration value 167772 exceeds 32767: the maximum current is too small for a 1.000000 ohm "
        "shunt."));
    EXPECT_EQ(i.getCurrentMeasurementAccuracy(), kept);
    EXPECT_EQ(master.calls.size(), written);

    const auto writes = master.calls.size();
    // The first element names std::pair because the element type cannot be deduced from bare
    // braces. Zero, negative, infinite and NaN inputs are invalid arguments, in contrast to valid
    // numbers whose result does not fit the register.
    for (auto [current, shunt] : {std::pair{0.0, 0.1}, {1.0, 0.0}, {-1.0, 0.1}, {INFINITY, 0.1}, {1.0, NAN}})
        EXPECT_THROW(i.calibrate(current, shunt), std::invalid_argument) << current << " " << shunt;
    EXPECT_THROW(i.calibrate(1e9, 1.0), std::out_of_range);  // calibration rounds to 0
    EXPECT_THROW(i.calibrateForMaximumAccuracy(0.0), std::invalid_argument);
    EXPECT_EQ(master.calls.size(), writes);
}

TEST(Ina226, RepliesDecodeWithTheAccuracyAtReadTime) {
    using namespace monitor::ina226;
    RecordingMaster master;
    Ina226 i(0x40, master);
    i.getRxQueue().enqueue(reply(0x40, 0x0101, {0x12, 0x00}));
    i.getRxQueue().enqueue(reply(0x40, 0x0001, {0xFF, 0xFF}));
    i.getRxQueue().enqueue(reply(0x40, 0x0201, {0x00, 0x10}));
    i.getRxQueue().enqueue(reply(0x40, 0x0301, {0x00, 0x02}));
    i.getRxQueue().enqueue(reply(0x40, 0xFE00, {0x54, 0x49}));
    i.getRxQueue().enqueue(reply(0x40, 0x0002, {0x54, 0x49}));  // unknown tag
    // Calibrating after the replies are queued but before read proves that raw values are scaled
    // when they are read, not when they arrive.
    i.calibrateForMaximumAccuracy(0.1);
    const double lsb = i.getCurrentMeasurementAccuracy();
    const auto events = i.read();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_DOUBLE_EQ(std::get<BusVoltageValue>(events[0]).value, 5.76);
    EXPECT_DOUBLE_EQ(std::get<ShuntVoltageValue>(events[1]).value, -2.5e-6);
    // The raw 0x0010 is 16 steps, and the raw power 2 is scaled by 25 on top of the step.
    EXPECT_DOUBLE_EQ(std::get<CurrentValue>(events[2]).value, 16 * lsb);
    EXPECT_DOUBLE_EQ(std::get<PowerValue>(events[3]).value, 2 * lsb * 25);
    EXPECT_EQ(std::get<RegisterValue>(events[4]).address, 0xFE);
    EXPECT_EQ(std::get<RegisterValue>(events[4]).value, 0x5449);
}

TEST(I2cReply, OnlyWholeRepliesDecode) {
    // Address and tag make eight bytes, which is already a whole reply; the data may be empty.
    EXPECT_TRUE(i2c::decodeI2cReply(*reply(0x40, 1, {})));
    auto shortPacket = Plexo::getRawPacketBuffer(1, ExtI2cTransfer, PktFmt::Raw);
    shortPacket->push_back(0x40, 4);
    shortPacket->prepToSend();
    EXPECT_FALSE(i2c::decodeI2cReply(*shortPacket));
    // Eight bytes long as well, so its extended format is the reason it is refused.
    auto otherFormat = Plexo::getRawPacketBuffer(1, ExtAdcSample, PktFmt::Raw);
    otherFormat->push_back(0, 8);
    otherFormat->prepToSend();
    EXPECT_FALSE(i2c::decodeI2cReply(*otherFormat));
}

}  // namespace
