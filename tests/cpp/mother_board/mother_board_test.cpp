// The mother board over the simulated board through libusb: its daughter boards, its
// transfer thread and, with the test daughter board, the modules and I2C chips end to end.
#include "device/departure_watch.hpp"
#include "mother_board/mother_board.hpp"
#include "sim/test_kit_firmware.hpp"
#include "sim/umockdev_bus.hpp"

#include "support/bytes.hpp"
#include "support/emulated_bus.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

using testutil::waitUntil;

// A daughter board that notes, when destroyed, its index and whether the transfer thread
// still ran.
struct ProbeDaughterBoard {
    // Static, because the mother board builds its daughter boards itself and a test has no other
    // way to reach them. The notes outlive the boards, and SetUp clears them for the next test.
    static inline std::vector<std::string> notes;
    static inline int failAt = -1;

    ProbeDaughterBoard(std::uint8_t index, plexo::PlexoReaderWriter& readerWriter, plexo::PacketQueue&)
        : index(index), readerWriter(readerWriter) {
        // Throws before the note is made. A failed board therefore leaves neither "built" nor
        // "destroyed", as the destructor does not run for an object whose constructor threw. With
        // failAt at -1 no index matches.
        if (index == failAt) throw std::runtime_error("daughter board " + std::to_string(index) + " failed");
        notes.push_back("built " + std::to_string(index));
    }
    ~ProbeDaughterBoard() {
        // Asks the reader-writer from the destructor, so this also needs the reader-writer to
        // outlive the daughter boards.
        notes.push_back("destroyed " + std::to_string(index) + (readerWriter.isRunning() ? " while running" : ""));
    }
    std::uint8_t index;
    plexo::PlexoReaderWriter& readerWriter;
};

using ProbeBoard = motherBoard::MotherBoard<ProbeDaughterBoard>;
using TestBoard = motherBoard::MotherBoard<sim::TestDaughterBoard>;

device::DeviceInfo infoOf(const sim::PluggedDevice& plugged, std::uint8_t daughterBoards) {
    return device::DeviceInfo("MB", plugged.busNumber(), plugged.deviceAddress(), 0, "TestKit", daughterBoards);
}

// The simulated kit must outlive the plugged device, so TearDown unplugs first and the kit goes
// with the fixture. Boards opened by the tests are locals and are closed before either.
struct MotherBoardTest : ::testing::Test {
    std::unique_ptr<sim::TestKitFirmware> kit;
    std::shared_ptr<sim::PluggedDevice> plugged;

    void SetUp() override {
        REQUIRE_EMULATED_BUS();
        ProbeDaughterBoard::notes.clear();
        ProbeDaughterBoard::failAt = -1;
        kit = std::make_unique<sim::TestKitFirmware>("MB-1");
        plugged = sim::UmockdevBus::instance().plug(kit->board);
    }
    void TearDown() override { plugged.reset(); }
};

TEST_F(MotherBoardTest, DaughterBoardsByCount) {
    for (std::uint8_t count : {0, 1, 3}) {
        ProbeBoard board(infoOf(*plugged, count));
        for (std::uint8_t i = 0; i < count; ++i) EXPECT_EQ(board.getDaughterBoard(i).index, i);
        // The count itself is the first index outside the range; with no daughter boards that is
        // already index 0.
        EXPECT_TRUE(testutil::throwsWithText<std::runtime_error>([&] { board.getDaughterBoard(count); },
                                                                 "Daughter board id exceeds the limit."));
        EXPECT_THROW(board.getDaughterBoard(255), std::runtime_error);
    }
}

TEST_F(MotherBoardTest, ClosingStopsTheTransferThreadBeforeDaughterBoardsGo) {
    {
        ProbeBoard board(infoOf(*plugged, 2));
        board.startReaderWriter();
        // A second start must leave the running thread as it is.
        board.startReaderWriter();
        EXPECT_TRUE(board.getReaderWriter().isRunning());
        EXPECT_THROW(board.readWrite(), std::logic_error);  // no second cycle beside the thread
    }
    // None of the notes ends in "while running", which shows that the thread had stopped before
    // the first daughter board was destroyed.
    EXPECT_EQ(ProbeDaughterBoard::notes, (std::vector<std::string>{"built 0", "built 1", "destroyed 0", "destroyed 1"}));
}

TEST_F(MotherBoardTest, FailingDaughterBoardReleasesEverything) {
    ProbeDaughterBoard::failAt = 1;
    EXPECT_THROW(ProbeBoard(infoOf(*plugged, 3)), std::runtime_error);
    // Board 0 was complete and is destroyed, board 1 threw, and board 2 was never begun.
    EXPECT_EQ(ProbeDaughterBoard::notes, (std::vector<std::string>{"built 0", "destroyed 0"}));
    ProbeDaughterBoard::failAt = -1;
    ProbeBoard again(infoOf(*plugged, 1));  // the USB device was released
    EXPECT_EQ(again.getDaughterBoardCount(), 1u);
}

TEST_F(MotherBoardTest, BoardOperationsForward) {
    ProbeBoard board(infoOf(*plugged, 0));
    EXPECT_EQ(board.readPlexoEndpoint(2).size(), 2048u);
    EXPECT_THROW(board.readPlexoEndpoint(-1), std::out_of_range);
    EXPECT_THROW(board.readPlexoEndpoint(100000), std::out_of_range);
    board.eraseFlash(0);
    // The bytes go to offset 5, and the read takes the size first and the offset second: 3 bytes
    // from 5.
    board.writeFlash({1, 2, 3}, 5);
    EXPECT_EQ(board.readFlash(3, 5), (std::vector<std::uint8_t>{1, 2, 3}));
    board.programFpga({9, 9});
    board.resetFpga();
    board.programFpgaFromFlash(1, 2);
    EXPECT_EQ(kit->fxTree->fpgaBitstream(), (std::vector<std::uint8_t>{9, 9}));
    EXPECT_EQ(kit->fxTree->fpgaResets(), 1);
    EXPECT_EQ(kit->fxTree->fpgaFlashConfigurations().back(), (std::pair<std::uint32_t, std::uint32_t>{1, 7}));
    EXPECT_EQ(board.getFxTreeDevice().getDaughterBoardChipSetId(), sim::TestBoardIds::chipSetId);
}

TEST_F(MotherBoardTest, SingleCyclesMovePackets) {
    TestBoard board(infoOf(*plugged, 1));
    auto& adc = board.getDaughterBoard(0).getAdc();
    adc.singleShot();
    // The transfer thread is not started here, so the test drives the cycles itself. It repeats
    // them because the request has to go out before the sample can come back.
    ASSERT_TRUE(waitUntil([&] {
        board.readWrite();
        return !adc.rxQueue.empty();
    }));
    const auto samples = adc.getSamples();
    ASSERT_EQ(samples.size(), 1u);
    // The simulated ADC gives channel c of sample i the value 8 * i + c, so channel 3 of the first
    // sample reads 3.
    EXPECT_EQ(samples[0].channel_values[3], 3u);
}

// A kit that goes away fails every later write, instead of queueing it for nobody; its
// transfer thread ends.
TEST_F(MotherBoardTest, UnpluggedBoardRefusesWrites) {
    TestBoard board(infoOf(*plugged, 1));
    auto& dac = board.getDaughterBoard(0).getDac7678();
    // Atomic, because the callback runs on the transfer thread while the test reads the count.
    std::atomic<int> reported{0};
    ASSERT_TRUE(device::watchDeparture(board, [&] { ++reported; }));
    board.startReaderWriter();
    dac.writeSingleChannelAndUpdate(2, 0xABC);
    // The write must arrive before the board is unplugged. This shows that the same call worked
    // while the device was present, so the later refusal comes from the departure.
    ASSERT_TRUE(waitUntil([&] { return kit->dac7678->output(2) == 0xABC; }));
    EXPECT_EQ(reported.load(), 0);
    plugged->unplug();
    ASSERT_TRUE(waitUntil([&] { return !board.getReaderWriter().isRunning(); }));
    EXPECT_EQ(reported.load(), 1);  // the transfer thread reported the departure
    const std::string gone = "The board's USB device is gone (unplugged or reset): nothing can be sent to it.";
    EXPECT_TRUE(testutil::throwsWithText<std::runtime_error>([&] { dac.writeSingleChannelAndUpdate(2, 1); }, gone));
    // The refused write must not be left in the queue, where nothing would send it any more.
    EXPECT_TRUE(board.getTxQueue().empty());
    // Single cycles say so as well, and report nothing twice.
    EXPECT_TRUE(testutil::throwsWithText<std::runtime_error>([&] { board.readWrite(); }, gone));
    EXPECT_EQ(reported.load(), 1);
    // Watched after the fact: told at once.
    int late = 0;
    // The callback runs inside this call, on the test's own thread, so a plain int is enough for
    // the count.
    device::watchDeparture(board, [&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST_F(MotherBoardTest, ModulesAndChipsEndToEnd) {
    TestBoard board(infoOf(*plugged, 1));
    auto& daughter = board.getDaughterBoard(0);
    board.startReaderWriter();

    // The DAC7678 turned its reference on when built; channel writes reach its registers.
    ASSERT_TRUE(waitUntil([&] { return kit->dac7678->internalReference(); }));
    daughter.getDac7678().writeSingleChannelAndUpdate(2, 0xABC);
    daughter.getDac7678().writeChannel(5, 0x123);
    daughter.getDac7678().issueReadRegister(0x05);
    ASSERT_TRUE(waitUntil([&] { return kit->dac7678->output(2) == 0xABC; }));
    std::vector<plexo::dac::dac7678::RegisterValue> dacValues;
    ASSERT_TRUE(waitUntil([&] {
        for (auto v : daughter.getDac7678().read()) dacValues.push_back(v);
        return !dacValues.empty();
    }));
    // The DAC7678 holds its 12-bit values at the top of a 16-bit register, so 0x123 reads back as
    // 0x1230.
    EXPECT_EQ(dacValues[0].value, 0x1230);
    // Writing a channel fills only its input register; the output stays at 0 until an update
    // command.
    EXPECT_EQ(kit->dac7678->output(5), 0);

    // The board DAC module gets one channel-set word per value.
    daughter.getDac().setChannelValue(1, 3.3f);
    daughter.getDac().updateChannelValues();
    ASSERT_TRUE(kit->dac->waitFor(1, 20s));  // the DAC module sends nothing else
    const auto dacPacket = kit->dac->packets().back();
    EXPECT_EQ(dacPacket.extendedFormat(), 3);
    EXPECT_EQ(dacPacket.payloadWord(1), 0x031FFFF0u);

    // ADS1119: configure, convert, read back the configuration and the sample.
    kit->ads1119->setInput(4, 0x1234);
    auto& ads = daughter.getAds1119();
    ads.configure({false, false, 1, false, 0});
    ads.setChannelConfiguration({1, 0, true, false});  // mux 4
    ads.startConversion();
    ads.issueReadData();
    ads.issueReadRegister(0);
    std::vector<plexo::adc::ads1119::OutputEvent> adsEvents;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& e : ads.read()) adsEvents.push_back(e);
        // The answers come in the order of the requests, so the sample is the first event and the
        // register the second.
        return adsEvents.size() >= 2;
    }));
    const auto& sample = std::get<plexo::adc::ads1119::Sample>(adsEvents[0]);
    EXPECT_EQ(sample.value, 0x1234);
    EXPECT_TRUE(sample.address.singleEnded);
    EXPECT_EQ(sample.address.p, 1);
    EXPECT_EQ(std::get<plexo::adc::ads1119::RegisterValue>(adsEvents[1]).value, kit->ads1119->configuration());
    // The mux setting 4 sits in the top three bits (0x80) and the rate setting 1 in bits 2 and 3
    // (0x04). The rate from configure therefore survived the later change of channel.
    EXPECT_EQ(kit->ads1119->configuration(), 0x84);

    // INA226: calibrated, its measurements follow the simulated shunt and bus.
    kit->ina226->setShuntVoltage(0.01);
    kit->ina226->setBusVoltage(5.0);
    auto& ina = daughter.getIna226();
    ina.calibrate(2.0, 0.01);
    ina.issueReadBusVoltage();
    ina.issueReadShuntVoltage();
    ina.issueReadCurrent();
    ina.issueReadPower();
    std::vector<plexo::monitor::ina226::OutputEvent> measurements;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& e : ina.read()) measurements.push_back(e);
        return measurements.size() >= 4;
    }));
    using namespace plexo::monitor::ina226;
    EXPECT_DOUBLE_EQ(std::get<BusVoltageValue>(measurements[0]).value, 5.0);
    EXPECT_NEAR(std::get<ShuntVoltageValue>(measurements[1]).value, 0.01, 1e-9);
    // 0.01 V across 0.01 ohm is 1 A, and at 5 V that makes 5 W. The tolerances leave room for the
    // whole counts in which the chip keeps current and power.
    EXPECT_NEAR(std::get<CurrentValue>(measurements[2]).value, 1.0, 0.001);
    EXPECT_NEAR(std::get<PowerValue>(measurements[3]).value, 5.0, 0.01);
    // 2 A over 32768 counts is about 61 uA a count, and 0.00512 / (61.035e-6 * 0.01) = 8388.6,
    // which is rounded to 8389.
    EXPECT_EQ(kit->ina226->reg(5), 8389);

    // ADC stream: samples arrive in order with the board's readings.
    auto& adc = daughter.getAdc();
    adc.setSampleRate(20000);
    adc.updateSampleRate();
    adc.start();
    std::vector<plexo::modules::adc::AdcSample> samples;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& s : adc.getSamples()) samples.push_back(s);
        return samples.size() >= 2000;
    }));
    adc.stop();
    // A rate of 20000 gives the divider 5000; their product is 100,000,000.
    EXPECT_EQ(kit->adc->divider(), 5000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Numbers that run from 0 without a gap show that no sample was lost, repeated or
        // reordered. The assertion stops at the first mismatch instead of reporting thousands.
        ASSERT_EQ(samples[i].sample_number, i);
        // The values are 16 bits wide and wrap after 8192 samples, hence the mask; the loop may
        // collect more than the 2000 samples it waits for.
        ASSERT_EQ(samples[i].channel_values[7], (8 * i + 7) & 0xFFFF);
    }
}


// The bytes each write to the I2C address carried, from the `from`th write on.
std::vector<std::vector<std::uint8_t>> writesTo(const sim::TestKitFirmware& kit, std::uint32_t address,
                                                std::size_t from = 0) {
    std::vector<std::vector<std::uint8_t>> bytes;
    const auto all = kit.i2c->writes();
    // The starting position counts the writes to all addresses, not just this one, so it has to be
    // taken from the size of the complete list.
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].first == address) bytes.push_back(all[i].second);
    return bytes;
}

// An INA226 calibration either reaches the chip's 15-bit register as the host keeps it, so
// that the currents the host decodes are the chip's, or is refused with nothing written and
// the last calibration kept on both sides.
TEST_F(MotherBoardTest, Ina226CalibrationsAreHeldAsTheHostKeepsThemOrRefused) {
    using namespace plexo::monitor::ina226;
    TestBoard board(infoOf(*plugged, 1));
    auto& ina = board.getDaughterBoard(0).getIna226();
    board.startReaderWriter();
    constexpr double shunt = 0.01, amperes = 0.4;
    kit->ina226->setShuntVoltage(amperes * shunt);  // 1600 counts: no calibration here overflows the current
    kit->ina226->setBusVoltage(5.0);
    ina.calibrate(2.0, shunt);
    ASSERT_TRUE(waitUntil([&] { return kit->ina226->reg(5) == 8389; }));

    // The cases sit around the limits: 32767 is the last value that fits 15 bits, 32768 to 65535
    // would still fit 16 bits, and 65536 would be cut to 0 there. The closing 8389 shows that a
    // valid calibration works again after refusals.
    const std::vector<std::pair<std::uint32_t, bool>> cases = {
        {1, true}, {32767, true}, {32768, false}, {40000, false}, {65535, false}, {65536, false}, {8389, true}};
    for (const auto& [calibration, held] : cases) {
        SCOPED_TRACE(calibration);
        // Solves the calibration formula for the maximum current: 8389 gives about 1.9999 A, and 1
        // gives about 16777 A.
        const double maxCurrent = 0.00512 * 32768 / (calibration * shunt);  // gives this calibration
        const double kept = ina.getCurrentMeasurementAccuracy();
        const std::uint16_t chipKept = kit->ina226->reg(5);
        // Taken after the previous round was answered in full, so the writes from here on belong
        // to this case alone.
        const std::size_t from = kit->i2c->writes().size();
        if (held) {
            ina.calibrate(maxCurrent, shunt);
            EXPECT_DOUBLE_EQ(ina.getCurrentMeasurementAccuracy(), 0.00512 / calibration / shunt);
        } else {
            EXPECT_TRUE(testutil::throwsWithText<std::out_of_range>(
                [&] { ina.calibrate(maxCurrent, shunt); },
                "INA226 calibration value " + std::to_string(calibration) +
                    " exceeds 32767: the maximum current is too small for a 0.010000 ohm shunt."));
            EXPECT_EQ(ina.getCurrentMeasurementAccuracy(), kept);
        }
        // The reads follow the calibration through the same queue, so their answers already
        // reflect it and no separate wait for the chip is needed.
        ina.issueReadRegister(5);
        ina.issueReadCurrent();
        std::vector<OutputEvent> events;
        ASSERT_TRUE(waitUntil([&] {
            for (auto& e : ina.read()) events.push_back(e);
            return events.size() >= 2;
        }));
        ASSERT_EQ(events.size(), 2u);
        const std::uint16_t chip = std::get<RegisterValue>(events[0]).value;
        EXPECT_EQ(chip, kit->ina226->reg(5));
        EXPECT_EQ(chip, held ? calibration : chipKept);
        // What the host decodes with is what the chip computes with.
        EXPECT_DOUBLE_EQ(ina.getCurrentMeasurementAccuracy(), 0.00512 / chip / shunt);
        // The chip keeps whole counts, so the error must stay below one count. With calibration 1
        // a count is 0.512 A and 0.4 A reads as 0, which is still within the bound.
        EXPECT_LT(std::abs(std::get<CurrentValue>(events[1]).value - amperes), ina.getCurrentMeasurementAccuracy());
        // A refused calibration sent nothing: only the two register pointers of the reads.
        std::vector<std::vector<std::uint8_t>> sent{{0x05}, {0x04}};
        // A calibration that is held adds one write ahead of the two pointers: the register
        // number, then the high and low bytes. 8389 is 0x20C5 and goes out as 0x05, 0x20, 0xC5.
        if (held) sent.insert(sent.begin(), {0x05, std::uint8_t(calibration >> 8), std::uint8_t(calibration & 0xFF)});
        EXPECT_EQ(writesTo(*kit, sim::TestBoardIds::ina226, from), sent);
    }
    // The call returns the largest current that can be measured, the current per count times
    // 32768: about 0.512 A for this shunt.
    EXPECT_DOUBLE_EQ(ina.calibrateForMaximumAccuracy(shunt), 0.00512 / 32767 / shunt * 32768);
    ASSERT_TRUE(waitUntil([&] { return kit->ina226->reg(5) == 32767; }));
}

// Any register number reads a register of the ADS1119: even ones the configuration
// register, odd ones the status register.
TEST_F(MotherBoardTest, Ads1119RegisterReadsGoByParity) {
    using namespace plexo::adc::ads1119;
    TestBoard board(infoOf(*plugged, 1));
    auto& ads = board.getDaughterBoard(0).getAds1119();
    board.startReaderWriter();
    ads.configure({true, false, 2, true, 5});
    ads.startConversion();  // the status register's bit 7: a result is ready
    // 0xB9 is mux 5 in the top three bits, 0x10 and 0x01 for the two true flags, and rate 2 as
    // 0x08. Both conditions must hold before the writes are counted, so that the set-up commands
    // stay out of the list.
    ASSERT_TRUE(waitUntil([&] { return kit->ads1119->configuration() == 0xB9 && !kit->ads1119->poweredDown(); }));
    const std::size_t from = kit->i2c->writes().size();
    const std::vector<std::uint8_t> registers = {0, 1, 2, 3, 254, 255};
    for (auto r : registers) ads.issueReadRegister(r);
    std::vector<OutputEvent> events;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& e : ads.read()) events.push_back(e);
        return events.size() >= registers.size();
    }));
    ASSERT_EQ(events.size(), registers.size());
    const auto commands = writesTo(*kit, sim::TestBoardIds::ads1119, from);
    ASSERT_EQ(commands.size(), registers.size());
    for (std::size_t i = 0; i < registers.size(); ++i) {
        SCOPED_TRACE(int(registers[i]));
        const auto& value = std::get<RegisterValue>(events[i]);
        const bool status = registers[i] & 1;
        EXPECT_EQ(commands[i], std::vector<std::uint8_t>{std::uint8_t(status ? 0x24 : 0x20)});
        // The event carries the register that was actually read, not the number asked for: 254
        // comes back as 0 and 255 as 1.
        EXPECT_EQ(value.address, status ? 1 : 0);
        EXPECT_EQ(value.value, status ? 0x80 : 0xB9);
    }
    EXPECT_EQ(ads.getCurConfig().inputMuxSel, 5);
}

// Channel 15 addresses every output of the DAC7678 in the single-channel commands, as the
// chip reads it; 8 to 14 and above 15 name no output and are refused with nothing sent.
TEST_F(MotherBoardTest, Dac7678Channel15AddressesEveryOutput) {
    TestBoard board(infoOf(*plugged, 1));
    auto& dac = board.getDaughterBoard(0).getDac7678();
    board.startReaderWriter();
    // Waits until all eight channels hold the given input and output values together, so a command
    // that reached only some of them fails the check.
    auto each = [&](std::uint16_t input, std::uint16_t output) {
        return waitUntil([&] {
            for (std::uint8_t c = 0; c < 8; ++c)
                if (kit->dac7678->input(c) != input || kit->dac7678->output(c) != output) return false;
            return true;
        });
    };
    dac.writeChannel(15, 0x111);
    EXPECT_TRUE(each(0x111, 0));
    dac.updateChannel(15);
    EXPECT_TRUE(each(0x111, 0x111));
    dac.writeSingleChannelAndUpdate(15, 0x222);
    EXPECT_TRUE(each(0x222, 0x222));
    // Makes channel 3 differ from the rest, so the next command has to overwrite a pending input
    // as well.
    dac.writeChannel(3, 0x333);
    dac.writeSingleChannelAndUpdateAll(15, 0x444);
    EXPECT_TRUE(each(0x444, 0x444));

    const std::size_t from = kit->i2c->writes().size();
    // 8 and 14 are the ends of the gap below 15. Cut to four bits, 16 would become channel 0, and
    // 31 and 255 would become 15, so these three show that the number is checked whole.
    for (std::uint8_t channel : {8, 14, 16, 31, 255}) {
        SCOPED_TRACE(int(channel));
        EXPECT_TRUE(testutil::throwsWithText<std::out_of_range>(
            [&] { dac.writeChannel(channel, 1); },
            "DAC7678 channel " + std::to_string(channel) + " is outside 0..7 and is not 15 (every channel)."));
        EXPECT_THROW(dac.updateChannel(channel), std::out_of_range);
        EXPECT_THROW(dac.writeSingleChannelAndUpdate(channel, 1), std::out_of_range);
        EXPECT_THROW(dac.writeSingleChannelAndUpdateAll(channel, 1), std::out_of_range);
    }
    // A valid write closes the sequence. Once it has arrived, anything sent by the refused calls
    // before it would be in the list too.
    dac.writeSingleChannelAndUpdate(6, 0x666);
    ASSERT_TRUE(waitUntil([&] { return kit->dac7678->output(6) == 0x666; }));
    // The first byte joins command 3 with channel 6; the other two hold 0x666 moved to the top of
    // 16 bits, 0x6660.
    EXPECT_EQ(writesTo(*kit, sim::TestBoardIds::dac7678, from),
              (std::vector<std::vector<std::uint8_t>>{{0x36, 0x66, 0x60}}));
    for (std::uint8_t c = 0; c < 8; ++c) EXPECT_EQ(kit->dac7678->output(c), c == 6 ? 0x666 : 0x444) << int(c);
}

}  // namespace
