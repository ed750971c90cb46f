// The Opal Kelly module protocol through real libusb against the simulated module.
#include "support/emulated_bus.hpp"

#include "opalkelly/opal_kelly_device.hpp"
#include "sim/opal_kelly_module.hpp"
#include "sim/umockdev_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <unistd.h>

using namespace std::chrono_literals;
using Kind = sim::OkTransfer::Kind;

namespace {

using Bytes = std::vector<std::uint8_t>;

// An FPGA image with fixed wire-outs, counting pipe-out bytes and kept pipe-in chunks.
// Pipe-in chunks arrive on the emulated bus's thread.
struct ScriptedImage : sim::OkFpgaImage {
    std::array<std::uint32_t, 32> outs{};
    // Atomic because the test's thread sets it while the bus's thread reads it.
    std::atomic<bool> refusePipeIn{false};
    // Wraps from 255 to 0 and carries on from one pipe-out chunk to the next. A test that sets it
    // to 0 can expect byte i of the whole read to be i modulo 256.
    std::uint8_t next = 0;

    std::array<std::uint32_t, 32> wireOuts() override { return outs; }
    bool pipeIn(std::uint8_t, std::size_t, const Bytes& data) override {
        // Checked before anything is stored, so a refused chunk never shows up in takePipeIns().
        if (refusePipeIn) return false;
        std::lock_guard<std::mutex> lock(mutex);
        pipeInData.push_back(data);
        return true;
    }
    // Hands over the chunks in order of arrival and leaves the list empty, so each call returns
    // only what came since the last one.
    std::vector<Bytes> takePipeIns() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(pipeInData, {});
    }
    bool pipeOut(std::uint8_t, std::size_t, std::size_t size, Bytes& out) override {
        out.resize(size);
        for (auto& b : out) b = next++;
        return true;
    }

private:
    std::mutex mutex;
    std::vector<Bytes> pipeInData;
};

// Opens a device on a freshly plugged module for each test. Opening leaves nothing in the module's
// log, which NothingToLoadIsAFailure depends on.
struct ModuleFixture : ::testing::Test {
    std::shared_ptr<ScriptedImage> image = std::make_shared<ScriptedImage>();
    std::shared_ptr<sim::OpalKellyModule> module;
    std::shared_ptr<sim::PluggedDevice> plugged;
    std::unique_ptr<opalkelly::OpalKellyDevice> device;

    void SetUp() override {
        REQUIRE_EMULATED_BUS();
        module = std::make_shared<sim::OpalKellyModule>(sim::OpalKellyModule::devBoardProductId, "OK-1", image);
        plugged = sim::UmockdevBus::instance().plug(module);
        device = std::make_unique<opalkelly::OpalKellyDevice>(
            std::make_unique<usb::LibUSBDevice>(plugged->busNumber(), plugged->deviceAddress()), "");
        device->usbDevice().setWaitLimit(3s);
    }
    void TearDown() override {
        // The device is closed while its module is still plugged in.
        device.reset();
        plugged.reset();
    }
    // Keeps the order of the log and covers everything since the last clearLog(), so a test that
    // acts several times clears the log in between.
    std::vector<sim::OkTransfer> transfers(Kind kind) const {
        std::vector<sim::OkTransfer> found;
        for (auto& t : module->log())
            if (t.kind == kind) found.push_back(t);
        return found;
    }
};

// Turns the block into the type the log holds, so the two compare directly. The chunk tests take
// their expected setup from the same function the device code offers, so its layout is pinned by
// literal bytes only in PipeSetupBlockLayout.
Bytes setupBytes(std::size_t length, int blockSize, std::uint8_t pipe) {
    const auto b = opalkelly::pipeSetupBlock(length, blockSize, pipe);
    return Bytes(b.begin(), b.end());
}

std::string writeTempFile(const Bytes& bytes) {
    // mkstemp writes the unique name into this array, so it has to be a modifiable array and not a
    // literal. The caller removes the file.
    char name[] = "/tmp/okbitXXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return name;
}

TEST(OpalKellyBytes, PipeSetupBlockLayout) {
    // The length starts at byte 0 and the block size at byte 4, both low byte first: 1024 is
    // 0x0400, stored as 00 04. Byte 14 is the pipe address.
    const Bytes expected{0x00, 0x04, 0, 0, 0x00, 0x04, 0x0C, 0, 0, 0, 0x01, 0, 0, 0, 0x80, 0,
                         0,    0,    0, 0x01, 0,   0,    0,    0, 0x01, 0, 0, 0, 0,    0,    0, 0};
    EXPECT_EQ(setupBytes(1024, 1024, 0x80), expected);
    const auto b = setupBytes(16384, 512, 0xA3);
    // 16384 is 0x4000, giving 00 40, and 512 is 0x0200, giving 00 02.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0x00, 0x40, 0, 0, 0x00, 0x02}));
    EXPECT_EQ(b[14], 0xA3);
    // The template is the block with length, block size and pipe all zero, so it holds just the
    // fixed bytes.
    EXPECT_EQ(Bytes(opalkelly::pipeSetupTemplate.begin(), opalkelly::pipeSetupTemplate.end()), setupBytes(0, 0, 0));
}

TEST(OpalKellyBytes, FlashSetupBlockLayout) {
    const auto block = opalkelly::generateFlashSetupBytes(4000);
    // The block stays 4096 bytes long whatever part of it carries data.
    ASSERT_EQ(block.size(), 4096u);
    // The stream length starts at byte 8, low byte first: 4000 is 0x0FA0, stored as A0 0F.
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 12), (Bytes{0x3D, 0x7C, 0x09, 0xBE, 0, 0, 0, 0, 0xA0, 0x0F, 0, 0}));
    EXPECT_TRUE(std::all_of(block.begin() + 12, block.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(OpalKellyBytes, BitFileToConfigurationStream) {
    Bytes file(1100, 0x11);
    for (std::size_t i = 0; i < 100; ++i) file[i] = static_cast<std::uint8_t>(i % 0xFF);  // header, no 0xFF
    file[100] = 0xFF;
    file[101] = 0xAA;
    const auto path = writeTempFile(file);
    const auto stream = opalkelly::readConfigBytesFromBitFile(path);
    // Everything before the first 0xFF is dropped, and the marker itself is kept. That leaves 1100
    // - 100 = 1000 bytes, and each becomes four.
    ASSERT_EQ(stream.size(), 4000u);
    // Each file byte is the second of its group of four, and the other three are zero.
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 12), (Bytes{0, 0xFF, 0, 0, 0, 0xAA, 0, 0, 0, 0x11, 0, 0}));
    std::remove(path.c_str());

    // Without an 0xFF there is no start to find, and the result is empty, just as for a file that
    // can't be opened.
    const auto noMarker = writeTempFile(Bytes(50, 0x12));
    EXPECT_TRUE(opalkelly::readConfigBytesFromBitFile(noMarker).empty());
    std::remove(noMarker.c_str());
    EXPECT_TRUE(opalkelly::readConfigBytesFromBitFile("/nonexistent/fpga.bit").empty());
}

TEST_F(ModuleFixture, WireInsGoOutTogether) {
    // wireInWrite only stages a value on the host; updateWireIns then sends all the wires in one
    // transfer.
    device->wireInWrite(0, 1);
    device->wireInWrite(3, 0x11223344);
    device->wireInWrite(31, 0xFFFFFFFF);
    // Addresses outside 0 to 31 are dropped without an error and must not disturb the staged
    // wires.
    for (const int ignored : {32, -1, 100}) device->wireInWrite(ignored, 5);
    ASSERT_TRUE(device->updateWireIns());
    const auto sent = transfers(Kind::wireIn);
    ASSERT_EQ(sent.size(), 1u);
    // 32 wires of four bytes each, including those never written.
    ASSERT_EQ(sent[0].bytes.size(), 128u);
    // Wire n starts at byte 4n, low byte first, so wire 3 fills bytes 12 to 15 as 44 33 22 11.
    EXPECT_EQ(Bytes(sent[0].bytes.begin(), sent[0].bytes.begin() + 16),
              (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(Bytes(sent[0].bytes.end() - 4, sent[0].bytes.end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    const auto wires = module->wireIns();
    EXPECT_EQ(wires[3], 0x11223344u);
    EXPECT_EQ(wires[30], 0u);
}

TEST_F(ModuleFixture, WireOutsComeInTogether) {
    // The index sits in both the top and the bottom byte, so wire 31 holds 0x1F00001F.
    for (std::uint32_t i = 0; i < 32; ++i) image->outs[i] = 0x01000000u * i + i;
    // Reads come from the host's copy, which is zero until updateWireOuts() fills it.
    EXPECT_EQ(device->wireOutRead(0x20), 0u);  // nothing fetched yet
    ASSERT_TRUE(device->updateWireOuts());
    // Wire-out i is read at address 0x20 + i. The addresses 0x1F, 0x40 and -1 lie outside that
    // range and read as 0, which a caller can't tell from a wire that really holds 0, such as 0x20
    // here.
    const struct {
        int address;
        std::uint32_t value;
    } cases[] = {{0x20, 0}, {0x21, 0x01000001}, {0x3F, 0x1F00001F}, {0x1F, 0}, {0x40, 0}, {-1, 0}};
    for (const auto& c : cases) EXPECT_EQ(device->wireOutRead(c.address), c.value) << std::hex << c.address;
}

TEST_F(ModuleFixture, BlockPipeInChunks) {
    // Accepted calls use pipes 0x80 to 0x9F, a block size from 1 to 1024 and a size that is a
    // whole number of blocks; 1500 is not a multiple of 1024. Data goes out in chunks of at most
    // 1024 bytes, so 2560 becomes 1024, 1024 and 512. A size of 0 succeeds without any transfer.
    const struct {
        std::uint8_t pipe;
        int blockSize;
        std::size_t size;
        bool accepted;
        std::vector<std::size_t> chunks;
    } cases[] = {
        {0x80, 1024, 3072, true, {1024, 1024, 1024}},
        {0x9F, 512, 2560, true, {1024, 1024, 512}},
        {0x80, 1, 3, true, {3}},
        {0x80, 1024, 0, true, {}},
        {0xA0, 1024, 1024, false, {}},
        {0x7F, 1024, 1024, false, {}},
        {0x80, 0, 1024, false, {}},
        {0x80, 2048, 2048, false, {}},
        {0x80, 1024, 1500, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pipe) + "/" + std::to_string(c.blockSize) + "/" + std::to_string(c.size));
        module->clearLog();
        // Throws away the chunks of the previous case, as clearLog() does for its setups.
        image->takePipeIns();
        Bytes data(c.size);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        EXPECT_EQ(device->writeToBlockPipeIn(c.pipe, c.blockSize, data), c.accepted);
        const auto setups = transfers(Kind::pipeInSetup);
        // For a refused case this expects no setup at all: bad arguments are caught before
        // anything is sent. The sizes are asserted because the loop below indexes by them.
        ASSERT_EQ(setups.size(), c.chunks.size());
        const auto pipeIns = image->takePipeIns();
        ASSERT_EQ(pipeIns.size(), c.chunks.size());
        std::size_t offset = 0;
        for (std::size_t k = 0; k < c.chunks.size(); ++k) {
            // Every chunk has its own setup block, which carries the chunk's length and not the
            // total.
            EXPECT_EQ(setups[k].bytes, setupBytes(c.chunks[k], c.blockSize, c.pipe));
            EXPECT_EQ(pipeIns[k], Bytes(data.begin() + offset, data.begin() + offset + c.chunks[k]));
            offset += c.chunks[k];
        }
    }
}

TEST_F(ModuleFixture, BlockPipeOutChunks) {
    // Here the pipes run from 0xA0 to 0xBF, blocks may be up to 16384 bytes, and chunks are at
    // most 16384 bytes. 17408 is 17 blocks of 1024 and splits into 16384 and 1024, while 40000 is
    // not a whole number of blocks.
    const struct {
        int pipe;
        int blockSize;
        int size;
        bool accepted;
        std::vector<std::size_t> chunks;
    } cases[] = {
        {0xA0, 1024, 32768, true, {16384, 16384}},
        {0xBF, 16384, 16384, true, {16384}},
        {0xA0, 1024, 17408, true, {16384, 1024}},
        {0xA0, 1024, 0, true, {}},
        {0xA0, 1024, 40000, false, {}},
        {0x80, 1024, 1024, false, {}},
        {0xC0, 1024, 1024, false, {}},
        {0xA0, 0, 1024, false, {}},
        {0xA0, 16385, 16385, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pipe) + "/" + std::to_string(c.blockSize) + "/" + std::to_string(c.size));
        module->clearLog();
        // Restarts the counter so that the data of each case begins at 0.
        image->next = 0;
        const auto data = device->readFromBlockPipeOut(c.pipe, c.blockSize, c.size);
        const auto setups = transfers(Kind::pipeOutSetup);
        ASSERT_EQ(setups.size(), c.chunks.size());
        for (std::size_t k = 0; k < c.chunks.size(); ++k)
            EXPECT_EQ(setups[k].bytes, setupBytes(c.chunks[k], c.blockSize, static_cast<std::uint8_t>(c.pipe)));
        // A refused read and a read of size 0 both return an empty vector.
        if (!c.accepted || c.size == 0) {
            EXPECT_TRUE(data.empty());
            continue;
        }
        ASSERT_EQ(data.size(), static_cast<std::size_t>(c.size));
        for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<std::uint8_t>(i)) << i;
    }
    // Both sizes are multiples of 1024, so it is the size itself that is rejected. Unlike the
    // other bad arguments, a negative or huge size throws.
    EXPECT_THROW(device->readFromBlockPipeOut(0xA0, 1024, -1024), std::length_error);
    EXPECT_THROW(device->readFromBlockPipeOut(0xA0, 1024, 1 << 30), std::length_error);
    // The bad arguments above were all turned down on the host, so the module never had to refuse
    // one.
    EXPECT_EQ(module->stats().refusedRequests, 0u);
}

TEST_F(ModuleFixture, ConfiguresTheFpgaFromABitFile) {
    Bytes file(1100, 0x5A);
    file[100] = 0xFF;
    const auto path = writeTempFile(file);
    ASSERT_TRUE(device->configure(path));
    std::remove(path.c_str());
    const auto setups = transfers(Kind::flashSetup);
    ASSERT_EQ(setups.size(), 1u);
    // The setup block announces the length of the expanded stream, (1100 - 100) * 4 = 4000, and
    // not that of the file.
    EXPECT_EQ(setups[0].bytes, opalkelly::generateFlashSetupBytes(4000));
    const auto stream = module->configurationStream();
    ASSERT_EQ(stream.size(), 4000u);
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 8), (Bytes{0, 0xFF, 0, 0, 0, 0x5A, 0, 0}));
    EXPECT_EQ(module->stats().configurations, 1u);

    // A stream longer than one chunk goes out in 16384-byte writes, the last one shorter.
    Bytes big(5000, 0x33);
    // With the marker at the very start nothing is dropped: 5000 bytes become 20000, sent as 16384
    // + 3616.
    big[0] = 0xFF;
    const auto bigPath = writeTempFile(big);
    // Leaves only the second load's chunks in the log. The configuration count is not reset and
    // goes on to 2.
    module->clearLog();
    ASSERT_TRUE(device->configure(bigPath));
    std::remove(bigPath.c_str());
    std::vector<std::size_t> sizes;
    for (auto& t : transfers(Kind::configuration)) sizes.push_back(t.size);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 3616}));
    EXPECT_EQ(module->stats().configurations, 2u);
}

TEST_F(ModuleFixture, NothingToLoadIsAFailure) {
    EXPECT_FALSE(device->configure("/nonexistent/fpga.bit"));
    const auto noMarker = writeTempFile(Bytes(64, 0x01));
    EXPECT_FALSE(device->configure(noMarker));
    std::remove(noMarker.c_str());
    // The file is checked before the first transfer, so a failed load leaves the module untouched.
    EXPECT_TRUE(module->log().empty());
}

TEST_F(ModuleFixture, RefusedTransfersAreFailures) {
    image->refusePipeIn = true;
    // The image turns the chunk down, and that has to come back to the caller as false.
    EXPECT_FALSE(device->writeToBlockPipeIn(0x80, 1024, Bytes(1024)));
    // A bulk write without its setup block is refused by the module.
    Bytes data(1024);
    EXPECT_LT(device->usbDevice().bulkWrite(opalkelly::pipeInEndpoint, data.cbegin(), data.cend(), 200), 0);
    EXPECT_FALSE(opalkelly::usbBlockWrite(device->usbDevice(), opalkelly::configurationEndpoint, data.cbegin(),
                                          data.cend(), 512));
    // An empty range succeeds even on the endpoint that has just refused data, because there is
    // nothing to send.
    EXPECT_TRUE(opalkelly::usbBlockWrite(device->usbDevice(), opalkelly::configurationEndpoint, data.cbegin(),
                                         data.cbegin(), 512));
}

TEST_F(ModuleFixture, UnpluggedModuleFailsQuietlyAndPromptly) {
    Bytes file(100, 0x01);
    // The marker gives the file a stream to load, so configure() below fails because of the
    // missing module and not for want of data.
    file[0] = 0xFF;
    const auto path = writeTempFile(file);
    plugged->unplug();
    const auto start = std::chrono::steady_clock::now();
    // Staging a wire needs no module; the failure appears only in updateWireIns().
    device->wireInWrite(0, 1);
    EXPECT_FALSE(device->updateWireIns());
    EXPECT_FALSE(device->updateWireOuts());
    EXPECT_FALSE(device->writeToBlockPipeIn(0x80, 1024, Bytes(2048)));
    EXPECT_TRUE(device->readFromBlockPipeOut(0xA0, 1024, 16384).empty());
    EXPECT_FALSE(device->configure(path));
    std::remove(path.c_str());
    // The five failing calls share this limit, so none of them may hang on the missing module.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A freed address goes to a later device, as on a real bus: plugging and unplugging goes
// on far past the 126 addresses a bus has, and a device at a reused address opens.
TEST(EmulatedBus, FreedAddressesAreGivenAgain) {
    REQUIRE_EMULATED_BUS();
    auto image = std::make_shared<ScriptedImage>();
    // Holds each distinct address once, however often it is given out.
    std::set<std::uint16_t> addresses;
    for (int cycle = 0; cycle < 500; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        auto module = std::make_shared<sim::OpalKellyModule>(sim::OpalKellyModule::devBoardProductId,
                                                             "OK-" + std::to_string(cycle), image);
        auto plugged = sim::UmockdevBus::instance().plug(module);
        addresses.insert(plugged->deviceAddress());
        // Opens a device in cycles 99, 199, 299, 399 and 499, when addresses have long been
        // reused. The device is a temporary, so it is closed again before the module is unplugged.
        if (cycle % 100 == 99)
            EXPECT_NO_THROW(opalkelly::OpalKellyDevice(
                std::make_unique<usb::LibUSBDevice>(plugged->busNumber(), plugged->deviceAddress()), ""));
        plugged->unplug();
    }
    // 500 plugs on at most 126 addresses is possible only if the addresses of unplugged modules
    // are given out again.
    EXPECT_LE(addresses.size(), 126u);
}

}  // namespace
