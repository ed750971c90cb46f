// Firmware image files of the flasher: a 54-byte header (magic, type, header size, four
// u16 version numbers, payload size, MD5 digest of the payload as 32 hexadecimal
// characters), little-endian, then the payload (an FX3 boot image or an FPGA bitstream).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flasher {

using Bytes = std::vector<std::uint8_t>;
using Version = std::array<std::uint16_t, 4>;  // major, minor, patch, last number

inline constexpr char imageMagic[] = "quillfen";
inline constexpr std::size_t magicBytes = 8;
inline constexpr std::uint8_t headerType = 1;
inline constexpr std::size_t headerBytes = 54;
inline constexpr std::size_t versionOffset = 10;
inline constexpr std::size_t payloadSizeOffset = 18;
inline constexpr std::size_t digestOffset = 22;

// The MD5 digest (RFC 1321) of a byte string.
class MD5 {
public:
    explicit MD5(const std::string& data);
    explicit MD5(const Bytes& data);

    const std::array<std::uint8_t, 16>& getDigest() const { return digest; }
    // 32 lower-case hexadecimal characters, high nibble first.
    std::string toStr() const;

private:
    std::array<std::uint8_t, 16> digest{};
};

// True when the bytes start with the magic.
bool hasMagic(const Bytes& file);

// Little-endian fields; throw std::out_of_range when the bytes end first.
std::uint16_t u16At(const Bytes& bytes, std::size_t offset);
std::uint32_t u32At(const Bytes& bytes, std::size_t offset);
Version versionAt(const Bytes& bytes, std::size_t offset);
void putVersion(Bytes& out, const Version& version);
void putU32(Bytes& out, std::uint32_t value);

// The payload of a file that starts with the magic; std::length_error when the file is
// shorter than its header.
Bytes imagePayload(const Bytes& file);

// What is wrong with an image file that starts with the magic: a header cut short, a payload
// of another size than the header gives, or one whose MD5 digest is not the header's.
// Empty for a sound image.
std::string imageFault(const Bytes& file);

// A whole image file of this version around the payload.
Bytes makeImage(const Version& version, const Bytes& payload);

// "1.2.3.4": numbers of at most 65535 separated by dots, read until one fails; at least
// four are needed (more are ignored), fewer throw std::out_of_range.
Version parseVersion(const std::string& text);

}  // namespace flasher
