// The Opal Kelly packet pump over the simulated module's packet image, through libusb.
#include "support/emulated_bus.hpp"
#include "support/wait.hpp"

#include "opalkelly/opal_kelly_device.hpp"
#include "plexo/plexo.hpp"
#include "plexo/ok_reader_writer.hpp"
#include "sim/opal_kelly_module.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Kind = sim::OkTransfer::Kind;

namespace {

using OkReaderWriter = plexo::OkReaderWriter<opalkelly::OpalKellyDevice>;

// Each word adds four bytes to the payload, so {1, 2, 3} makes a byteCount of 12. prepToSend()
// comes last, after the payload is complete. Whoever ends up with the buffer hands it back through
// putPacketBuffer, as the tests below do with what they receive.
std::unique_ptr<plexo::PacketBuffer> ev32Packet(std::uint8_t moduleId, std::vector<std::uint32_t> words) {
    auto p = plexo::Plexo::getRawPacketBuffer(moduleId, plexo::ExtAction, plexo::Ev32);
    for (auto w : words) p->push_back(w, 4);
    p->prepToSend();
    return p;
}

struct OkPump : ::testing::Test {
    std::shared_ptr<sim::OkPacketImage> image = std::make_shared<sim::OkPacketImage>();
    std::shared_ptr<sim::OpalKellyModule> module;
    std::shared_ptr<sim::PluggedDevice> plugged;
    std::unique_ptr<opalkelly::OpalKellyDevice> device;
    // Declared before rw because the pump works on these same queue objects and must not outlive
    // them.
    plexo::PacketQueue tx, rx;
    std::unique_ptr<OkReaderWriter> rw;

    void SetUp() override {
        REQUIRE_EMULATED_BUS();
        // Module 2 sends back what it gets, so packets addressed to id 2 return as input for the
        // pump.
        image->board().addModule(2, std::make_shared<sim::LoopbackModule>());
        image->board().setCreditWords(600);
        module = std::make_shared<sim::OpalKellyModule>(sim::OpalKellyModule::stackProductId, "OK-RW", image);
        plugged = sim::UmockdevBus::instance().plug(module);
        // The device is opened by bus number and address, which exist only once the module is
        // plugged.
        device = std::make_unique<opalkelly::OpalKellyDevice>(
            std::make_unique<usb::LibUSBDevice>(plugged->busNumber(), plugged->deviceAddress()), "");
        rw = std::make_unique<OkReaderWriter>(*device, tx, rx);
    }
    void TearDown() override {
        // Reverse order of SetUp: the pump uses the device, and the device uses the plugged
        // module.
        rw.reset();
        device.reset();
        plugged.reset();
    }
};

TEST_F(OkPump, SingleStepsUseTheBlockPipes) {
    tx.enqueue(ev32Packet(2, {1, 2, 3}));
    rw->singleShotReadWrite();  // reads the credit, then writes the packet
    rw->singleShotReadWrite();  // reads the echo
    ASSERT_EQ(rx.size(), 1u);   // no dispatcher: the receive queue
    auto echoed = rx.dequeue();
    EXPECT_EQ((*echoed)->byteCount, 12u);
    // Byte 4 is the low byte of the second word, 2, because words lie low byte first.
    EXPECT_EQ((*echoed)->payload[4], 2);
    plexo::Plexo::putPacketBuffer(std::move(*echoed));

    std::vector<sim::OkTransfer> reads, writes;
    for (auto& t : module->log()) {
        if (t.kind == Kind::pipeOutSetup) reads.push_back(t);
        if (t.kind == Kind::pipeInSetup) writes.push_back(t);
    }
    // One read per step but one write in total, since the second step found tx empty.
    ASSERT_EQ(reads.size(), 2u);
    const auto readSetup = opalkelly::pipeSetupBlock(16384, 1024, 0xA0);
    EXPECT_EQ(reads[0].bytes, std::vector<std::uint8_t>(readSetup.begin(), readSetup.end()));
    ASSERT_EQ(writes.size(), 1u);
    // The three-word packet still goes out as a full 1024-byte block.
    const auto writeSetup = opalkelly::pipeSetupBlock(1024, 1024, 0x80);
    EXPECT_EQ(writes[0].bytes, std::vector<std::uint8_t>(writeSetup.begin(), writeSetup.end()));
    EXPECT_EQ(rw->getDeviceCredit(), 600u);
}

TEST_F(OkPump, ThreadMovesPacketsToTheDispatcherWithinCredit) {
    auto dispatcher = std::make_shared<plexo::PacketDispatcher>();
    std::mutex mutex;
    std::vector<std::uint32_t> firstWords;
    dispatcher->setDispatchEntryEv32(2, [&](std::unique_ptr<plexo::PacketBuffer> p) {
        // Copied out with memcpy, so the payload bytes need no particular alignment.
        std::uint32_t w;
        std::memcpy(&w, p->payload, 4);
        {
            std::lock_guard<std::mutex> lock(mutex);
            firstWords.push_back(w);
        }
        plexo::Plexo::putPacketBuffer(std::move(p));
    });
    ASSERT_TRUE(rw->setPacketDispatcher(dispatcher));
    constexpr std::uint32_t count = 3000;  // 30000 words against a credit of 600
    // A packet costs ten words of credit, two more than its payload, so 60 packets use up the 600
    // and the pump has to wait for fresh credit many times. The first word holds the index for the
    // order check below.
    for (std::uint32_t i = 0; i < count; ++i) tx.enqueue(ev32Packet(2, {i, i, i, i, i, i, i, i}));
    rw->start();
    // Dispatcher and device can be changed only while the pump is stopped.
    EXPECT_FALSE(rw->setPacketDispatcher(std::make_shared<plexo::PacketDispatcher>()));
    EXPECT_FALSE(rw->setDevice(nullptr));
    ASSERT_TRUE(testutil::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return firstWords.size() == count;
    })) << firstWords.size() << " " << tx.size() << " " << image->board().stats().packetsFromHost << " "
        << image->board().stats().packetsToHost << " " << module->stats().refusedRequests;
    // Stopped before the checks, which read firstWords without the mutex.
    rw->stop();
    for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(firstWords[i], i);
    EXPECT_EQ(image->board().stats().creditOverruns, 0u);
    // With a dispatcher set, nothing lands in the receive queue.
    EXPECT_EQ(rx.size(), 0u);
}

// The module answers every read at once; an idle pump backs off instead of spinning.
TEST_F(OkPump, IdlePumpDoesNotSpin) {
    rw->start();
    std::this_thread::sleep_for(50ms);
    // Drops the reads of the start-up phase, so only the idle 500 ms are counted.
    module->clearLog();
    std::this_thread::sleep_for(500ms);
    std::size_t reads = 0;
    for (auto& t : module->log()) reads += t.kind == Kind::pipeOutSetup;
    rw->stop();
    // The bounds allow an average gap between reads of about 3.4 ms up to 100 ms: the pump backs
    // off, yet keeps polling.
    EXPECT_GE(reads, 5u);
    EXPECT_LT(reads, 150u);
}

TEST_F(OkPump, WithoutDeviceNothingStarts) {
    OkReaderWriter bare(nullptr, tx, rx);
    bare.start();
    EXPECT_FALSE(bare.isRunning());
    bare.singleShotReadWrite();  // nothing to read from
    // Accepted because bare is not running. As a local object it is destroyed before TearDown
    // releases the device it points to.
    EXPECT_TRUE(bare.setDevice(device.get()));
    bare.start();
    EXPECT_TRUE(bare.isRunning());
}

// Stopping ends promptly when the module is gone mid-run.
TEST_F(OkPump, StopsPromptlyAfterUnplug) {
    rw->start();
    std::this_thread::sleep_for(50ms);
    plugged->unplug();
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    rw->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(rw->isRunning());
}

// A module that is gone ends the pump by itself, and every later write fails its caller.
TEST_F(OkPump, UnpluggedModuleRefusesWrites) {
    rw->start();
    tx.enqueue(ev32Packet(2, {1}));
    // Once tx is empty the first packet has been taken, so the final check on tx concerns the
    // second packet alone.
    ASSERT_TRUE(testutil::waitUntil([&] { return tx.empty(); }));
    plugged->unplug();
    // The refusal is expected only after the pump has ended, so the test waits for that before it
    // enqueues again.
    ASSERT_TRUE(testutil::waitUntil([&] { return !rw->isRunning(); }));
    EXPECT_THROW(tx.enqueue(ev32Packet(2, {2})), std::runtime_error);
    EXPECT_TRUE(tx.empty());
}

}  // namespace
