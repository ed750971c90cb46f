// The pelmo dev kit through libusb against the simulated kit: discovery by chip-set id,
// a configuration reaching the chip, registers read back, spikes in and out, readouts
// and the supply measurements.
#include "pelmo/daughter_board.hpp"
#include "sim/pelmo_chip.hpp"
#include "sim/umockdev_bus.hpp"

#include "../pelmo/fixtures.hpp"
#include "support/emulated_bus.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace pelmo;
using namespace pelmo::event;

using testutil::waitUntil;

// Checks the conversion from ADC readings to current and power on its own, then runs a whole kit
// against simulated firmware. The kit tests plug firmware into the emulated bus, find it through
// the discoverer, open it and compare what the simulated chip recorded with what was asked for.
// Data comes back through a sink node attached to the model or through readPower(). Transfers run
// in the background, so the tests poll with waitUntil() before they compare.
TEST(PelmoFunctions, PowerFromAdcReadings) {
    // The current is reading * 2.5 / 32768 / 1000, so 32768 gives 0.0025.
    EXPECT_DOUBLE_EQ(calculateCurrentConsumption(32768), 0.0025);
    EXPECT_DOUBLE_EQ(calculateCurrentConsumption(65535), 65535 * 2.5 / 32768 / 1000);
    // Channel 1 multiplies the current by 1.1, and channels 0 and 7 by 2.5: 0.0025 * 1.1 = 0.00275
    // and 0.0025 * 2.5 = 0.00625.
    EXPECT_DOUBLE_EQ(calculatePowerConsumption(1, 0.0025), 0.00275);
    EXPECT_DOUBLE_EQ(calculatePowerConsumption(0, 0.0025), 0.00625);
    EXPECT_DOUBLE_EQ(calculatePowerConsumption(7, 2.0), 5.0);
    plexo::adc::ads1119::Sample io, core;
    io.address = {0, 1, true, false};
    io.value = 32768;
    core.address = {1, 1, true, false};
    core.value = 32768;
    // The register value yields nothing, while each sample yields a current followed by a power.
    // Entries 0 and 1 therefore belong to io, 2 and 3 to core.
    const auto measured = decodeAdcData({plexo::adc::ads1119::RegisterValue{}, io, core});
    ASSERT_EQ(measured.size(), 4u);
    const auto& current = std::get<CurrentMeasurement>(measured[2]);
    const auto& power = std::get<PowerMeasurement>(measured[3]);
    EXPECT_EQ(current.channel, 1);
    EXPECT_DOUBLE_EQ(current.value, 0.0025);
    EXPECT_EQ(power.channel, 1);
    EXPECT_DOUBLE_EQ(power.value, 0.00275);
    EXPECT_DOUBLE_EQ(std::get<PowerMeasurement>(measured[1]).value, 0.00625);
}

struct PelmoKitTest : ::testing::Test {
    std::vector<std::unique_ptr<sim::PelmoKitFirmware>> kits;
    std::vector<std::shared_ptr<sim::PluggedDevice>> plugged;

    void SetUp() override { REQUIRE_EMULATED_BUS(); }
    // Lets go of the plugged devices while the firmware objects in kits still exist.
    void TearDown() override { plugged.clear(); }

    // The chip-set id is set before the board is plugged in, so it is in place when the device
    // appears. The returned reference stays valid when more kits are added, because the vector
    // holds pointers.
    sim::PelmoKitFirmware& plug(const std::string& serial, std::uint8_t chipSetId = 5) {
        kits.push_back(std::make_unique<sim::PelmoKitFirmware>(serial));
        kits.back()->fxTree->setChipSetId(chipSetId);
        plugged.push_back(sim::UmockdevBus::instance().plug(kits.back()->board));
        return *kits.back();
    }

    // Keeps just the devices this test plugged in, matched by bus number and address, so other
    // devices on the bus cannot change the counts.
    std::vector<device::DeviceInfo> discovered() const {
        std::vector<device::DeviceInfo> mine;
        for (auto& info : PelmoDiscoverer().getDevices())
            for (const auto& p : plugged)
                if (info.usb_bus_number == p->busNumber() && info.usb_device_address == p->deviceAddress())
                    mine.push_back(info);
        return mine;
    }
};

TEST_F(PelmoKitTest, DiscoveryKeepsChipSetFive) {
    plug("PELMO-A");
    plug("TARN2-B", 4);
    plug("PELMO-C");
    const auto found = discovered();
    ASSERT_EQ(found.size(), 2u);
    for (const auto& info : found) {
        EXPECT_EQ(info.device_type_name, "PelmoDevKit");
        EXPECT_EQ(info.daughter_board_num, 1);
        // rfind() with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(info.serial_number.rfind("PELMO", 0), 0u) << info.serial_number;
    }
    {
        PelmoDevKit kit(found[0]);  // a kit this process holds open is not opened again
        EXPECT_EQ(discovered().size(), 1u);
    }
    EXPECT_EQ(discovered().size(), 2u);
    // A device whose chip-set id is missing makes the whole discovery throw, even though the two
    // matching kits are still plugged in.
    kits[1]->fxTree->setChipSetId(std::nullopt);
    EXPECT_THROW(PelmoDiscoverer().getDevices(), std::runtime_error);
}

TEST_F(PelmoKitTest, ConfigurationSpikesReadoutsAndPower) {
    auto& firmware = plug("PELMO-1");
    auto found = discovered();
    ASSERT_EQ(found.size(), 1u);
    PelmoDevKit kit(found[0]);
    ASSERT_EQ(kit.getDaughterBoardCount(), 1u);
    auto& board = kit.getDaughterBoard(0);
    graph::nodes::BufferSinkNode<OutputEvent> sink;
    // The sink is connected before the transfers start, so no early output is missed.
    ASSERT_TRUE(const_cast<PelmoModel::SourceNode&>(board.getModelSourceNode()).addDestination(sink.getInput()));
    kit.startReaderWriter();

    auto config = pelmotest::sized(2, 2, 3, 2);
    pelmotest::set(config.input.weights, 1, 0, -4);
    pelmotest::set(config.reservoir.weights, 0, 2, 5);
    config.reservoir.neurons[1].threshold = -2;
    config.debug.monitors = {1, 2, 3, 4};
    const_cast<PelmoModel&>(board.getModel()).applyConfiguration(config);
    const auto events = pelmoConfigurationToEvent(config);

    // Every write reaches the chip, in order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected, got;
    for (const auto& e : events) {
        if (const auto* r = std::get_if<WriteRegisterValue>(&e)) expected.emplace_back(r->address, r->data);
        if (const auto* m = std::get_if<WriteMemoryValue>(&e)) expected.emplace_back(m->address, m->data);
    }
    // Several writes can share a command, so progress is counted in data words, not commands.
    ASSERT_TRUE(waitUntil([&] {
        std::size_t words = 0;
        for (const auto& c : firmware.chip->commands()) words += c.data.size();
        return words >= expected.size();
    }));
    for (const auto& c : firmware.chip->commands()) {
        EXPECT_TRUE(c.write);
        // Word i of a command belongs to address + i. Unrolling the commands this way makes them
        // comparable with the single writes, order included.
        for (std::size_t i = 0; i < c.data.size(); ++i) got.emplace_back(c.address + i, c.data[i]);
    }
    EXPECT_EQ(got, expected);
    // The weight -4 is stored as 32-bit two's complement: 2^32 - 4 = 0xFFFFFFFC.
    EXPECT_EQ(firmware.chip->memoryValue(256 + 2), 0xFFFFFFFCu);
    // Two monitors share a register, the first in the low half: 1 and 2 give 0x00020001 in
    // register 22, and 3 and 4 give 0x00040003 in register 23.
    EXPECT_EQ(firmware.chip->registerValue(22), 0x00020001u);
    EXPECT_EQ(firmware.chip->configWrites().size(), 7u);
    EXPECT_EQ(firmware.chip->actions(), (std::vector<std::uint16_t>{1, 0}));

    auto& chip = board.getIoModule();
    // Address 38289 holds the threshold of reservoir neuron 1, set to -2 above, so it reads back
    // as 0xFFFFFFFE.
    chip.write({ReadRegisterValue{22}, ReadRegisterValue{23}, ReadMemoryValue{38289}, Spike{3, 100}, Spike{1, 200}});
    firmware.chip->setReadoutValues({1, -1, 7});
    chip.doReadout();
    std::vector<OutputEvent> out;
    ASSERT_TRUE(waitUntil([&] {
        auto more = sink.getEvents();
        out.insert(out.end(), more.begin(), more.end());
        return out.size() >= 6;
    }));
    // The simulated chip returns each spike one time step later, 100 as 101, and readout values
    // that were not set come back as 0.
    EXPECT_EQ(out, (std::vector<OutputEvent>{RegisterValue{22, 0x00020001}, RegisterValue{23, 0x00040003},
                                             MemoryValue{38289, 0xFFFFFFFE}, Spike{3, 101}, Spike{1, 201},
                                             Readout{{1, -1, 7, 0, 0, 0, 0, 0}, 0}}));
    auto& module = static_cast<PlexoModule&>(chip);
    // Covers the configuration writes as well as the reads: each must have been matched with its
    // reply.
    EXPECT_TRUE(waitUntil([&] { return module.getPendingCommandCount() == 0; }));
    EXPECT_EQ(module.getUnmatchedReplyCount(), 0u);

    // Unanswered commands never hold the model up; they are given up once later replies pass them.
    firmware.chip->setAnswering(false);
    chip.write({ReadRegisterValue{1}});
    // Answering may resume only after the chip has taken this read; otherwise it could still be
    // answered and nothing would be given up.
    ASSERT_TRUE(waitUntil([&] { return firmware.chip->commands().back().address == 1; }));
    firmware.chip->setAnswering(true);
    chip.write({Spike{2, 5}, ReadRegisterValue{8}});
    out.clear();
    ASSERT_TRUE(waitUntil([&] {
        auto more = sink.getEvents();
        out.insert(out.end(), more.begin(), more.end());
        return out.size() >= 2;
    }));
    EXPECT_EQ(out, (std::vector<OutputEvent>{Spike{2, 6}, RegisterValue{8, 0}}));
    // The reply for register 8 passed the silent read of register 1, which is then counted as
    // unanswered.
    EXPECT_EQ(module.getUnansweredCommandCount(), 1u);

    firmware.ads1119->setInput(3, 32768);
    // Half the reading of the other input gives half the current, 0.00125, which channel 1
    // multiplies by 1.1 below.
    firmware.ads1119->setInput(4, 16384);
    board.initAdc();
    board.measureIoPower();
    board.measureCorePower();
    std::vector<Measurement> power;
    ASSERT_TRUE(waitUntil([&] {
        auto more = board.readPower();
        power.insert(power.end(), more.begin(), more.end());
        // Each of the two measurements yields a current and a power, and they may arrive over
        // several calls.
        return power.size() >= 4;
    }));
    ASSERT_EQ(power.size(), 4u);
    EXPECT_EQ(std::get<CurrentMeasurement>(power[0]).channel, 0);
    EXPECT_DOUBLE_EQ(std::get<CurrentMeasurement>(power[0]).value, 0.0025);
    EXPECT_DOUBLE_EQ(std::get<PowerMeasurement>(power[1]).value, 0.00625);
    EXPECT_EQ(std::get<CurrentMeasurement>(power[2]).channel, 1);
    EXPECT_DOUBLE_EQ(std::get<PowerMeasurement>(power[3]).value, 0.00125 * 1.1);
    kit.stopReaderWriter();
}

}  // namespace
