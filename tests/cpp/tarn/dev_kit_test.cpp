// The tarn dev kit on the emulated USB bus against the simulated chip: its start-up
// packets, routing, configuration through the model, read-backs and emitted events.
#include "sim/tarn_chip.hpp"
#include "sim/umockdev_bus.hpp"
#include "tarn/dev_kit.hpp"
#include "tarn/translation.hpp"
#include "usb/libusb_device.hpp"

#include "support/emulated_bus.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace {

using namespace std::chrono_literals;
using namespace tarn::event;
using testutil::waitUntil;

// Each layer owns the one inside it, so destroying the returned device also destroys the USB
// device opened at the plugged bus number and address.
std::unique_ptr<fxtree::FxTreeDevice> open(const sim::PluggedDevice& plugged) {
    return std::make_unique<fxtree::FxTreeDevice>(std::make_unique<usb::LibUSBDevice>(
        std::uint16_t(plugged.busNumber()), std::uint16_t(plugged.deviceAddress())));
}

// TearDown destroys the kit before the board is unplugged, so the kit never outlives the device it
// has open. The firmware goes last, with the fixture.
struct DevKitTest : ::testing::Test {
    std::unique_ptr<sim::TarnKitFirmware> firmware;
    std::shared_ptr<sim::PluggedDevice> plugged;
    std::unique_ptr<tarn::TarnDevKit> kit;

    void SetUp() override {
        REQUIRE_EMULATED_BUS();
        firmware = std::make_unique<sim::TarnKitFirmware>("TARN-KIT");
        plugged = sim::UmockdevBus::instance().plug(firmware->board);
        kit = std::make_unique<tarn::TarnDevKit>(open(*plugged));
    }
    void TearDown() override {
        kit.reset();
        plugged.reset();
    }
};

// Draining the queue is the only way to look at it, so the packets are put back in the same order
// before the step that sends them; otherwise the chip would never see its route. The mask keeps
// the format and the module number, as in 0x8200 for a route packet of module 2. The first payload
// byte, 0x40, is the route 64 awaited at the end.
TEST_F(DevKitTest, StartUpPacketsWaitUntilTheReaderWriterRuns) {
    std::vector<std::uint32_t> headers;
    std::vector<std::unique_ptr<plexo::PacketBuffer>> queued;
    while (auto packet = kit->getTxQueue().dequeue()) queued.push_back(std::move(*packet));
    for (const auto& packet : queued) headers.push_back(packet->header & 0xFF00);
    // Route packets of the chip interface, then the I2C master, cluster and ATIS modules.
    EXPECT_EQ(headers, (std::vector<std::uint32_t>{0x8200, 0x8100, 0x8300, 0x8400}));
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued[0]->header, 0x00008201u);
    EXPECT_EQ(queued[0]->byteCount, 2u);
    EXPECT_EQ(queued[0]->payload[0], 0x40);
    for (auto& packet : queued) kit->getTxQueue().enqueue(std::move(packet));
    EXPECT_TRUE(firmware->chip->routes().empty());

    kit->readWrite();
    ASSERT_TRUE(waitUntil([&] { return firmware->chip->routes() == std::vector<std::uint16_t>{64}; }));
}

TEST_F(DevKitTest, ConfigurationReachesTheChipAsTheModulePacksIt) {
    kit->startReaderWriter();
    tarn::configuration::TarnConfiguration config;
    config.dvs_layer.pass_sensor_events = true;
    config.readout.threshold = 5;
    kit->getModel().applyConfiguration(config);

    // The words the translation gives, by the packet kind the chip module sends them in.
    std::map<sim::TarnChip::Kind, std::vector<std::uint64_t>> expected;
    // Words are collected per kind because the module groups a batch by kind: order is kept within
    // a kind but not between kinds. The shifts repeat the packet layouts, and input interface
    // words keep the 48 bits that are sent.
    for (const auto& e : tarnConfigurationToEvent(config)) {
        if (const auto* w = std::get_if<WriteRegisterValue>(&e))
            expected[sim::TarnChip::registerWrite].push_back(w->data | w->index << 16 | std::uint64_t(w->layer) << 22);
        else if (const auto* m = std::get_if<WriteMemoryValue>(&e))
            expected[sim::TarnChip::memoryWrite].push_back(m->data | m->address << 9 | std::uint64_t(m->layer) << 22);
        else
            expected[sim::TarnChip::inputInterface].push_back(encodeInputInterfaceEvent(e) & 0xFFFFFFFFFFFF);
    }
    ASSERT_FALSE(expected[sim::TarnChip::registerWrite].empty());
    // Waiting for at least the expected count lets surplus words show up as a mismatch below
    // instead of a timeout. The lambda copies kind by name because C++17 lambdas cannot capture
    // structured bindings.
    for (const auto& [kind, words] : expected)
        EXPECT_TRUE(waitUntil([&, kind = kind, count = words.size()] { return firmware->chip->words(kind).size() >= count; }));
    for (const auto& [kind, words] : expected) EXPECT_EQ(firmware->chip->words(kind), words) << int(kind);
}

TEST_F(DevKitTest, ReadBacksAndEmittedEventsReachTheSourceNode) {
    graph::nodes::BufferSinkNode<OutputEvent> sink;
    ASSERT_TRUE(kit->getModelSourceNode().addDestination(sink.getInputChannel()));
    kit->startReaderWriter();

    WriteRegisterValue reg;
    reg.layer = 3, reg.index = 9, reg.data = 0x5A;
    WriteMemoryValue mem;
    mem.layer = 2, mem.address = 0x123, mem.data = 0x1AB;
    ReadRegisterValue readReg;
    readReg.layer = 3, readReg.index = 9;
    ReadMemoryValue readMem;
    readMem.layer = 2, readMem.address = 0x123;
    kit->getModel().write({reg, mem});
    // Register writes leave before memory writes, so once the memory word has arrived the register
    // can be checked without waiting.
    ASSERT_TRUE(waitUntil([&] { return firmware->chip->memoryValue(2, 0x123) == 0x1AB; }));
    EXPECT_EQ(firmware->chip->registerValue(3, 9), 0x5A);
    kit->getModel().write({readMem, readReg});
    // The register value comes first although its read was named second, because register reads
    // are sent before memory reads.
    EXPECT_EQ(sink.getNEvents(2, 30s, {}),
              (std::vector<OutputEvent>{RegisterValue{3, 9, 0x5A, 0}, MemoryValue{2, 0x123, 0x1AB, 0}}));

    std::vector<std::uint64_t> words;
    // k % 9 keeps the selector within 0 to 8, so each word is a spike, and k as feature and
    // timestamp makes each one distinct. Forty words are 320 bytes, more than one packet can
    // state, so order is also checked across packets.
    for (std::uint64_t k = 0; k < 40; ++k) words.push_back((k % 9) << 24 | k << 14 | 1 << 7 | 2 | k << 32);
    firmware->chip->emit(words);
    std::vector<OutputEvent> emitted;
    for (auto w : words) emitted.push_back(decodeOutputEvent(w));
    EXPECT_EQ(sink.getNEvents(words.size(), 30s, {}), emitted);
}

TEST_F(DevKitTest, ChipInterfaceActionsAndConfiguration) {
    kit->startReaderWriter();
    auto& module = kit->getIoModule();
    module.assertReset();
    module.pulseReadoutClk();
    module.deassertReset();
    module.writeConfig(2, 15);
    // The codes are those of assert, pulse and deassert, in call order. The configuration write is
    // a different packet format and is awaited on its own.
    ASSERT_TRUE(waitUntil([&] { return firmware->chip->actions().size() == 3; }));
    EXPECT_EQ(firmware->chip->actions(), (std::vector<std::uint16_t>{4, 7, 5}));
    ASSERT_TRUE(waitUntil([&] { return !firmware->chip->configWrites().empty(); }));
    EXPECT_EQ(firmware->chip->configWrites(), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{2, 15}}));
}

TEST_F(DevKitTest, WrapperReadsWholeBlocksAndRefusesBadCounts) {
    // A block is 1024 bytes, so eight give 8192. Counts outside the range are refused with an
    // exception, not clamped.
    EXPECT_EQ(kit->getBoardWrapper().readPlexoEndpoint(8).size(), 8192u);
    EXPECT_THROW(kit->getBoardWrapper().readPlexoEndpoint(-1), std::out_of_range);
    EXPECT_THROW(kit->getBoardWrapper().readPlexoEndpoint(plexo::maxReadBlocks + 1), std::out_of_range);
    kit->getBoardWrapper().setFx3Led(true);
    kit->getBoardWrapper().programFpgaFromFlash(1, 2);
    ASSERT_EQ(firmware->fxTree->fpgaFlashConfigurations().size(), 1u);
    EXPECT_EQ(firmware->fxTree->fpgaFlashConfigurations()[0], (std::pair<std::uint32_t, std::uint32_t>{1, 7}));  // the FX3 adds 5
}

// A manual step is allowed only while the background loop is stopped, and the loop can be started
// again afterwards. The final reset destroys the kit with the loop running, so the destructor has
// to end it; TearDown then resets an empty pointer, which does nothing.
TEST_F(DevKitTest, AStepWhileTheReaderWriterRunsIsRefusedAndDestructionStopsIt) {
    kit->startReaderWriter();
    EXPECT_THROW(kit->readWrite(), std::logic_error);
    kit->stopReaderWriter();
    kit->readWrite();
    kit->startReaderWriter();
    kit.reset();
}

}  // namespace
