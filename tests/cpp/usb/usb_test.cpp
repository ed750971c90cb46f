// Real libusb code against simulated boards on an emulated USB bus (run under
// umockdev-wrapper).
#include "support/emulated_bus.hpp"
#include "support/packet_builders.hpp"
#include "support/bytes.hpp"

#include "plexo/plexo_reader_writer.hpp"
#include "sim/fx_board.hpp"
#include "sim/memory_endpoint.hpp"
#include "sim/umockdev_bus.hpp"
#include "sim/usb_gpif_endpoint.hpp"
#include "usb/libusb_device.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

using namespace plexo_test;
using namespace std::chrono_literals;
using plexo::PktFmt;

namespace {

constexpr usb::VendorId fx3Vendor{0x04B4};
constexpr usb::ProductId motherBoard{0x5BC2};

struct Plugged {
    std::shared_ptr<sim::FxBoard> board;
    std::shared_ptr<sim::PluggedDevice> device;
};

Plugged plugBoard(const std::string& serial, std::uint16_t product = sim::FxBoard::motherBoardProductId,
                  sim::PlugOptions options = {}, std::chrono::milliseconds idleBlocks = 2ms) {
    auto board = std::make_shared<sim::FxBoard>(product, serial, idleBlocks);
    auto device = sim::UmockdevBus::instance().plug(board, options);
    return {board, device};
}

std::unique_ptr<usb::LibUSBDevice> open(const Plugged& p) {
    return std::make_unique<usb::LibUSBDevice>(p.device->busNumber(), p.device->deviceAddress());
}

// Runs f on another thread and fails the test when it does not end in time.
template <class F>
void finishesWithin(std::chrono::milliseconds limit, F&& f, const char* what) {
    auto done = std::async(std::launch::async, std::forward<F>(f));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not end within " << limit.count() << " ms";
        std::abort();  // a hung transfer would hang the whole run
    }
    done.get();
}

TEST(UsbEnumeration, FindsBoardsWithSerialNumbers) {
    REQUIRE_EMULATED_BUS();
    auto a = plugBoard("SIM-A1");
    auto b = plugBoard("SIM-B2", sim::FxBoard::motherBoardProductId, {2, 0, true});
    auto locked = plugBoard("SIM-LOCKED", sim::FxBoard::motherBoardProductId, {1, 0, false});
    auto kit = plugBoard("SIM-KIT", sim::FxBoard::devKitProductId);

    auto found = usb::getDevicesWithVidPid(fx3Vendor, motherBoard);
    std::map<std::string, usb::AttachedDevice> bySerial;
    for (const auto& info : found) bySerial[info.serial_number] = info;
    ASSERT_EQ(found.size(), 3u);
    for (const auto& [serial, plugged] : {std::pair<std::string, Plugged*>{"SIM-A1", &a}, {"SIM-B2", &b}, {"", &locked}}) {
        SCOPED_TRACE(serial);
        ASSERT_EQ(bySerial.count(serial), 1u);  // a device that cannot be opened has no serial
        const auto& info = bySerial[serial];
        EXPECT_EQ(info.usb_bus_number, plugged->device->busNumber());
        EXPECT_EQ(info.usb_device_address, plugged->device->deviceAddress());
    }
    auto kits = usb::getDevicesWithVidPid(fx3Vendor, usb::ProductId{0x5BC1});
    ASSERT_EQ(kits.size(), 1u);
    EXPECT_EQ(kits[0].serial_number, "SIM-KIT");
    EXPECT_TRUE(usb::getDevicesWithVidPid(usb::VendorId{0x152A}, motherBoard).empty());

    a.device->unplug();
    EXPECT_EQ(usb::getDevicesWithVidPid(fx3Vendor, motherBoard).size(), 2u);
}

TEST(UsbDevice, OpenFailuresThrowWithTheirReason) {
    REQUIRE_EMULATED_BUS();
    auto locked = plugBoard("SIM-LOCKED", sim::FxBoard::motherBoardProductId, {1, 0, false});
    EXPECT_THROW_TEXT(usb::LibUSBDevice(9, 99), std::runtime_error, "Device not found");
    try {
        usb::LibUSBDevice device(locked.device->busNumber(), locked.device->deviceAddress());
        ADD_FAILURE() << "opened a device without node";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("libusb_open returned error ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(" opening device"), std::string::npos);
    }
}

TEST(UsbDevice, ControlTransfersReachTheDevice) {
    REQUIRE_EMULATED_BUS();
    auto p = plugBoard("SIM-CTRL");
    // The handlers run on the emulation's thread.
    std::mutex seenMutex;
    std::vector<std::uint8_t> memory;
    sim::SetupPacket last;
    auto lastSetup = [&] {
        std::lock_guard<std::mutex> lock(seenMutex);
        return last;
    };
    auto written = [&] {
        std::lock_guard<std::mutex> lock(seenMutex);
        return memory;
    };
    p.board->addControlRequest(0x40, 0xB1, [&](const sim::SetupPacket& s, const std::vector<std::uint8_t>& data) {
        std::lock_guard<std::mutex> lock(seenMutex);
        last = s;
        memory = data;
        return sim::ControlReply(std::vector<std::uint8_t>{});
    });
    p.board->addControlRequest(0xC0, 0xB2, [&](const sim::SetupPacket& s, const std::vector<std::uint8_t>&) {
        std::lock_guard<std::mutex> lock(seenMutex);
        last = s;
        return sim::ControlReply(std::vector<std::uint8_t>(512, 0x5A));  // less than asked for
    });
    auto device = open(p);

    const std::vector<std::uint8_t> data = testutil::bytes("01 02 03 04 05 06 07 08");
    EXPECT_EQ(device->controlWrite({0x40, 0xB1, 0x0001, 0x1234}, data.begin(), data.end(), 2000), 8);
    EXPECT_EQ(written(), data);
    EXPECT_EQ(lastSetup().wValue, 1);
    EXPECT_EQ(lastSetup().wIndex, 0x1234);
    EXPECT_EQ(lastSetup().wLength, 8);

    const std::vector<std::uint8_t> none;
    EXPECT_EQ(device->controlWrite({0x40, 0xB1, 0, 0}, none.begin(), none.end(), 2000), 0);
    EXPECT_EQ(lastSetup().wLength, 0);
    EXPECT_TRUE(written().empty());

    std::vector<std::uint8_t> in(2048, 0x11);
    EXPECT_EQ(device->controlRead({0xC0, 0xB2, 0, 0}, in.begin(), in.end(), 2000), 512);
    EXPECT_EQ(lastSetup().wLength, 2048);
    EXPECT_EQ(std::count(in.begin(), in.begin() + 512, 0x5A), 512);
    EXPECT_EQ(std::count(in.begin() + 512, in.end(), 0x11), 2048 - 512);

    // A request the board does not know stalls: the call reports -1.
    EXPECT_EQ(device->controlRead({0xC0, 0x7F, 0, 0}, in.begin(), in.end(), 2000), -1);
    EXPECT_EQ(device->controlWrite({0x40, 0x7F, 0, 0}, data.begin(), data.end(), 2000), -1);
}

std::vector<std::uint8_t> blocksWith(const std::vector<std::vector<std::uint32_t>>& packets, std::size_t blocks) {
    std::vector<std::uint8_t> out(blocks * 1024, 0);
    std::size_t at = 0;
    for (const auto& p : packets) {
        std::memcpy(out.data() + at, p.data(), p.size() * 4);
        at += p.size() * 4;
    }
    return out;
}

TEST(UsbDevice, BulkTransfersOnTheGpifEndpoints) {
    REQUIRE_EMULATED_BUS();
    auto p = plugBoard("SIM-BULK");
    auto recorder = std::make_shared<sim::RecordingModule>();
    p.board->addModule(3, recorder);
    p.board->setCreditWords(300);
    auto device = open(p);

    // First read: one block carrying the credit and nothing else.
    std::vector<std::uint8_t> in(8192, 0xFF);
    ASSERT_EQ(device->bulkRead(0x81, in.begin(), in.end(), 2000), 1024);
    EXPECT_EQ(testutil::hex(std::vector<std::uint8_t>(in.begin(), in.begin() + 8)), "2C 01 00 00 00 00 00 00");

    const auto out = blocksWith({{0x0000C303, 0x20000001}, {0x00004301 | 0x0E010000, 0x0000BEEF}}, 1);
    EXPECT_EQ(device->bulkWrite(0x01, out.begin(), out.end(), 2000), 1024);
    ASSERT_TRUE(recorder->waitFor(2, 5s));
    EXPECT_EQ(recorder->packets()[0].payloadWord(0), 0x20000001u);
    EXPECT_EQ(recorder->packets()[1].extendedFormat(), 14);
    EXPECT_EQ(p.board->stats().creditOverruns, 0u);

    // Board-to-host packets come with the next read, behind the credit word.
    p.board->sendToHost(sim::Packet::ev32(4, {0xCAFE, 0xF00D}));
    ASSERT_EQ(device->bulkRead(0x81, in.begin(), in.end(), 2000), 1024);
    EXPECT_EQ(testutil::hex(std::vector<std::uint8_t>(in.begin(), in.begin() + 16)),
              "2C 01 00 00 07 04 00 00 FE CA 00 00 0D F0 00 00");

    // An endpoint the board does not have stalls.
    EXPECT_EQ(device->bulkRead(0x82, in.begin(), in.end(), 2000), -1);
}

// The time-out re-issues a transfer: a silent endpoint does not end the call, data that
// arrives later does, and the device's wait limit or a cancel bounds the wait.
TEST(UsbDevice, SilentEndpointWaitsBoundedAndCancels) {
    REQUIRE_EMULATED_BUS();
    auto p = plugBoard("SIM-SILENT", sim::FxBoard::motherBoardProductId, {}, 0ms);  // silent
    auto device = open(p);
    std::vector<std::uint8_t> in(8192);
    ASSERT_EQ(device->bulkRead(0x81, in.begin(), in.end(), 2000), 1024);  // the first credit block

    auto late = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(400ms);
        p.board->sendToHost(sim::Packet::ev32(4, {1}));
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(device->bulkRead(0x81, in.begin(), in.end(), 100), 1024);  // re-issued past 100 ms
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
    late.get();

    device->setWaitLimit(500ms);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(device->bulkRead(0x81, in.begin(), in.end(), 100), -1);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 3s);

    device->setWaitLimit(60s);
    auto cancel = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(200ms);
        device->cancelTransfers();
    });
    t0 = std::chrono::steady_clock::now();
    finishesWithin(5000ms, [&] { EXPECT_EQ(device->bulkRead(0x81, in.begin(), in.end(), 2000), -1); }, "cancelled read");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    cancel.get();
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An open device with nothing to do costs no CPU: the event thread sleeps in poll. On a
// loaded machine what the open set going may still be running when it returns, so the
// device has a generous limit to show one quiet half second; a spinning thread never does.
TEST(UsbDevice, IdleDeviceDoesNotSpin) {
    REQUIRE_EMULATED_BUS();
    auto p = plugBoard("SIM-IDLE");
    auto device = open(p);
    double least = 0.5;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (least >= 0.1 && std::chrono::steady_clock::now() < limit) {
        const double before = cpuSeconds();
        std::this_thread::sleep_for(500ms);  // the measured half second
        least = std::min(least, cpuSeconds() - before);
    }
    EXPECT_LT(least, 0.1);
}

// A board whose OUT endpoint just keeps the raw bytes it is given.
class RawSink : public sim::FxBoard {
public:
    RawSink() : FxBoard(motherBoardProductId, "SIM-SLOW", std::chrono::milliseconds(0)) {}
    bool bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size) override {
        std::lock_guard<std::mutex> lock(mutex);
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    std::vector<std::uint8_t> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }

private:
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;
};

// A write the device takes only in part before the time-out is issued again for the rest:
// every byte reaches the device once, and a write cut short by the wait limit reports what
// went out.
TEST(UsbDevice, TimedOutWriteResumesWithoutLossOrRepeat) {
    REQUIRE_EMULATED_BUS();
    auto sink = std::make_shared<RawSink>();
    sim::PlugOptions slow;
    slow.outBytesPerTransfer = 1000;
    auto plugged = sim::UmockdevBus::instance().plug(sink, slow);
    usb::LibUSBDevice device(plugged->busNumber(), plugged->deviceAddress());

    std::vector<std::uint8_t> data(4096);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 + i / 256);
    EXPECT_EQ(device.bulkWrite(0x01, data.begin(), data.end(), 50), 4096);
    EXPECT_EQ(sink->taken(), data);

    device.setWaitLimit(120ms);  // room for about three issues of 50 ms
    const int sent = device.bulkWrite(0x01, data.begin(), data.end(), 50);
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, 4096);
    EXPECT_EQ(sent % 1000, 0);
    const auto all = sink->taken();
    ASSERT_EQ(all.size(), 4096u + std::size_t(sent));
    EXPECT_TRUE(std::equal(all.begin() + 4096, all.end(), data.begin()));
}

// The same for a read: bytes the device gave before the time-out are kept and the rest is
// read into the place after them.
TEST(UsbDevice, TimedOutReadKeepsPartialData) {
    REQUIRE_EMULATED_BUS();
    std::vector<sim::Packet> packets;
    for (std::uint32_t i = 0; i < 30; ++i) packets.push_back(sim::Packet::ev32(4, std::vector<std::uint32_t>(9, i)));
    auto reference = std::make_shared<sim::FxBoard>(sim::FxBoard::motherBoardProductId, "SIM-REF", 0ms);
    reference->sendToHost(packets);
    sim::MemoryPlexoEndpoint direct(reference, 1s);
    std::vector<std::uint8_t> expected;
    const std::size_t expectedBytes = direct.readPlexoBlocks(8, expected);
    ASSERT_EQ(expectedBytes, 2048u);
    expected.resize(expectedBytes);

    auto board = std::make_shared<sim::FxBoard>(sim::FxBoard::motherBoardProductId, "SIM-SLOWIN", 0ms);
    board->sendToHost(packets);
    sim::PlugOptions slow;
    slow.inBytesPerTransfer = 1000;
    auto plugged = sim::UmockdevBus::instance().plug(board, slow);
    usb::LibUSBDevice device(plugged->busNumber(), plugged->deviceAddress());
    std::vector<std::uint8_t> in(8192, 0xEE);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(device.bulkRead(0x81, in.begin(), in.end(), 50), 2048);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);  // 1000 + 1000 + 48 bytes, two time-outs
    EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + 2048), expected);
}

struct ReaderWriterOverUsb : ::testing::Test {
    virtual bool silentBoard() const { return false; }
    Plugged p;
    std::unique_ptr<sim::UsbGpifEndpoint> endpoint;
    plexo::PacketQueue tx, rx;
    std::unique_ptr<plexo::PlexoReaderWriter> rw;
    Collector fromBoard;

    void SetUp() override {
        if (!sim::UmockdevBus::available()) GTEST_SKIP() << "run under umockdev-wrapper";
        p = plugBoard("SIM-RW", sim::FxBoard::motherBoardProductId, {}, silentBoard() ? 0ms : 2ms);
        p.board->addModule(2, std::make_shared<sim::LoopbackModule>());
        p.board->setCreditWords(1000);
        endpoint = std::make_unique<sim::UsbGpifEndpoint>(open(p));
        rw = std::make_unique<plexo::PlexoReaderWriter>(*endpoint, tx, rx);
        rw->getPacketDispatcher()->setDispatchEntryEv32(2, fromBoard.handler());
        rw->getPacketDispatcher()->setDispatchEntryEv32(4, fromBoard.handler());
    }
    void TearDown() override {
        finishesWithin(10000ms, [&] {
            rw.reset();        // stops and joins the transfer thread
            endpoint.reset();  // closes the device, joins its event thread
        }, "closing");
    }
    bool waitForPackets(std::size_t n) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (fromBoard.count() < n)
            if (std::chrono::steady_clock::now() > until) return false;
            else std::this_thread::sleep_for(1ms);
        return true;
    }
};

TEST_F(ReaderWriterOverUsb, MovesPacketsBothWays) {
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 2000; ++i) {
        std::vector<std::uint8_t> payload(std::size_t(4 * (1 + i % 64)));
        for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = std::uint8_t(i * 7 + j);
        sent.push_back(payload);
        tx.enqueue(packet(2, PktFmt::Ev32, payload));
    }
    std::vector<sim::Packet> events;
    for (std::uint32_t i = 0; i < 500; ++i) events.push_back(sim::Packet::ev32(4, {i, i + 1}));
    p.board->sendToHost(events);

    rw->start();
    ASSERT_TRUE(waitForPackets(sent.size() + events.size()));
    rw->stop();
    std::vector<std::vector<std::uint8_t>> echoed, reported;
    for (auto& r : fromBoard.take()) ((r.header >> 8 & 0x3F) == 2 ? echoed : reported).push_back(r.payload);
    EXPECT_EQ(echoed, sent);
    ASSERT_EQ(reported.size(), events.size());
    EXPECT_EQ(reported[499], events[499].payload);
    const auto stats = p.board->stats();
    EXPECT_EQ(stats.creditOverruns, 0u);
    EXPECT_EQ(stats.malformedWrites, 0u);
}

// Unplugging the board ends the transfers in flight with an error: nothing hangs, the
// thread keeps going without spinning, and closing joins every thread.
struct ReaderWriterOverSilentUsb : ReaderWriterOverUsb {
    bool silentBoard() const override { return true; }
};

TEST_F(ReaderWriterOverSilentUsb, UnplugEndsTransfersWithAnError) {
    rw->start();
    tx.enqueue(packet(2, PktFmt::Ev32, {1, 2, 3, 4}));
    ASSERT_TRUE(waitForPackets(1));
    std::this_thread::sleep_for(50ms);  // the thread now waits on a silent board

    std::vector<std::uint8_t> in(8192);
    auto pending = std::async(std::launch::async, [&] {
        return endpoint->usbDevice().bulkRead(0x81, in.begin(), in.end(), 2000);
    });
    std::this_thread::sleep_for(100ms);
    p.device->unplug();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    // -1 when the read was in flight; on a loaded machine it may be submitted only after
    // the unplug, and is then refused with libusb's error.
    EXPECT_LT(pending.get(), 0);
    EXPECT_LT(endpoint->usbDevice().bulkRead(0x81, in.begin(), in.end(), 2000), 0);
    const std::vector<std::uint8_t> out(1024, 0);
    EXPECT_LT(endpoint->usbDevice().bulkWrite(0x01, out.begin(), out.end(), 2000), 0);
    EXPECT_LT(endpoint->usbDevice().controlRead({0xC0, 0xA0, 1, 0}, in.begin(), in.begin() + 1, 2000), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(rw->isRunning());
}

}  // namespace
