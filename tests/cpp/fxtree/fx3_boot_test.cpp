// FX3 boot images and the RAM boot of a simulated FX3 boot loader through libusb.
#include "fxtree/fx3_boot.hpp"
#include "sim/fx3_boot_loader.hpp"
#include "usb/libusb_device.hpp"
#include "fxtree/boot_image.hpp"

#include "support/bytes.hpp"
#include "support/emulated_bus.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;

// One block to load: where it goes in RAM and its 32-bit words. image() writes its length as a
// count of words, not bytes.
struct Section {
    std::uint32_t address;
    std::vector<std::uint32_t> words;
};

// Appends a word low byte first, so 0x11110001 becomes 01 00 11 11.
void put32(std::vector<std::uint8_t>& out, std::uint32_t w) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(w >> (8 * i)));
}

// A boot image file; checksumDelta spoils the checksum, terminated = false leaves the
// terminating section out.
std::vector<std::uint8_t> image(const std::vector<Section>& sections, std::uint32_t entry,
                                std::uint32_t checksumDelta = 0, bool terminated = true) {
    std::vector<std::uint8_t> file{'C', 'Y', 0x1C, 0xB0};
    // Adds up the payload words only, modulo 2^32; lengths, addresses and the entry address don't
    // count. Sections {1, 2} and {3} give 6.
    std::uint32_t sum = 0;
    for (const auto& s : sections) {
        put32(file, std::uint32_t(s.words.size()));
        put32(file, s.address);
        for (auto w : s.words) {
            put32(file, w);
            sum += w;
        }
    }
    // A zero length word ends the section list, and the two words after it are the entry address
    // and the checksum. A Section without words would therefore read as the terminator.
    if (terminated) {
        put32(file, 0);
        put32(file, entry);
        put32(file, sum + checksumDelta);
    }
    return file;
}

std::vector<std::uint32_t> counting(std::size_t n, std::uint32_t start) {
    std::vector<std::uint32_t> words(n);
    for (std::size_t i = 0; i < n; ++i) words[i] = start + std::uint32_t(i);
    return words;
}

TEST(FirmwareImage, BadHeadersAreRefusedWithTheirMessage) {
    struct Case {
        std::vector<std::uint8_t> file;
        const char* text;
    };
    // Exactly 0x80000 bytes with a valid header, the largest file accepted. tooLarge is the same
    // file plus one byte, so only its size can be the reason for refusal.
    std::vector<std::uint8_t> largest(0x80000, 0);
    largest[0] = 'C', largest[1] = 'Y', largest[3] = 0xB0;
    auto tooLarge = largest;
    tooLarge.push_back(0);
    // A file of fewer than four bytes gets the CY message even when it does begin with CY, as the
    // three-byte case shows.
    const std::vector<Case> cases = {
        {tooLarge, "Error: File size exceeds maximum firmware image size"},
        {{}, "Error: Image does not have CY at start"},
        {{'C', 'Y', 0}, "Error: Image does not have CY at start"},
        {{'C', 'X', 0, 0xB0}, "Error: Image does not have CY at start"},
        {{'C', 'Y', 0x01, 0xB0}, "Error: file is not marked executable\n"},
        {{'C', 'Y', 0x00, 0xB1}, "Error: file is not marked as firmware\n"},
    };
    // Each file goes through the in-memory check and through the reader from disk, which must
    // refuse it with the same text.
    for (const auto& c : cases) {
        EXPECT_TRUE(testutil::throwsWithText<std::invalid_argument>([&] { util::checkFirmwareImage(c.file); }, c.text));
        EXPECT_TRUE(testutil::throwsWithText<std::invalid_argument>(
            [&] { util::readFirmwareImage(testutil::writeFile("image.img", c.file)); }, c.text));
    }
    // The result is four bytes shorter than the file, the length of the header. A file that can't
    // be opened is reported below just like an empty one.
    EXPECT_EQ(util::readFirmwareImage(testutil::writeFile("largest.img", largest)).size(), 0x80000u - 4);
    EXPECT_TRUE(testutil::throwsWithText<std::invalid_argument>(
        [&] { util::readFirmwareImage(::testing::TempDir() + "/no such file"); }, "Error: Image does not have CY at start"));
}

TEST(FirmwareImage, SectionsAreWalkedWithinTheImage) {
    const auto parsed = fxtree::parseFx3Image(util::checkFirmwareImage(image({{0x100, {1, 2}}, {0x200, {3}}}, 0x40)));
    ASSERT_EQ(parsed.sections.size(), 2u);
    EXPECT_EQ(parsed.sections[1].address, 0x200u);
    EXPECT_EQ(parsed.entryAddress, 0x40u);
    EXPECT_EQ(parsed.checksum, 6u);
    EXPECT_EQ(parsed.computedChecksum, 6u);

    // The file has 4 + 8 + 40 + 12 = 64 bytes. Cut to 44 it keeps 8 of the 10 words its section
    // announces, so the section runs past the end.
    auto truncated = image({{0x100, counting(10, 0)}}, 0x40);
    truncated.resize(truncated.size() - 20);
    // Leaves 17 bytes: the header, one complete section and a single stray byte where the next
    // length word should start.
    auto oddLength = image({{0x100, {1}}}, 0x40);
    oddLength.push_back(0);
    oddLength.erase(oddLength.begin() + 16, oddLength.end() - 1);
    // Announces 0xFFFFFFFF words. Four times that doesn't fit in 32 bits, so a bounds check on a
    // 32-bit byte count would wrap.
    auto hugeLength = std::vector<std::uint8_t>{'C', 'Y', 0, 0xB0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    // All four headers are valid, so the exception has to come from walking the sections. The last
    // image stops right after a complete section, with no terminator.
    for (const auto& bad : {truncated, oddLength, hugeLength, image({{0x100, {1}}}, 0x40, 0, false)})
        EXPECT_THROW(fxtree::parseFx3Image(util::checkFirmwareImage(bad)), std::invalid_argument);
}

struct Fx3BootTest : ::testing::Test {
    std::unique_ptr<sim::Fx3BootLoader> loader;
    std::unique_ptr<fxtree::Fx3Boot> boot;

    void SetUp() override {
        REQUIRE_EMULATED_BUS();
        loader = std::make_unique<sim::Fx3BootLoader>(
            "FX3-BOOT", std::make_shared<sim::FxBoard>(sim::FxBoard::devKitProductId, "FX3-RUNNING"));
        // The device is opened by bus number and address, which come from the loader, so the
        // loader has to exist first.
        boot = std::make_unique<fxtree::Fx3Boot>(std::make_unique<usb::LibUSBDevice>(
            loader->bootDevice().busNumber(), loader->bootDevice().deviceAddress()));
    }
    // The libusb side is closed before the simulated device it talks to goes away. Resetting a
    // pointer that was not set does nothing.
    void TearDown() override {
        boot.reset();
        loader.reset();
    }
};

TEST_F(Fx3BootTest, BootsAndReEnumerates) {
    // 1000 words are 4000 bytes, more than one 2048-byte write holds, so this section is sent as
    // 2048 + 1952.
    const auto section = counting(1000, 0x11110000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot->configure(testutil::writeFile("boot.img", image({{0x40000000, section}, {0x40003000, {7}}}, 0x40000100))), 0);
    const std::string output = testing::internal::GetCapturedStdout();
    // The progress text counts byte offsets within the section, not RAM addresses, and is matched
    // to the letter, spacing included.
    EXPECT_NE(output.find("start = 0end = 2048 size = 2048\nr = 2048\nstart = 2048end = 4000 size = 1952\nr = 1952\n"),
              std::string::npos)
        << output;

    const auto writes = loader->ramWrites();
    // Two writes for the first section and one for the single word of the second. The second write
    // starts 2048 bytes on, at 0x40000800.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].first, 0x40000000u);
    EXPECT_EQ(writes[0].second.size(), 2048u);
    EXPECT_EQ(writes[1].first, 0x40000800u);
    EXPECT_EQ(writes[1].second.size(), 1952u);
    EXPECT_EQ(loader->ram(0x40000000, 8), testutil::bytes("00 00 11 11 01 00 11 11"));
    EXPECT_EQ(loader->entryAddress(), 0x40000100u);
    EXPECT_TRUE(boot->isProgrammed());
    // The empty image is well formed, so the refusal comes from the programmed state alone.
    EXPECT_TRUE(testutil::throwsWithText<std::runtime_error>([&] { boot->configureImage(image({}, 0)); },
                                                             "Error: Device has already been programmed"));

    // The program runs: the boot loader left the bus and the firmware's device came.
    ASSERT_TRUE(loader->waitForFirmware(20s));
    const auto running = usb::getDevicesWithVidPid(usb::VendorId{0x04B4}, usb::ProductId{0x5BC1});
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].serial_number, "FX3-RUNNING");
    EXPECT_TRUE(usb::getDevicesWithVidPid(usb::VendorId{0x04B4}, usb::ProductId{0x00F3}).empty());
}

TEST_F(Fx3BootTest, WrongChecksumWritesEverythingButDoesNotStart) {
    testing::internal::CaptureStderr();
    // The stored checksum is 7 against a computed 6. It is compared only after both sections are
    // written, hence two RAM writes but no entry address.
    EXPECT_EQ(boot->configureImage(image({{0x100, {1, 2}}, {0x200, {3}}}, 0x100, 1)), -4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Checksum error in firmware binary\n");
    EXPECT_EQ(loader->ramWrites().size(), 2u);
    EXPECT_FALSE(loader->entryAddress());
    EXPECT_FALSE(boot->isProgrammed());
}

TEST_F(Fx3BootTest, FailedDownloadReportsAndLeavesTheBootLoaderUnprogrammed) {
    loader->failWritesFrom(1);
    testing::internal::CaptureStderr();
    // 600 words are 2400 bytes, which need two writes. A failed write gives -3 and two messages,
    // one for the transfer and one for the download, rather than an exception.
    EXPECT_EQ(boot->configureImage(image({{0x100, counting(600, 0)}}, 0x100)), -3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Vendor write to FX3 RAM failed\nError: Failed to download data to FX3 RAM\n");
    EXPECT_FALSE(loader->entryAddress());
    EXPECT_FALSE(boot->isProgrammed());
}

TEST_F(Fx3BootTest, UnterminatedImageIsRefusedUntouched) {
    // A malformed image throws before the first RAM write, unlike a wrong checksum, which shows up
    // only after the data has been sent.
    EXPECT_THROW(boot->configureImage(image({{0x100, {1, 2}}}, 0x100, 0, false)), std::invalid_argument);
    EXPECT_TRUE(loader->ramWrites().empty());
    EXPECT_FALSE(boot->isProgrammed());
}

}  // namespace
