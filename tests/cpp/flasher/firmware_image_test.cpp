// The image file format: digest, header layout, version texts and header printing.
#include "flasher/firmware_image.hpp"
#include "flasher/flasher.hpp"

#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// The bytes of the string without a terminating zero.
flasher::Bytes text(const std::string& s) { return flasher::Bytes(s.begin(), s.end()); }

TEST(Md5, DigestsOfTheReferenceSuite) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Both constructors, from a string and from bytes, have to agree. The lengths run from 0 to 80
    // bytes, the last being longer than one 64-byte MD5 block.
    for (const auto& [data, digest] : cases) {
        EXPECT_EQ(flasher::MD5(data).toStr(), digest) << data;
        EXPECT_EQ(flasher::MD5(text(data)).toStr(), digest) << data;
    }
    // The raw digest has 16 bytes in the same order as the hexadecimal text.
    const auto digest = flasher::MD5(std::string("abc")).getDigest();
    EXPECT_EQ(testutil::hex(flasher::Bytes(digest.begin(), digest.end())), "90 01 50 98 3C D2 4F B0 D6 96 3F 7D 28 E1 7F 72");
}

TEST(ImageFormat, HeaderLayoutIsByteExact) {
    // Bytes 0 to 7 are the magic, 8 the header type, 9 the header size (0x36 is 54), 10 to 17 four
    // 16-bit version numbers, 18 to 21 the payload size, 22 to 53 the digest as 32 text
    // characters. The payload starts at 54. Numbers go low byte first: 0x0102 is stored as 02 01.
    const auto image = flasher::makeImage({0x0102, 3, 0xFFFF, 7}, text("abc"));
    const std::string expected = "71 75 69 6C 6C 66 65 6E 01 36 02 01 03 00 FF FF 07 00 03 00 00 00 " +
                                 testutil::hex(std::string("900150983cd24fb0d6963f7d28e17f72")) + " 61 62 63";
    EXPECT_EQ(testutil::hex(image), expected);
    EXPECT_TRUE(flasher::hasMagic(image));
    EXPECT_EQ(flasher::imagePayload(image), text("abc"));
    EXPECT_EQ(flasher::versionAt(image, flasher::versionOffset), (flasher::Version{0x0102, 3, 0xFFFF, 7}));
    EXPECT_EQ(flasher::u32At(image, flasher::payloadSizeOffset), 3u);

    // An empty payload still gets a complete header, with the digest of zero bytes at offset 22.
    const auto empty = flasher::makeImage({}, {});
    EXPECT_EQ(empty.size(), flasher::headerBytes);
    EXPECT_EQ(std::string(empty.begin() + 22, empty.end()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(ImageFormat, OutsideBytesAreBoundsChecked) {
    EXPECT_FALSE(flasher::hasMagic(text("quillfe")));
    EXPECT_FALSE(flasher::hasMagic(text("quillfeN and more")));
    EXPECT_TRUE(flasher::hasMagic(text("quillfen")));
    // Starts like an image, ends inside the header.
    EXPECT_THROW(flasher::imagePayload(text("quillfen")), std::length_error);
    // A header of 54 bytes is the least that is accepted, and then the payload is empty.
    // imagePayload checks the length and not the magic, as the 54 zero bytes show.
    EXPECT_THROW(flasher::imagePayload(flasher::Bytes(53, 0)), std::length_error);
    EXPECT_TRUE(flasher::imagePayload(flasher::Bytes(54, 0)).empty());
    EXPECT_THROW(flasher::u16At(flasher::Bytes(1, 0), 0), std::out_of_range);
    // Four bytes from offset 2 need a buffer of 6, one more than there is.
    EXPECT_THROW(flasher::u32At(flasher::Bytes(5, 0), 2), std::out_of_range);
    // Adding 4 to this offset wraps round to 2, so a check written as offset + 4 <= size would let
    // it pass.
    EXPECT_THROW(flasher::u32At(flasher::Bytes(5, 0), SIZE_MAX - 1), std::out_of_range);
    EXPECT_THROW(flasher::versionAt(flasher::Bytes(7, 0), 0), std::out_of_range);
}

TEST(ImageFormat, VersionTextsParseOrAreRefused) {
    // Each number has to fit 16 bits, so 65535 parses and 65536 is refused. Leading zeros do not
    // make a number octal: "002" is 2. Once four numbers are read, the rest of the text does not
    // matter.
    const std::pair<const char*, flasher::Version> good[] = {
        {"1.2.3.4", {1, 2, 3, 4}},
        {"0.0.0.0", {0, 0, 0, 0}},
        {"65535.1.2.3", {65535, 1, 2, 3}},
        {"1.2.3.4.5", {1, 2, 3, 4}},  // further numbers are ignored
        {"1.2.3.4x", {1, 2, 3, 4}},
        {"01.002.3.4", {1, 2, 3, 4}},
    };
    for (const auto& [textual, version] : good) EXPECT_EQ(flasher::parseVersion(textual), version) << textual;
    for (const char* bad : {"1.2.3", "", "1.2.x.4", "65536.1.2.3", "1.2.3.99999999999", "-1.2.3.4", "a.b.c.d"})
        EXPECT_THROW(flasher::parseVersion(bad), std::out_of_range) << bad;
}

TEST(ImageFormat, HeaderAndVersionTexts) {
    // 260 does not fit one byte (0x0104), so printing the low byte alone would show 4.
    const auto image = flasher::makeImage({1, 2, 3, 260}, flasher::Bytes(1000, 0x5A));
    std::ostringstream out;
    flasher::printHeaderInfo(out, testutil::writeFile("header.bin", image));
    EXPECT_EQ(out.str(),
              "quillfen\nHeader Type:1\nHeader Size:54\nMajor Version:1\nMinor Version:2\nPatch Version:3\n"
              "Last number Version:260\nBitfile Size:1000\n" +
                  flasher::MD5(flasher::Bytes(1000, 0x5A)).toStr() + "\n");

    // A short file prints the fields it holds, then stops.
    struct Cut {
        std::size_t size;
        const char* printed;
    };
    // A field is printed only when all its bytes are there. At 13 bytes the major number (10 and
    // 11) is whole but the minor has just one byte. At 20 the payload size is cut in half, and at
    // 53 only the last digest character is missing.
    const Cut cuts[] = {
        {5, ""},
        {9, "quillfen\nHeader Type:1\n"},
        {13, "quillfen\nHeader Type:1\nHeader Size:54\nMajor Version:1\n"},
        {20, "quillfen\nHeader Type:1\nHeader Size:54\nMajor Version:1\nMinor Version:2\nPatch Version:3\n"
             "Last number Version:260\n"},
        {53, "quillfen\nHeader Type:1\nHeader Size:54\nMajor Version:1\nMinor Version:2\nPatch Version:3\n"
             "Last number Version:260\nBitfile Size:1000\n"},
    };
    for (const auto& cut : cuts) {
        std::ostringstream partial;
        const auto path = testutil::writeFile("cut.bin", flasher::Bytes(image.begin(), image.begin() + std::ptrdiff_t(cut.size)));
        EXPECT_THROW(flasher::printHeaderInfo(partial, path), std::out_of_range) << cut.size;
        EXPECT_EQ(partial.str(), cut.printed) << cut.size;
    }

    std::ostringstream numbers;
    // Here the version numbers start at offset 0, without a header. The first is whole, the second
    // has one byte, so one line is printed before the throw.
    EXPECT_THROW(flasher::printVersionNumbers(numbers, testutil::bytes("01 00 02")), std::out_of_range);
    EXPECT_EQ(numbers.str(), "Major Version:1\n");
}

TEST(ImageFormat, FilesThatCannotBeImages) {
    EXPECT_THROW(flasher::read_firmware_image(::testing::TempDir() + "/absent.img"), flasher::UnreadableFile);
    EXPECT_THROW(flasher::read_firmware_image(::testing::TempDir()), flasher::UnreadableFile);  // a directory
    // A file of exactly the flash size is the largest accepted. The marked last byte shows that
    // reading goes to the very end.
    flasher::Bytes full(flasher::flashBytes, 0);
    full.back() = 0x5A;
    try {
        EXPECT_TRUE(flasher::read_firmware_image(testutil::writeFile("full.bin", full)) == full);  // the whole flash
    } catch (const std::exception& e) {
        ADD_FAILURE() << "refused: " << e.what();
    }
    // One byte more than the flash holds is refused.
    full.push_back(0);
    const auto large = testutil::writeFile("large.bin", full);
    EXPECT_THROW(flasher::read_firmware_image(large), std::invalid_argument);
    // Reading does not ask for an image header; that is left to the callers.
    EXPECT_EQ(flasher::read_firmware_image(testutil::writeFile("small.bin", text("xy"))), text("xy"));
}

}  // namespace
