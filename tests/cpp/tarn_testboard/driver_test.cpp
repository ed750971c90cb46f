// The test board driver through libusb against a simulated test board: control packets,
// event batches both ways, BIST results, FPGA loading with the reset pulse, the transfer
// and plot threads, and the camera next to the board.
#include "tarn/model.hpp"
#include "tarn/translation.hpp"
#include "tarn/testboard.hpp"

#include "graph/nodes/source_sink.hpp"
#include "sim/event_camera.hpp"
#include "sim/tarn_test_board.hpp"
#include "sim/umockdev_bus.hpp"

#include "support/bytes.hpp"
#include "support/emulated_bus.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
namespace ev = tarn::event;
using Words = std::vector<sim::TarnChipWord>;

// Holds a simulated board, its place on the emulated bus and a driver opened on it. No transfer
// thread runs after SetUp: a test either steps transfers itself through pump and readEvents, or
// starts the thread through configure or the reader-writer.
struct TestboardTest : ::testing::Test {
    std::unique_ptr<sim::TarnTestBoard> board;
    std::shared_ptr<sim::PluggedDevice> plugged;
    std::unique_ptr<tarn::OkTestboardDriver> driver;

    void SetUp() override {
        REQUIRE_EMULATED_BUS();
        // The board must exist before it is plugged, and must be plugged before the driver opens,
        // because the driver finds it by the bus number and device address that plugging gives.
        board = std::make_unique<sim::TarnTestBoard>("TB-1");
        plugged = sim::UmockdevBus::instance().plug(board->module);
        driver = tarn::openTestboard(plugged->busNumber(), plugged->deviceAddress());
        // Takes the pause out of configure, so tests that load a bit file do not sit through it.
        driver->configurePause = 0ms;
    }
    void TearDown() override {
        // The reverse of SetUp: the driver goes while the device it talks to is still plugged. A
        // test that already reset the driver is fine, since resetting an empty unique_ptr does
        // nothing.
        driver.reset();
        plugged.reset();
        board.reset();
    }

    // Transfer steps until the condition holds.
    bool pump(const std::function<bool()>& done) {
        // Each round makes one transfer step before it checks, so a condition set by that step is
        // seen in the same round. Use it only while the transfer thread is stopped, as a step does
        // nothing next to a running thread.
        return testutil::waitUntil([&] {
            driver->readWrite();
            return done();
        });
    }
    // Output events until `count` arrived.
    std::vector<ev::OutputEvent> readEvents(std::size_t count) {
        // Gathers across steps because one read may return only part of the events. The last batch
        // is appended whole, so the result can exceed count. The outcome of pump is dropped: after
        // a timeout the list is short, and the caller's comparison fails.
        std::vector<ev::OutputEvent> events;
        pump([&] {
            auto more = driver->read();
            events.insert(events.end(), more.begin(), more.end());
            return events.size() >= count;
        });
        return events;
    }
};

// Queues one packet for each driver command without moving anything, then checks at the simulated
// modules which one received what.
TEST_F(TestboardTest, ControlPacketsReachTheirModules) {
    driver->writeConfig(0x0102, 0xA0B0);
    driver->writeBistConfig(3, 4);
    driver->pulseReadout();
    driver->pulseBias();
    driver->resetRegisters();
    driver->assertReset();
    driver->deassertReset();
    driver->writeRoute();
    driver->enableBist();
    driver->disableBist();
    driver->startBist();
    using Routes = std::vector<std::vector<std::uint16_t>>;
    // startBist was queued last, so its action at the BIST module serves as the sign that the
    // packets before it have gone out too.
    ASSERT_TRUE(pump([&] { return board->bist->actions().size() == 1; }));
    EXPECT_EQ(board->chip->configWrites(), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0x0102, 0xA0B0}}));
    EXPECT_EQ(board->bist->configWrites(), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{3, 4}}));
    // One action number per call, in call order: pulseReadout gives 7, pulseBias 6, resetRegisters
    // 2, assertReset 4 and deassertReset 5.
    EXPECT_EQ(board->chip->actions(), (std::vector<std::uint16_t>{7, 6, 2, 4, 5}));
    // The third route equals the first: after enableBist switched the chip to 2048, disableBist
    // puts back 64.
    EXPECT_EQ(board->chip->routes(), (Routes{{64}, {2048}, {64}}));
    EXPECT_EQ(board->bist->routes(), (Routes{{64, 257}, {0, 0}}));
    EXPECT_EQ(board->bist->actions(), (std::vector<std::uint16_t>{240}));
    // Configuration, action and route packets must not be counted as event words.
    EXPECT_TRUE(board->chip->words().empty());
}

TEST_F(TestboardTest, EventBatchesBothWays) {
    std::vector<ev::InputEvent> events;
    // 43 is one more than fits: at six bytes a word, 42 words fill 252 of a packet's 256 bytes, so
    // the last event needs a second packet.
    for (int i = 0; i < 43; ++i) events.push_back(ev::RouterEvent{1, std::uint16_t(i), 2, 3});
    // The spike is queued before the register write but expected after it, because packing orders
    // events by group and not by arrival.
    events.push_back(ev::Spike{0, 5, 6, 7, 1000});
    events.push_back(ev::WriteRegisterValue{1, 2, 3});
    driver->write(events);
    // 43 interface words, one register write and one spike make 45.
    ASSERT_TRUE(pump([&] { return board->chip->words().size() == 45; }));
    Words expected;
    // Interface words travel as six bytes, so only the low 48 bits of the encoded word can reach
    // the chip.
    for (int i = 0; i < 43; ++i)
        expected.push_back({1, ev::encodeInputInterfaceEvent(events[std::size_t(i)]) & 0xFFFFFFFFFFFFull});
    expected.push_back({3, 1u << 22 | 2u << 16 | 3u});
    // The time 1000 fills the upper 32 bits. Below it, 5 sits above two 7-bit fields holding 6 and
    // 7.
    expected.push_back({sim::TarnChipWord::spikeWords, 1000ull << 32 | 5u << 14 | 6u << 7 | 7u});
    EXPECT_EQ(board->chip->words(), expected);
    EXPECT_EQ(board->chip->malformedPackets(), 0u);

    // Output words of every kind, more than one packet of event words.
    std::vector<std::uint64_t> words;
    // 40 words of 8 bytes are 320 bytes, more than the 256 a packet can count. Having the index in
    // two places makes each word distinct, so a lost or swapped word shows.
    for (std::uint64_t i = 0; i < 40; ++i) words.push_back(i << 20 | i);
    board->chip->emit(words);
    // The numbers 8, 9 and 11 select the register, memory and probe decoders. Two values sent
    // together must come back as two events.
    board->chip->emitValues(8, {0x11, 0x22});
    board->chip->emitValues(9, {0x33});
    board->chip->emitValues(11, {0x44});
    std::vector<ev::OutputEvent> wanted;
    for (auto w : words) wanted.push_back(ev::decodeOutputEvent(w));
    wanted.push_back(ev::decodeRegisterValueEvent(0x11));
    wanted.push_back(ev::decodeRegisterValueEvent(0x22));
    wanted.push_back(ev::decodeMemoryValueEvent(0x33));
    wanted.push_back(ev::decodeProbeValueEvent(0x44));
    EXPECT_EQ(readEvents(wanted.size()), wanted);
}

TEST_F(TestboardTest, BistResultsComeBackDecoded) {
    // Both results leave the top 16 bits clear, since a BIST record carries only six bytes. They
    // are set before startBist so that they are ready when the run is asked for.
    board->bist->setResults({0x0000AABBCCDDEEFFull, 0x0000000000000001ull});
    driver->enableBist();
    driver->startBist();
    EXPECT_EQ(readEvents(2), (std::vector<ev::OutputEvent>{ev::decodeBistValueEvent(0xAABBCCDDEEFFull),
                                                           ev::decodeBistValueEvent(1)}));
}

TEST_F(TestboardTest, ConfigureLoadsTheFpgaPulsesTheResetAndStartsTransfers) {
    const std::string bitFile = testutil::tempPath("board.bit");
    // The explicit length covers the six letters and the four bytes after them.
    std::ofstream(bitFile, std::ios::binary) << std::string("header\xFF\x12\x34\x56", 10);
    // Drops the transfers made while opening, so the log read below holds only what configure
    // sends.
    board->module->clearLog();

    EXPECT_TRUE(driver->configure(bitFile, true));
    EXPECT_EQ(board->module->stats().configurations, 1u);
    std::vector<std::uint8_t> wire0;
    for (const auto& t : board->module->log())
        if (t.kind == sim::OkTransfer::Kind::wireIn) wire0.push_back(t.bytes.at(0));
    // The reset pulse is seen as 0 and then 1 in the first byte of the wire-in transfers, and the
    // wire stays at 1 afterwards.
    EXPECT_EQ(wire0, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(board->module->wireIns()[0], 1u);
    ASSERT_TRUE(driver->getReaderWriter().isRunning());

    // The thread moves the packets; a transfer step asked for meanwhile does nothing.
    driver->pulseReadout();
    driver->readWrite();
    // Waits without pump, since the running thread has to deliver the packet by itself.
    EXPECT_TRUE(testutil::waitUntil([&] { return board->chip->actions() == std::vector<std::uint16_t>{7}; }));
    board->chip->emit({42});
    std::vector<ev::OutputEvent> events;
    EXPECT_TRUE(testutil::waitUntil([&] {
        auto more = driver->read();
        events.insert(events.end(), more.begin(), more.end());
        return !events.empty();
    }));
    EXPECT_EQ(events, std::vector<ev::OutputEvent>{ev::decodeOutputEvent(42)});

    EXPECT_TRUE(driver->sendReset());
    // A bit file that cannot be found is reported by the return value, not by an exception.
    EXPECT_FALSE(driver->configure(::testing::TempDir() + "/absent.bit", false));
}

TEST_F(TestboardTest, AResetThatCannotBeSentFailsInBoundedTime) {
    const std::string bitFile = testutil::tempPath("board.bit");
    std::ofstream(bitFile, std::ios::binary) << std::string("\xFF\x01", 2);
    board->module->refuseWireIns(true);
    driver->resetRetryLimit = 1500ms;
    // A single sendReset reports the refusal by returning false. configure instead keeps trying
    // until resetRetryLimit has passed, and then throws.
    EXPECT_FALSE(driver->sendReset());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW_TEXT(driver->configure(bitFile, true), std::runtime_error,
                      "Error: the test board's reset (wire-in 0) could not be sent for 1500 ms");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    // The failure comes before the transfer thread is started, although configure was asked to
    // start it.
    EXPECT_FALSE(driver->getReaderWriter().isRunning());
    board->module->refuseWireIns(false);
    // A failed attempt leaves the driver usable: once wire-ins are accepted, the same file loads.
    // The false argument leaves the thread stopped.
    EXPECT_TRUE(driver->configure(bitFile, false));
    EXPECT_FALSE(driver->getReaderWriter().isRunning());
}

// The board as the device API of a tarn model: a configuration applied through the model
// reaches the chip, and the chip's output reaches a buffer sink through the model's source.
TEST_F(TestboardTest, DrivenByATarnModel) {
    // The driver moves into the model below, which empties the fixture's pointer, so this raw
    // pointer is kept to recognise the object later.
    auto* testboard = driver.get();
    testboard->getReaderWriter().start();
    tarn::TarnModel model(std::move(driver));
    graph::nodes::BufferSinkNode<ev::OutputEvent> sink;
    // The sink is connected before the chip emits anything, so no output can pass it by.
    ASSERT_TRUE(model.getSourceNode().addDestination(sink.getInputChannel()));

    tarn::configuration::TarnConfiguration configuration;
    configuration.readout.threshold = 9;
    model.applyConfiguration(configuration);
    // The same conversion gives the expected number of words, so the test need not know how many
    // registers a configuration covers.
    const auto written = ev::tarnConfigurationToEvent(configuration);
    ASSERT_TRUE(board->chip->waitForWords(written.size(), 30s));
    EXPECT_EQ(board->chip->words().size(), written.size());

    board->chip->emit({1ull << 32 | 3, 2ull << 32 | 4});
    const auto events = sink.getNEvents(2, 30000ms, {});
    EXPECT_EQ(events, (std::vector<ev::OutputEvent>{ev::decodeOutputEvent(1ull << 32 | 3),
                                                    ev::decodeOutputEvent(2ull << 32 | 4)}));

    // Released, the board leaves the model's thread behind it stopped.
    driver.reset(static_cast<tarn::OkTestboardDriver*>(model.releaseDeviceAPI().release()));
    // Ownership is back with the fixture, so TearDown again destroys the driver ahead of the
    // device.
    EXPECT_EQ(driver.get(), testboard);
    board->chip->emit({5});
    EXPECT_TRUE(readEvents(1) == std::vector<ev::OutputEvent>{ev::decodeOutputEvent(5)});
}

TEST_F(TestboardTest, WithoutADeviceNothingIsLoaded) {
    auto plexo = std::make_unique<plexo::Plexo>();
    // The queues belong to the object that plexo points to. Moving the unique_ptr into the driver
    // does not move that object, so the queues stay where they are.
    auto readerWriter = std::make_unique<plexo::OkReaderWriter<opalkelly::OpalKellyDevice>>(nullptr, plexo->txQueue,
                                                                                            plexo->rxQueue);
    tarn::OkTestboardDriver bare(std::move(plexo), std::move(readerWriter));
    bare.configurePause = 1h;  // never waited for
    EXPECT_FALSE(bare.configure("any.bit", true));
    EXPECT_FALSE(bare.sendReset());
    EXPECT_FALSE(bare.getReaderWriter().isRunning());
    bare.pulseReadout();  // queued, never sent
    EXPECT_TRUE(bare.read().empty());
}

TEST_F(TestboardTest, PlotThreadStopsWithTheBoard) {
    driver->startDvsPlot();
    // A second start while plotting is accepted, and one stop still ends it: starts are not
    // counted.
    driver->startDvsPlot();
    EXPECT_TRUE(driver->plotRunning());
    driver->stopDvsPlot();
    EXPECT_FALSE(driver->plotRunning());
    driver->startDvsPlot();
    driver.reset();  // joins it
}

TEST_F(TestboardTest, CameraNextToTheBoard) {
    auto camera = std::make_shared<sim::EventCamera>(sim::CameraModel::davis346(), "CAM-TB");
    auto pluggedCamera = sim::UmockdevBus::instance().plug(camera);
    // The serial number, bus number and address match the plugged camera, so openDavis can find
    // it.
    const device::DeviceInfo info("CAM-TB", pluggedCamera->busNumber(), pluggedCamera->deviceAddress(), 0, "Davis 346", 0);
    driver->closeDavis();  // none open: nothing happens
    EXPECT_FALSE(driver->davisOpen());
    driver->openDavis(info);
    EXPECT_TRUE(driver->davisOpen());
    // Streaming is polled because it may begin some time after openDavis returns.
    EXPECT_TRUE(testutil::waitUntil([&] { return camera->streaming(); }));
    driver->openDavis(info);  // replaces the running one
    EXPECT_TRUE(driver->davisOpen());
    driver->closeDavis();
    EXPECT_FALSE(driver->davisOpen());
    EXPECT_TRUE(testutil::waitUntil([&] { return !camera->streaming(); }));
    // The driver goes before the camera is unplugged. Left to TearDown, it would outlive the local
    // pluggedCamera.
    driver.reset();
    pluggedCamera.reset();
}

}  // namespace
