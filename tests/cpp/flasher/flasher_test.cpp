// The flasher's commands through libusb against simulated dev kits: exact texts, the flash
// requests they make, the version check and the image file stamping.
#include "flasher/flasher.hpp"
#include "sim/fx3_boot_loader.hpp"
#include "sim/fx_board.hpp"
#include "sim/fx_tree_firmware.hpp"
#include "sim/umockdev_bus.hpp"

#include "support/bytes.hpp"
#include "support/emulated_bus.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace {

using flasher::Bytes;

// Uses the flasher's own reader, so an unreadable file throws here instead of comparing as empty.
Bytes readFile(const std::string& path) { return flasher::read_firmware_image(path); }

// Bytes with no short repetition, so data written to a wrong place shows up. i * 7 alone would
// repeat every 256 bytes; the i / 251 term shifts each block, giving 0 at index 0 but 1 at index
// 256. A shorter pattern is the beginning of a longer one.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 7 + i / 251);
    return bytes;
}

// One simulated board with its flash firmware, plugged in. Members are built in the order
// declared, so the firmware is installed before the board appears on the bus, and the plug goes
// first on destruction.
struct Kit {
    std::shared_ptr<sim::FxBoard> board;
    std::shared_ptr<sim::FxTreeFirmware> firmware;
    std::shared_ptr<sim::PluggedDevice> plugged;

    explicit Kit(const std::string& serial, std::uint16_t product = sim::FxBoard::devKitProductId)
        : board(std::make_shared<sim::FxBoard>(product, serial)),
          firmware(sim::FxTreeFirmware::install(*board)),
          plugged(sim::UmockdevBus::instance().plug(board)) {}

    // The sectors erased, in order.
    std::vector<int> erased() const {
        std::vector<int> sectors;
        for (const auto& r : firmware->requests())
            if (r.setup.bRequest == 0xB0) sectors.push_back(r.setup.wIndex);
        return sectors;
    }
};

// Runs commands through flashFirmware with a console made of string streams and a recorded pause
// in place of a real wait. The kits plugged through plug() are what the flasher finds on the bus.
struct FlasherTest : ::testing::Test {
    std::ostringstream out;
    std::istringstream in;
    bool interactive = false;
    std::vector<long long> pauses;  // ms
    std::vector<std::unique_ptr<Kit>> kits;

    void SetUp() override { REQUIRE_EMULATED_BUS(); }
    // Unplugs the boards, so the next test starts without them.
    void TearDown() override { kits.clear(); }

    // The reference stays valid while more kits are added, since the vector holds pointers. It
    // ends when kits is cleared or the entry is erased.
    Kit& plug(const std::string& serial, std::uint16_t product = sim::FxBoard::devKitProductId) {
        kits.push_back(std::make_unique<Kit>(serial, product));
        return *kits.back();
    }

    // Runs at every pause with its index, after it is recorded.
    std::function<void(std::size_t)> atPause;

    // Output and pauses are those of the latest run alone. Typed input, the flash and the recorded
    // requests carry over from one run to the next.
    int run(const std::string& command) {
        out.str("");
        pauses.clear();
        flasher::Console console{out, in, interactive, [this](std::chrono::milliseconds time) {
                                     pauses.push_back(time.count());
                                     // The pause is already recorded, so its index is the size
                                     // minus 1: the first pause is 0. Tests use this moment to
                                     // change the bus between two steps of a command.
                                     if (atPause) atPause(pauses.size() - 1);
                                 }};
        return flasher::flashFirmware(command, console);
    }
};

// Compared character for character, including the double and trailing spaces.
const std::string usageText =
    "-w -t 'target' 'binfile' : program the binary file in FPGA,FX3 or FLASH\n"
    "-r -t 'target' : read info stored in flash for a given target\n"
    "-dh 'binfile' : display header information of a binary file\n"
    "targets : \n"
    "FPGA : FPGA programm  \n"
    "FPGA_BOOT : FPGA flash \n"
    "FX3_BOOT : FPGA flash \n";

TEST_F(FlasherTest, UsageNeedsNoBoard) {
    const std::string& usage = usageText;
    // "-h -r -t" has three words, so it prints the help and returns 0 without looking at the
    // incomplete -r.
    for (const char* command : {"-h", "--help", "  -h  ", "-h -r -t"}) {
        EXPECT_EQ(run(command), 0) << command;
        EXPECT_EQ(out.str(), usage) << command;
    }
    // Four words or more: the commands after the help run, and they need a board.
    EXPECT_EQ(run("-h -r -t FX3_BOOT"), -1);
    EXPECT_EQ(out.str(), usage + "Error: not DevKit connected\n");
    EXPECT_EQ(run("-dh " + testutil::writeFile("any.bin", {1, 2})), -1);
    EXPECT_EQ(out.str(), "Error: not DevKit connected\n");
}

TEST_F(FlasherTest, WritesAndReadsBackBothTargets) {
    Kit& kit = plug("KIT-1");
    const std::string fx3 = testutil::writeFile("fw.img", flasher::makeImage({1, 0, 2, 9}, pattern(200000)));
    const std::string fpga = testutil::writeFile("fpga.bin", flasher::makeImage({1, 2, 3, 4}, pattern(1000)));

    ASSERT_EQ(run("-w -t FX3_BOOT " + fx3 + " --skip"), 0) << out.str();
    EXPECT_EQ(out.str(), "-w\nErasing flash.... done\nWriting info.... done\nWriting bin file.... done\n");
    // Sector 48 starts at 0x300000 (48 * 0x10000) and holds the info record. The payload of 200000
    // bytes needs 4 sectors of 65536, 0 to 3.
    EXPECT_EQ(kit.erased(), (std::vector<int>{48, 0, 1, 2, 3}));
    // Five pauses after the five erased sectors, one after the info record and a last one of 500
    // ms after the payload.
    EXPECT_EQ(pauses, (std::vector<long long>{600, 600, 600, 600, 600, 600, 500}));
    // Four version numbers of 16 bits, then the payload size: 200000 is 0x30D40, stored as 40 0D
    // 03 00. The FF after it is still erased flash.
    EXPECT_EQ(testutil::hex(kit.firmware->flash(0x300000, 13)), "01 00 00 00 02 00 09 00 40 0D 03 00 FF");
    EXPECT_EQ(kit.firmware->flash(0, 200000), pattern(200000));

    ASSERT_EQ(run("-w -t FPGA_BOOT " + fpga + " --skip"), 0) << out.str();
    EXPECT_EQ(out.str(), "-w\nErasing flash.... done\nWriting info.... done\nWriting bin file.... done \n");
    // This record has one more byte than the FX3 one, 01, between the version and the size (1000
    // is E8 03 00 00). From 0x3FFFFB it crosses 0x400000, the border between sectors 63 and 64, so
    // both have to be erased before it is written.
    EXPECT_EQ(testutil::hex(kit.firmware->flash(0x3FFFFB, 13)), "01 00 02 00 03 00 04 00 01 E8 03 00 00");
    EXPECT_EQ(kit.firmware->flash(0x400100, 1000), pattern(1000));

    // Two commands in one run: their output follows in the order given.
    ASSERT_EQ(run("-r -t FPGA_BOOT -r -t FX3_BOOT"), 0);
    EXPECT_EQ(out.str(),
              "-r\nFPGA version: \nMajor Version:1\nMinor Version:2\nPatch Version:3\nLast number Version:4\n"
              "FPGA_Firmware size: 1000\n"
              "-r\nFx3 version: \nMajor Version:1\nMinor Version:0\nPatch Version:2\nLast number Version:9\n"
              "Fx3 firmware size: 200000\n");

    // The FPGA erase covers eight times the payload: 200000 bytes reach sector 88.
    kit.firmware->clearRequests();
    const std::string larger = testutil::writeFile("larger.bin", flasher::makeImage({2, 0, 0, 0}, pattern(200000)));
    ASSERT_EQ(run("-w -t FPGA_BOOT " + larger), 0) << out.str();
    std::vector<int> sectors{63};
    // Eight times 200000 is 1600000 bytes, which takes 25 sectors of 65536, 64 to 88.
    for (int s = 64; s <= 88; ++s) sectors.push_back(s);
    EXPECT_EQ(kit.erased(), sectors);
    // 600 ms before sector 63 and 300 after it, 300 after each of the 25 payload sectors, then 100
    // after the info record and 500 after the payload.
    std::vector<long long> expectedPauses{600, 300};
    expectedPauses.insert(expectedPauses.end(), 25, 300);
    expectedPauses.insert(expectedPauses.end(), {100, 500});
    EXPECT_EQ(pauses, expectedPauses);
    EXPECT_EQ(kit.firmware->flash(0x400100, 200000), pattern(200000));
}

TEST_F(FlasherTest, VersionCheckComparesNumbersMajorFirst) {
    Kit& kit = plug("KIT-1");
    struct Case {
        flasher::Version stored, image;
        bool accepted;
    };
    // The first number that differs decides, starting from the major one, and an equal version is
    // accepted. Erased flash reads as 65535 in all four numbers, so it refuses any lower image.
    const Case cases[] = {
        {{1, 2, 3, 4}, {1, 2, 3, 4}, true},
        {{1, 2, 3, 4}, {1, 2, 3, 5}, true},
        {{1, 2, 3, 4}, {1, 2, 3, 3}, false},
        {{1, 9, 9, 9}, {2, 0, 0, 0}, true},     // a lower minor in a higher major
        {{1, 0, 0, 255}, {2, 0, 0, 0}, true},   // the low byte alone would refuse it
        {{1, 5, 0, 0}, {1, 4, 9, 9}, false},
        {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, {9, 9, 9, 9}, false},  // erased flash
    };
    const std::string refused = "The firmware version to be programed is lower than the current one in flash\n";
    for (const auto& c : cases) {
        // Both targets follow the same rule. The address is where each one keeps its version
        // numbers, and the extension is the one the target demands.
        for (const auto& [target, extension, address] : {std::tuple{"FX3_BOOT", "img", 0x300000u},
                                                         std::tuple{"FPGA_BOOT", "bin", 0x3FFFFBu}}) {
            // Store the version through the flasher itself.
            const auto stored = testutil::writeFile(std::string("stored.") + extension, flasher::makeImage(c.stored, pattern(10)));
            // --skip is needed because the version left by the case before may be higher than the
            // one to store.
            ASSERT_EQ(run(std::string("-w -t ") + target + " " + stored + " --skip"), 0) << out.str();
            // From here on erased() speaks of the checked write alone.
            kit.firmware->clearRequests();
            const auto image = testutil::writeFile(std::string("image.") + extension, flasher::makeImage(c.image, pattern(20)));
            const int result = run(std::string("-w -t ") + target + " " + image);
            EXPECT_EQ(result, c.accepted ? 0 : -1) << target << " " << c.image[0] << "." << c.image[3];
            EXPECT_EQ(out.str().find(refused) != std::string::npos, !c.accepted) << out.str();
            if (!c.accepted) {
                EXPECT_TRUE(kit.erased().empty()) << "refused, yet the flash was erased";
            }
            // A refused image leaves the stored version in place, an accepted one replaces it.
            Bytes expected;
            flasher::putVersion(expected, c.accepted ? c.image : c.stored);
            EXPECT_EQ(kit.firmware->flash(address, 8), expected) << target;
        }
    }
    // Erased flash refuses an image until --skip is given.
    Kit& fresh = plug("KIT-2");
    // Destroys the first kit, so the kit reference is dead from here on. With both plugged in, the
    // flasher would ask which one to use.
    kits.erase(kits.begin());
    const auto image = testutil::writeFile("fresh.img", flasher::makeImage({1, 0, 0, 0}, pattern(10)));
    EXPECT_EQ(run("-w -t FX3_BOOT " + image), -1);
    EXPECT_EQ(out.str(), "-w\n" + refused);
    EXPECT_TRUE(fresh.erased().empty());
    EXPECT_EQ(run("-w -t FX3_BOOT " + image + " --skip"), 0);
    // Ten bytes of payload take one sector, after the sector of the info record.
    EXPECT_EQ(fresh.erased(), (std::vector<int>{48, 0}));
}

TEST_F(FlasherTest, RefusedCommandsAndFiles) {
    Kit& kit = plug("KIT-1");
    const auto image = flasher::makeImage({1, 0, 0, 0}, pattern(100));
    const std::string img = testutil::writeFile("good.img", image), bin = testutil::writeFile("good.bin", image);
    // These files have the right extensions but no magic, so the refusal comes from their content.
    const std::string plain = testutil::writeFile("plain.img", pattern(100)), plainBin = testutil::writeFile("plain.bin", pattern(100));
    struct Case {
        std::string command;
        int result;
        std::string printed;
    };
    // The cases share one kit whose flash stays erased, which is why reads show 65535 and
    // 4294967295, all bits set in 16 and 32 bits. A wrong extension is refused even with a sound
    // image and --skip.
    const Case cases[] = {
        {"-x", -1, "-x\nInsert Valid Command\n"},  // a last word is a command too
        {"-r -t FX3_BOOT extra", -1,
         "-r\nFx3 version: \nMajor Version:65535\nMinor Version:65535\nPatch Version:65535\n"
         "Last number Version:65535\nFx3 firmware size: 4294967295\nextra\nInsert Valid Command\n"},
        {"-x -y", -1, "-x\nInsert Valid Command\n"},
        {"-r -x FX3_BOOT", -1, "-r\nERROR No target specified \n"},
        {"-r -t FX3", -1, "-r\nERROR No device specified \n"},
        {"-w -x FX3_BOOT " + img, -1, "-w\nERROR: No target specified \n"},
        {"-w -t FX3 " + img, -1, "-w\nNo device specified \n"},
        {"-w -t FX3_BOOT " + bin + " --skip", -1, "-w\nERROR: The file has not a valid extension\n"},
        {"-w -t FPGA_BOOT " + img + " --skip", -1, "-w\nERROR: The file has not a valid extension\n"},
        {"-w -t FX3_BOOT " + plain + " --skip", -1, "-w\nERROR: Insert a valid file\n"},
        {"-w -t FPGA_BOOT " + plainBin + " --skip", -1, "-w\nERROR: Insert a valid file\n"},
        {"-w -t FPGA " + plain, -1, "-w\nERROR :Not valid file\n"},
        // An unreadable image ends the run with status 22, the process goes on.
        {"-w -t FPGA " + testutil::tempPath("absent.img"), 22, "-w\nNot a valid file read:" + testutil::tempPath("absent.img") + "\n"},
        {"-dh " + testutil::tempPath("absent.img"), 22, "-dh\nNot a valid file read:" + testutil::tempPath("absent.img") + "\n"},
        // The error ends the run: the commands before it keep their effect, those after do not run.
        {"-r -t FX3_BOOT -x -r -t FPGA_BOOT", -1,
         "-r\nFx3 version: \nMajor Version:65535\nMinor Version:65535\nPatch Version:65535\n"
         "Last number Version:65535\nFx3 firmware size: 4294967295\n-x\nInsert Valid Command\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.command), c.result) << c.command;
        EXPECT_EQ(out.str(), c.printed) << c.command;
    }
    // None of the refused commands changed the board, though some of them read from it.
    EXPECT_TRUE(kit.erased().empty());
    EXPECT_TRUE(kit.firmware->fpgaBitstream().empty());

    // Payloads beyond their flash region.
    EXPECT_THROW(run("-w -t FX3_BOOT " + testutil::writeFile("huge.img", flasher::makeImage({9, 0, 0, 0}, Bytes(0x300001))) +
                     " --skip"),
                 std::invalid_argument);
    EXPECT_THROW(run("-w -t FPGA_BOOT " + testutil::writeFile("huge.bin", flasher::makeImage({9, 0, 0, 0}, Bytes(1572864))) +
                     " --skip"),
                 std::invalid_argument);
    EXPECT_TRUE(kit.erased().empty());
}

TEST_F(FlasherTest, CommandsCutShortAreRefusedBeforeAnyBoardIsLookedFor) {
    const std::string img = testutil::writeFile("cut-short.img", flasher::makeImage({1, 0, 0, 0}, pattern(100)));
    struct Case {
        std::string command, printed;
    };
    // The message gives the number of words the command needs in all, not how many are still
    // missing: "-w" and "-w -t" both print 3. The usage text follows each error.
    const Case cases[] = {
        {"", "ERROR: No command given\n"},
        {"   ", "ERROR: No command given\n"},
        {"-w", "ERROR: -w needs 3 more words\n"},
        {"-w -t", "ERROR: -w needs 3 more words\n"},
        {"-w -t FPGA_BOOT", "ERROR: -w needs 3 more words\n"},
        {"-r", "ERROR: -r needs 2 more words\n"},
        {"-r -t", "ERROR: -r needs 2 more words\n"},
        {"-wv", "ERROR: -wv needs 2 more words\n"},
        {"-wv " + img, "ERROR: -wv needs 2 more words\n"},
        {"-dh", "ERROR: -dh needs 1 more words\n"},
        // A later command cut short: the earlier ones do not run either.
        {"-w -t FX3_BOOT " + img + " --skip -r -t", "ERROR: -r needs 2 more words\n"},
        {"-r -t FX3_BOOT -w -t FPGA " + img + " -dh", "ERROR: -dh needs 1 more words\n"},
        {"-h -w -t FPGA", "ERROR: -w needs 3 more words\n"},
    };
    // The same texts are expected without a kit and with one, so the words are counted before the
    // bus is searched. Otherwise the first round would print the missing DevKit error.
    for (const bool attached : {false, true}) {
        if (attached) plug("KIT-1");
        for (const auto& c : cases) {
            EXPECT_EQ(run(c.command), -1) << c.command;
            // A leading -h has printed its help before the words of the later commands are
            // counted, so the usage text appears twice.
            const std::string help = c.command.rfind("-h", 0) == 0 ? usageText : "";
            EXPECT_EQ(out.str(), help + c.printed + usageText) << c.command;
        }
    }
    // The valid commands ahead of a cut one have not run either: no request arrived at the board.
    EXPECT_TRUE(kits.front()->firmware->requests().empty());
    // "--skip" is the optional last operand of a write.
    EXPECT_EQ(run("-w -t FX3_BOOT " + img + " --skip -dh " + img), 0) << out.str();
}

// An image whose header does not match its payload is refused before the board is touched:
// the flash keeps the image it has, the FPGA keeps its bitstream.
TEST_F(FlasherTest, DamagedImagesNeverReachTheBoard) {
    Kit& kit = plug("KIT-1");
    const Bytes stored = flasher::makeImage({1, 0, 0, 0}, pattern(3000));
    // All three places that hold an image are filled first, so that a later change to one of them
    // would show.
    ASSERT_EQ(run("-w -t FX3_BOOT " + testutil::writeFile("stored.img", stored) + " --skip"), 0);
    ASSERT_EQ(run("-w -t FPGA_BOOT " + testutil::writeFile("stored.bin", stored) + " --skip"), 0);
    ASSERT_EQ(run("-w -t FPGA " + testutil::writeFile("stored.fpga", stored)), 0);
    // The first range covers the FX3 payload area and the info record behind it, the second starts
    // at the FPGA info record and takes in the whole stored payload at 0x400100.
    const Bytes fx3Before = kit.firmware->flash(0, 0x300010);
    const Bytes fpgaBefore = kit.firmware->flash(0x3FFFFB, 0x10000);
    kit.firmware->clearRequests();

    // A higher version than the stored one, so the version check cannot be what refuses the
    // damaged files.
    const Bytes good = flasher::makeImage({2, 0, 0, 0}, pattern(5000));
    const std::string goodDigest = flasher::MD5(pattern(5000)).toStr();
    // Puts another payload behind the 54 header bytes of the good image, so size and digest in the
    // header still describe the good payload.
    auto withPayload = [&](Bytes payload) {
        Bytes file(good.begin(), good.begin() + 54);
        file.insert(file.end(), payload.begin(), payload.end());
        return file;
    };
    Bytes flipped = pattern(5000);
    // One changed bit at the same length: the size check passes and only the digest can tell.
    flipped[4321] ^= 0x10;
    Bytes longer = pattern(5000);
    longer.push_back(0);
    // The same digest value in capital letters is refused as well, so the header text is compared
    // exactly.
    Bytes upperDigest = good;  // the digest is lower-case hexadecimal
    for (std::size_t k = 22; k < 54; ++k) upperDigest[k] = std::uint8_t(std::toupper(upperDigest[k]));
    struct Case {
        const char* name;
        Bytes file;
        std::string fault;
    };
    const Case cases[] = {
        {"digest", withPayload(flipped),
         "The payload's MD5 digest is " + flasher::MD5(flipped).toStr() + ", its header says " + goodDigest},
        {"upper", upperDigest,
         "The payload's MD5 digest is " + goodDigest + ", its header says " + [&] {
             std::string text(upperDigest.begin() + 22, upperDigest.begin() + 54);
             return text;
         }()},
        {"shorter", Bytes(good.begin(), good.end() - 1), "The file holds 4999 payload bytes, its header says 5000"},
        {"longer", withPayload(longer), "The file holds 5001 payload bytes, its header says 5000"},
        {"empty", Bytes(good.begin(), good.begin() + 54), "The file holds 0 payload bytes, its header says 5000"},
        {"cut", Bytes(good.begin(), good.begin() + 30), "The file ends inside its header: 30 of 54 bytes"},
        {"magic", Bytes(good.begin(), good.begin() + 8), "The file ends inside its header: 8 of 54 bytes"},
    };
    for (const auto& c : cases) {
        for (const char* target : {"FX3_BOOT", "FPGA_BOOT", "FPGA"}) {
            // Each flash target gets its own extension, so that the fault in the content is what
            // gets reported.
            const std::string extension = std::string(target) == "FX3_BOOT" ? ".img" : ".bin";
            const std::string path = testutil::writeFile(std::string(c.name) + extension, c.file);
            // --skip leaves out the version check but not the check of the image.
            for (const char* skip : {"", " --skip"}) {
                const std::string command = std::string("-w -t ") + target + " " + path + skip;
                EXPECT_EQ(run(command), -1) << command;
                EXPECT_EQ(out.str(), "-w\nERROR: " + c.fault + "\n") << command;
            }
        }
    }
    // Not even a read of the stored version was made.
    EXPECT_TRUE(kit.firmware->requests().empty());
    EXPECT_EQ(kit.firmware->flash(0, 0x300010), fx3Before);
    EXPECT_EQ(kit.firmware->flash(0x3FFFFB, 0x10000), fpgaBefore);
    EXPECT_EQ(kit.firmware->fpgaBitstream(), pattern(3000));

    // The sound image goes through.
    ASSERT_EQ(run("-w -t FPGA_BOOT " + testutil::writeFile("good.bin", good)), 0) << out.str();
    EXPECT_EQ(kit.firmware->flash(0x400100, 5000), pattern(5000));
}

// The kit unplugged at a pause of a write: the next request fails, the step in progress is
// reported failed and the run ends with -1; only a write that completed is done.
TEST_F(FlasherTest, UnpluggedDuringAWriteEndsItWithTheFailedStep) {
    const std::string fx3 = testutil::writeFile("unplug.img", flasher::makeImage({3, 0, 0, 0}, pattern(200000)));
    const std::string fpga = testutil::writeFile("unplug.bin", flasher::makeImage({3, 0, 0, 0}, pattern(10000)));
    const std::string gone = "No such device (it may have been disconnected))\n";
    const std::string eraseFailed = "Erasing flash.... failed\nERROR: Erase Flash failed: impossible to send write "
                                    "control transfer (" + gone;
    const std::string infoFailed = "Erasing flash.... done\nWriting info.... failed\nERROR: Program Flash failed 1 : "
                                   "impossibile to send write control transfer (" + gone;
    const std::string binFailed = "Erasing flash.... done\nWriting info.... done\nWriting bin file.... failed\n"
                                  "ERROR: Program Flash failed 1 : impossibile to send write control transfer (" + gone;
    struct Case {
        std::string command;
        std::size_t pause;  // the index of the pause the kit is unplugged at
        int result;
        std::string printed;
    };
    // FX3: pauses after sector 48, sectors 0 to 3, the info and the payload.
    // FPGA: a pause before sector 63, after it, after sectors 64 and 65, the info and the payload.
    const Case cases[] = {
        {"-w -t FX3_BOOT " + fx3 + " --skip", 0, -1, eraseFailed},
        {"-w -t FX3_BOOT " + fx3 + " --skip", 2, -1, eraseFailed},
        {"-w -t FX3_BOOT " + fx3 + " --skip", 4, -1, infoFailed},
        {"-w -t FX3_BOOT " + fx3 + " --skip", 5, -1, binFailed},
        {"-w -t FX3_BOOT " + fx3 + " --skip", 6, 0,
         "Erasing flash.... done\nWriting info.... done\nWriting bin file.... done\n"},
        {"-w -t FPGA_BOOT " + fpga + " --skip", 0, -1, eraseFailed},
        {"-w -t FPGA_BOOT " + fpga + " --skip", 2, -1, eraseFailed},
        {"-w -t FPGA_BOOT " + fpga + " --skip", 3, -1, infoFailed},
        {"-w -t FPGA_BOOT " + fpga + " --skip", 4, -1, binFailed},
        {"-w -t FPGA_BOOT " + fpga + " --skip", 5, 0,
         "Erasing flash.... done\nWriting info.... done\nWriting bin file.... done \n"},
        // Later commands do not run.
        {"-w -t FX3_BOOT " + fx3 + " --skip -r -t FX3_BOOT", 5, -1, binFailed},
    };
    int serial = 0;
    for (const auto& c : cases) {
        // Each case needs a kit of its own, since the one before was unplugged.
        Kit& kit = plug("UNPLUG-" + std::to_string(serial++));
        // The callback refers to this kit and this case, so it is taken away before the kit is
        // destroyed below.
        atPause = [&](std::size_t pause) {
            if (pause == c.pause) kit.plugged->unplug();
        };
        EXPECT_EQ(run(c.command), c.result) << c.command << " unplugged at pause " << c.pause;
        EXPECT_EQ(out.str(), "-w\n" + c.printed) << c.command << " unplugged at pause " << c.pause;
        atPause = nullptr;
        kits.clear();
    }

    // A read, the version check's read and a direct FPGA program after the kit went away
    // (at the last pause of a write before them) fail the same way.
    const std::string written = "-w\nErasing flash.... done\nWriting info.... done\nWriting bin file.... done\n";
    const std::string readFailed = "ERROR: Read Flash failed: impossibile to send write control transfer (" + gone;
    const std::pair<std::string, std::string> after[] = {
        {"-r -t FPGA_BOOT", "-r\n" + readFailed},
        {"-w -t FX3_BOOT " + fx3, "-w\n" + readFailed},
        {"-w -t FPGA " + fpga,
         "-w\nProgramming FPGA.... failed\nERROR: FPGA PROGRAM: impossible to send write control transfer (" + gone},
    };
    for (const auto& [command, printed] : after) {
        Kit& kit = plug("UNPLUG-" + std::to_string(serial++));
        atPause = [&](std::size_t pause) {
            // Pause 6 is the last one of the FX3 write of 200000 bytes.
            if (pause == 6) kit.plugged->unplug();
        };
        // The second FX3 write has no --skip, so its version check reads the flash and is the
        // first step to fail, before any erase is announced.
        EXPECT_EQ(run("-w -t FX3_BOOT " + fx3 + " --skip " + command), -1) << command;
        EXPECT_EQ(out.str(), written + printed) << command;
        atPause = nullptr;
        kits.clear();
    }
}

TEST_F(FlasherTest, ProgramsTheFpgaWithoutTouchingFlash) {
    Kit& kit = plug("KIT-1");
    // Programming the FPGA directly asks for no particular extension.
    const auto path = testutil::writeFile("any-name.xyz", flasher::makeImage({0, 0, 0, 1}, pattern(5000)));
    ASSERT_EQ(run("-w -t FPGA " + path + " -dh " + path), 0) << out.str();
    // No line break follows "done", so the -dh echo joins it. The 30 characters end with the first
    // two of that echo.
    EXPECT_EQ(out.str().substr(0, 30), "-w\nProgramming FPGA.... done-d");
    EXPECT_EQ(pauses, (std::vector<long long>{1000}));
    // The FPGA receives the payload without the 54 header bytes.
    EXPECT_EQ(kit.firmware->fpgaBitstream(), pattern(5000));
    EXPECT_TRUE(kit.erased().empty());
}

TEST_F(FlasherTest, StampsVersionsThroughARename) {
    plug("KIT-1");
    const Bytes raw = pattern(3000);
    const std::string path = testutil::writeFile("stamp.bin", raw);
    const std::string digest = flasher::MD5(raw).toStr();

    ASSERT_EQ(run("-wv " + path + " 1.2.3.4"), 0);
    Bytes first = readFile(path);
    // A file without the magic is taken as a raw payload and gets a header in front.
    EXPECT_EQ(first, flasher::makeImage({1, 2, 3, 4}, raw));
    EXPECT_EQ(flasher::u32At(first, flasher::payloadSizeOffset), 3000u);
    // The path is printed without a line break, so the header text runs on directly behind it.
    EXPECT_EQ(out.str(), "-wv\n" + path +
                             "quillfen\nHeader Type:1\nHeader Size:54\nMajor Version:1\nMinor Version:2\n"
                             "Patch Version:3\nLast number Version:4\nBitfile Size:3000\n" + digest + "\n");

    // Stamped again: only the version changes.
    ASSERT_EQ(run("-wv " + path + " 1.2.3.5"), 0);
    Bytes second = readFile(path);
    EXPECT_EQ(second, flasher::makeImage({1, 2, 3, 5}, raw));
    // The version starts at offset 10 and its fourth number at 16, so changing 4 to 5 touches this
    // single byte. Size, digest and payload stay, and no second header is put in front of the
    // first.
    first[16] = 5;
    EXPECT_EQ(second, first);

    // Too few numbers: the file stays as it was.
    EXPECT_THROW(run("-wv " + path + " 1.2.3"), std::out_of_range);
    EXPECT_EQ(readFile(path), second);

    // A header that does not match its payload is not restamped over it: that would give a
    // damaged image a digest that matches.
    Bytes damagedBytes = second;
    // Flips one bit in the last payload byte, so the length still fits and the digest does not.
    damagedBytes.back() ^= 1;
    const std::string damaged = testutil::writeFile("damaged.bin", damagedBytes);
    const std::string cut = testutil::writeFile("cut.bin", Bytes(second.begin(), second.begin() + 40));
    EXPECT_EQ(run("-wv " + damaged + " 1.2.3.6"), -1);
    EXPECT_EQ(out.str(), "-wv\n" + damaged + "ERROR: The payload's MD5 digest is " +
                             flasher::MD5(Bytes(damagedBytes.begin() + 54, damagedBytes.end())).toStr() +
                             ", its header says " + digest + "\n");
    EXPECT_EQ(run("-wv " + cut + " 1.2.3.6"), -1);
    EXPECT_EQ(out.str(), "-wv\n" + cut + "ERROR: The file ends inside its header: 40 of 54 bytes\n");
    // Both refused files keep their content.
    EXPECT_EQ(readFile(damaged), damagedBytes);
    EXPECT_EQ(readFile(cut).size(), 40u);

    // No temporary file is left beside them.
    std::vector<std::string> left;
    if (DIR* dir = ::opendir(testutil::scratchDir().c_str())) {
        while (const dirent* entry = ::readdir(dir))
            for (const char* name : {"stamp.bin.", "cut.bin.", "damaged.bin."})
                if (std::string(entry->d_name).rfind(name, 0) == 0) left.push_back(entry->d_name);
        ::closedir(dir);
    }
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(FlasherTest, ChoosesAmongSeveralKitsOnlyOnATerminal) {
    Kit& first = plug("KIT-1");
    Kit& second = plug("KIT-2", sim::FxBoard::motherBoardProductId);
    // Expects the kits in the order they were plugged in, numbered from 0. A board with the mother
    // board id is offered as well.
    const std::string listing = [&] {
        std::ostringstream text;
        text << "Please Select DevKit to programm\n";
        int i = 0;
        for (const Kit* kit : {&first, &second})
            text << "DevKit:" << i++ << "\nBus number:" << kit->plugged->busNumber()
                 << "\nDevice address:" << kit->plugged->deviceAddress() << "\n";
        return text.str();
    }();

    EXPECT_EQ(run("-r -t FX3_BOOT"), -1);
    EXPECT_EQ(out.str(), listing + "Error: several DevKits are connected and standard input is not a terminal to "
                                   "choose one on\n");

    interactive = true;
    // With two kits the valid numbers are 0 and 1, so 2 is the first one beyond the end. The empty
    // text stands for input that ends without an answer.
    for (const char* typed : {"2", "-1", "x", ""}) {
        // Replacing the text does not reset the end-of-input state left by the last read, and with
        // it set the next read would fail whatever was typed.
        in.clear();
        in.str(typed);
        EXPECT_EQ(run("-r -t FX3_BOOT"), -1) << typed;
        EXPECT_EQ(out.str(), listing + "Error that number is not valid\n") << typed;
    }
    in.clear();
    in.str("1\n");
    first.firmware->clearRequests();
    EXPECT_EQ(run("-r -t FX3_BOOT"), 0);
    // Choosing 1 has to reach the second kit alone.
    EXPECT_TRUE(first.firmware->requests().empty());
    EXPECT_FALSE(second.firmware->requests().empty());
}

TEST_F(FlasherTest, BootsTheOneEmptyFx3) {
    testing::internal::CaptureStdout();
    // The missing file does not matter yet, as the devices are counted first. With a loader on the
    // bus the same path throws.
    EXPECT_EQ(flasher::flashEmptyDevKit(testutil::tempPath("absent.img")), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Either no FX3 found or too many found\n");

    const Bytes boot = testutil::bytes("43 59 1C B0  01 00 00 00  00 00 00 40  2A 00 00 00  00 00 00 00  00 01 00 40  2A 00 00 00");
    auto loader = std::make_unique<sim::Fx3BootLoader>(
        "FX3-BOOT", std::make_shared<sim::FxBoard>(sim::FxBoard::devKitProductId, "FX3-RUNNING"));
    EXPECT_THROW(flasher::flashEmptyDevKit(testutil::tempPath("absent.img")), std::invalid_argument);
    // A boot that fails (here the image's checksum) is no success.
    Bytes wrongChecksum = boot;
    // The checksum stands at the end of the image, so the last byte damages it and leaves the rest
    // alone.
    wrongChecksum.back() ^= 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(flasher::flashEmptyDevKit(testutil::writeFile("wrong.img", wrongChecksum)), -1);
    // Ends the capture. Google Test allows one capture per stream at a time, so this has to come
    // before the next CaptureStdout, even where the text is not looked at.
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Checksum error"), std::string::npos);
    // From write 0 on, every write to the loader fails, so the sound image cannot be downloaded.
    loader->failWritesFrom(0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(flasher::flashEmptyDevKit(testutil::writeFile("boot.img", boot)), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to download data to FX3 RAM"), std::string::npos);
    // Moves the first failing write out of reach, so writes succeed again.
    loader->failWritesFrom(SIZE_MAX);
    // Neither failed boot may have started the firmware.
    EXPECT_EQ(loader->waitForFirmware(std::chrono::milliseconds(0)), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(flasher::flashEmptyDevKit(testutil::writeFile("boot.img", boot)), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(loader->entryAddress(), 0x40000100u);
    // A successful return means that the image was sent; the firmware appears on the bus some time
    // later, so the test waits for it.
    EXPECT_TRUE(loader->waitForFirmware(std::chrono::seconds(20)));
    loader.reset();
}

}  // namespace
