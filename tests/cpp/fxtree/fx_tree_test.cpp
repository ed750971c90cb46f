// The FX-tree vendor requests through libusb against the simulated board's firmware.
#include "fxtree/fx_tree_device.hpp"
#include "sim/fx_board.hpp"
#include "sim/fx_tree_firmware.hpp"
#include "sim/umockdev_bus.hpp"

#include "support/bytes.hpp"
#include "support/emulated_bus.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

// Gives each test a fresh board, firmware and open device, so recorded requests, rejections and
// flash contents don't carry over between tests.
struct FxTreeTest : ::testing::Test {
    std::shared_ptr<sim::FxBoard> board;
    std::shared_ptr<sim::FxTreeFirmware> firmware;
    std::shared_ptr<sim::PluggedDevice> plugged;
    std::unique_ptr<fxtree::FxTreeDevice> device;

    void SetUp() override {
        REQUIRE_EMULATED_BUS();
        board = std::make_shared<sim::FxBoard>(sim::FxBoard::motherBoardProductId, "FXT-1");
        // The firmware is installed on the board before the board is plugged in. The bus number
        // and address used to open it are known only after plugging.
        firmware = sim::FxTreeFirmware::install(*board);
        plugged = sim::UmockdevBus::instance().plug(board);
        device = std::make_unique<fxtree::FxTreeDevice>(
            std::make_unique<usb::LibUSBDevice>(plugged->busNumber(), plugged->deviceAddress()));
    }
    // Closes the libusb device before the plugged device is released; the board and firmware go
    // with the fixture.
    void TearDown() override {
        device.reset();
        plugged.reset();
    }
};

// One control transfer as "request value index: data size" (data shown when short).
std::vector<std::string> describe(const std::vector<sim::ControlRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        // 64 bytes are ample: the longest prefix, "OUT FF v65535 i65535: ", has 22 characters.
        char text[64];
        std::snprintf(text, sizeof text, "%s %02X v%u i%u: ", r.setup.isIn() ? "IN" : "OUT", r.setup.bRequest,
                      r.setup.wValue, r.setup.wIndex);
        // Payloads of up to 8 bytes are spelled out because the setup steps carry two 32-bit
        // words; longer ones show only their size. A request without data ends in the space after
        // the colon.
        out.push_back(text + (r.data.size() <= 8 ? testutil::hex(r.data) : std::to_string(r.data.size()) + " bytes"));
    }
    return out;
}

// One call on the device and the exact control requests it must cause. The name also becomes part
// of the test's name, so it has to be unique and made of letters and digits.
struct RequestCase {
    const char* name;
    std::function<void(fxtree::FxTreeDevice&)> action;
    std::vector<std::string> requests;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class FxTreeRequests : public FxTreeTest, public ::testing::WithParamInterface<RequestCase> {};

// Compares the whole list, so a missing, extra or reordered request fails as well as a wrong one.
TEST_P(FxTreeRequests, EachCallSendsItsControlRequests) {
    GetParam().action(*device);
    EXPECT_EQ(describe(firmware->requests()), GetParam().requests);
}

// In the flash and FPGA transfers wValue 1 marks the setup step and 0 a data step. The setup
// carries little-endian words: 5000 bytes to 0x20000 give 88 13 00 00 and 00 00 02 00, then 2048 +
// 2048 + 904 bytes. Programming the FPGA sends its length twice, 3000 being B8 0B 00 00. With
// length zero only the setup is sent. An erase has no payload and passes the sector in wIndex. The
// 10 given to configFpgaFromFlash arrives as 15 (0F), and a C2 read follows it.
INSTANTIATE_TEST_SUITE_P(
    Requests, FxTreeRequests,
    ::testing::Values(
        RequestCase{"FlashWriteInChunks",
                    [](fxtree::FxTreeDevice& d) { d.writeSpiFlash(std::vector<std::uint8_t>(5000, 0x5A), 0x20000); },
                    {"OUT B1 v1 i0: 88 13 00 00 00 00 02 00", "OUT B1 v0 i0: 2048 bytes", "OUT B1 v0 i0: 2048 bytes",
                     "OUT B1 v0 i0: 904 bytes"}},
        RequestCase{"FlashWriteEmpty", [](fxtree::FxTreeDevice& d) { d.writeSpiFlash({}, 16); },
                    {"OUT B1 v1 i0: 00 00 00 00 10 00 00 00"}},
        RequestCase{"FlashRead13",
                    [](fxtree::FxTreeDevice& d) { EXPECT_EQ(d.readSpiFlash(13, 0x10).size(), 13u); },
                    {"OUT B2 v1 i0: 0D 00 00 00 10 00 00 00", "IN B2 v0 i0: 13 bytes"}},
        RequestCase{"FlashReadNothing", [](fxtree::FxTreeDevice& d) { EXPECT_TRUE(d.readSpiFlash(0, 0).empty()); },
                    {"OUT B2 v1 i0: 00 00 00 00 00 00 00 00"}},
        RequestCase{"FlashErase", [](fxtree::FxTreeDevice& d) { d.eraseSpiFlash(3); }, {"OUT B0 v1 i3: "}},
        RequestCase{"FpgaProgram",
                    [](fxtree::FxTreeDevice& d) { d.programFpgaPc(std::vector<std::uint8_t>(3000, 1)); },
                    {"OUT C0 v1 i0: B8 0B 00 00 B8 0B 00 00", "OUT C0 v0 i0: 2048 bytes", "OUT C0 v0 i0: 952 bytes"}},
        RequestCase{"FpgaFromFlash", [](fxtree::FxTreeDevice& d) { d.configFpgaFromFlash(0, 10); },
                    {"OUT C1 v1 i0: 00 00 00 00 0F 00 00 00", "IN C2 v1 i0: 01 00 00 00 00 00 00 00"}},
        RequestCase{"FpgaReset", [](fxtree::FxTreeDevice& d) { d.resetFpgaFromPc(); }, {"OUT C3 v1 i0: "}},
        RequestCase{"ChipSetId", [](fxtree::FxTreeDevice& d) { EXPECT_EQ(d.getDaughterBoardChipSetId(), 0); },
                    {"IN A0 v1 i0: 00"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Names the request to reject by its code and wValue, and the text the call must then throw. The
// value is an int so that -1 can stand beside 0 and 1; it is used for requests that the call sends
// just once.
struct FailureCase {
    std::uint8_t request;
    int value;
    std::function<void(fxtree::FxTreeDevice&)> action;
    const char* text;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.text; }

class FxTreeFailures : public FxTreeTest, public ::testing::WithParamInterface<FailureCase> {};

// The rejection is set up before the call, so the call meets it at the chosen step, and the text
// tells which step that was.
TEST_P(FxTreeFailures, RejectedStepThrowsItsText) {
    firmware->rejectRequest(GetParam().request, GetParam().value);
    EXPECT_TRUE(testutil::throwsWithText<std::runtime_error>([&] { GetParam().action(*device); }, GetParam().text));
}

// Fits in a single 2048-byte chunk, so a write has one setup and one data step. Being at namespace
// scope, it can be used by the lambdas without a capture.
const std::vector<std::uint8_t> someBytes(100, 7);

// B1, B2 and C0 appear twice, with value 1 and value 0, because the setup and data steps of the
// same call report different texts.
INSTANTIATE_TEST_SUITE_P(
    Texts, FxTreeFailures,
    ::testing::Values(
        FailureCase{0xB1, 1, [](auto& d) { d.writeSpiFlash(someBytes, 0); },
                    "Program Flash failed 1 : impossibile to send write control transfer"},
        FailureCase{0xB1, 0, [](auto& d) { d.writeSpiFlash(someBytes, 0); },
                    "Program Flash failed 2: impossibile to send write control transfer"},
        FailureCase{0xB2, 1, [](auto& d) { d.readSpiFlash(10, 0); },
                    "Read Flash failed: impossibile to send write control transfer"},
        FailureCase{0xB2, 0, [](auto& d) { d.readSpiFlash(10, 0); },
                    "Program Flash failed: impossibile to send read control transfer"},
        FailureCase{0xB0, -1, [](auto& d) { d.eraseSpiFlash(1); },
                    "Erase Flash failed: impossible to send write control transfer"},
        FailureCase{0xC0, 1, [](auto& d) { d.programFpgaPc(someBytes); },
                    "FPGA PROGRAM: impossible to send write control transfer"},
        FailureCase{0xC0, 0, [](auto& d) { d.programFpgaPc(someBytes); },
                    "Program FPGA failed: impossible to send write control transfer"},
        FailureCase{0xC1, -1, [](auto& d) { d.configFpgaFromFlash(1, 2); },
                    "FPGA FLASH: impossible to send write control transfer"},
        FailureCase{0xC3, -1, [](auto& d) { d.resetFpgaFromPc(); },
                    "Reset FPGA failed: impossible to send write control transfer"},
        FailureCase{0xA0, -1, [](auto& d) { d.getDaughterBoardChipSetId(); },
                    "Get daughter board chip set ID failed: impossible to send read control transfer"}),
    [](const auto& info) {
        char name[32];
        // The suffix keeps names unique where a request code occurs twice: 0xB1 gives
        // RequestB1_Setup for value 1 and RequestB1_Data for 0, while -1 ends in Fails.
        std::snprintf(name, sizeof name, "Request%02X_%s", info.param.request,
                      info.param.value < 0 ? "Fails" : info.param.value ? "Setup" : "Data");
        return std::string(name);
    });

// Once the board is gone no request can be submitted: every step throws its text, whatever
// the transfer's result (here libusb's "no device", not -1).
TEST_F(FxTreeTest, EveryStepFailsOnceTheBoardIsGone) {
    plugged->unplug();
    // Each text is that of the call's first step, since nothing gets past the first transfer once
    // the device is gone.
    const std::pair<std::function<void(fxtree::FxTreeDevice&)>, const char*> steps[] = {
        {[](auto& d) { d.writeSpiFlash(someBytes, 0); }, "Program Flash failed 1 : impossibile to send write control transfer"},
        {[](auto& d) { d.readSpiFlash(10, 0); }, "Read Flash failed: impossibile to send write control transfer"},
        {[](auto& d) { d.eraseSpiFlash(1); }, "Erase Flash failed: impossible to send write control transfer"},
        {[](auto& d) { d.programFpgaPc(someBytes); }, "FPGA PROGRAM: impossible to send write control transfer"},
        {[](auto& d) { d.configFpgaFromFlash(1, 2); }, "FPGA FLASH: impossible to send write control transfer"},
        {[](auto& d) { d.resetFpgaFromPc(); }, "Reset FPGA failed: impossible to send write control transfer"},
        {[](auto& d) { d.getDaughterBoardChipSetId(); },
         "Get daughter board chip set ID failed: impossible to send read control transfer"},
    };
    for (const auto& [step, text] : steps) {
        // Caught by hand because the result code and the reason are checked along with the text.
        try {
            step(*device);
            // Records a failure without leaving the test, so the remaining steps still run.
            ADD_FAILURE() << text << ": no exception";
        } catch (const fxtree::TransferError& e) {
            EXPECT_STREQ(e.what(), text);
            // libusb's "no device" is -4, while -1 is its general I/O error; a check for -1 alone
            // would miss this failure.
            EXPECT_LT(e.result, -1) << text;
            EXPECT_EQ(e.reason(), "No such device (it may have been disconnected)") << text;
        }
    }
}

// A step that moves fewer bytes than it asked for did not complete either.
TEST_F(FxTreeTest, ShortTransfersFailTheirStep) {
    // Takes over only the IN half of 0xB2 and answers with 5 bytes. The OUT setup step still
    // reaches the firmware and succeeds, so the data step is the one that fails.
    board->addControlRequest(usb::vendorIn, 0xB2, [](const sim::SetupPacket&, const std::vector<std::uint8_t>&) {
        return sim::ControlReply(std::vector<std::uint8_t>(5, 0xAB));
    });
    try {
        device->readSpiFlash(13, 0);
        ADD_FAILURE() << "no exception";
    } catch (const fxtree::TransferError& e) {
        // The text is the same as for a rejected data step; only the reason tells that the
        // transfer was short.
        EXPECT_STREQ(e.what(), "Program Flash failed: impossibile to send read control transfer");
        EXPECT_EQ(e.reason(), "moved 5 of 13 bytes");
    }
}

TEST_F(FxTreeTest, FlashSectorsEraseProgramAndReadBack) {
    // More than one 64 KiB sector: from 0x10000 the data ends just before 0x21170, so sectors 1
    // and 2 both have to be erased first.
    std::vector<std::uint8_t> data(70000);
    // Neighbouring bytes differ (3, 10, 17, ...), so data shifted by a byte would not compare
    // equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 + 3);
    device->eraseSpiFlash(1);
    device->eraseSpiFlash(2);
    device->writeSpiFlash(data, 0x10000);
    EXPECT_EQ(device->readSpiFlash(int(data.size()), 0x10000), data);
    // Looks into the simulated flash directly. A read back through the device alone would not
    // notice a write and a read that were off by the same address.
    EXPECT_EQ(firmware->flash(0x10000, 4), std::vector<std::uint8_t>(data.begin(), data.begin() + 4));
    // Programming without an erase only clears bits; an erase brings the sector back to 0xFF.
    device->writeSpiFlash({0xF0}, 0x10000);
    // data[0] is 3, and 0x03 & 0xF0 is 0: the new byte is combined with the old one instead of
    // replacing it.
    EXPECT_EQ(device->readSpiFlash(1, 0x10000)[0], data[0] & 0xF0);
    device->eraseSpiFlash(1);
    // Reads across the sector boundary: 0x1FFFF is the last byte of the erased sector 1, and the
    // next byte, in sector 2, must still hold its data.
    EXPECT_EQ(device->readSpiFlash(2, 0x1FFFF), (std::vector<std::uint8_t>{0xFF, data[0x10000]}));
}

TEST_F(FxTreeTest, FpgaAndChipSetId) {
    // Sent in three chunks of 2048, 2048 and 904 bytes, which the firmware has to join into one
    // bitstream.
    const std::vector<std::uint8_t> bitstream(5000, 0xA5);
    device->programFpgaPc(bitstream);
    device->resetFpgaFromPc();
    device->configFpgaFromFlash(7, 10);
    EXPECT_EQ(firmware->fpgaBitstream(), bitstream);
    // Only the explicit reset counts; programming and configuring from flash add none.
    EXPECT_EQ(firmware->fpgaResets(), 1);
    // The flash address 7 passes unchanged, while the 10 arrives as 15.
    EXPECT_EQ(firmware->fpgaFlashConfigurations(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{7, 15}}));
    // A value other than the 0 reported by default, so the reply must come from the board.
    firmware->setChipSetId(5);
    EXPECT_EQ(device->getDaughterBoardChipSetId(), 5);
}

TEST_F(FxTreeTest, GpifReadsAreZeroFilledAndCallerSizesChecked) {
    // The result has the size asked for, however little the board sends.
    const auto data = device->readGpif(8192);
    ASSERT_EQ(data.size(), 8192u);
    EXPECT_EQ(data[0] | data[1] << 8, 4096);  // the credit word of the one block the board sent
    // The board sent one block of 1024 bytes, so the remaining 8192 - 1024 = 7168 bytes must be
    // zero.
    EXPECT_EQ(std::count(data.begin() + 1024, data.end(), 0), 7168);
    // Converted to an unsigned size, -1 is larger than a vector can be, so the exception is the
    // one the standard library throws.
    EXPECT_TRUE(testutil::throwsWithText<std::length_error>([&] { device->readGpif(-1); },
                                                            "cannot create std::vector larger than max_size()"));
    EXPECT_THROW(device->readSpiFlash(fxtree::FxTreeDevice::maxFlashBytes + 1, 0), std::length_error);
    EXPECT_THROW(device->readSpiFlash(4, -1), std::out_of_range);
    EXPECT_TRUE(testutil::throwsWithText<std::out_of_range>([&] { device->readSpiFlash(-1, 0); },
                                                            "Flash read length -1 is negative."));
    // The smallest int has no positive counterpart, so it is tried separately from -1.
    EXPECT_THROW(device->readSpiFlash(std::numeric_limits<int>::min(), 0), std::out_of_range);
    EXPECT_THROW(device->eraseSpiFlash(-1), std::out_of_range);
    // The sector travels in the 16-bit wIndex, where 0x10000 would be cut to 0 and name sector 0
    // instead.
    EXPECT_THROW(device->eraseSpiFlash(0x10000), std::out_of_range);
    // A negative flash address would reach the board as one near 4 GB.
    EXPECT_TRUE(testutil::throwsWithText<std::out_of_range>([&] { device->configFpgaFromFlash(-1, 0); },
                                                            "Flash address -1 is negative."));
    EXPECT_THROW(device->configFpgaFromFlash(0, -5), std::out_of_range);
    EXPECT_THROW(device->configFpgaFromFlash(std::numeric_limits<int>::min(), 10), std::out_of_range);
    // The bad arguments were refused before any control request was sent. The GPIF read at the
    // start leaves no control request either.
    EXPECT_TRUE(firmware->requests().empty());
}

}  // namespace
