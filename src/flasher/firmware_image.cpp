/*
 * Builds, reads and checks firmware images: a fixed header followed by the payload. The header
 * holds the magic, a type byte, its own length, four 16-bit version numbers, the payload size and
 * the payload's MD5 as hex text. Numbers are little-endian, and the readers at an offset check
 * bounds before touching a byte. makeImage writes the fields in the order whose offsets imageFault
 * relies on, so a layout change must reach both.
 */
#include "flasher/firmware_image.hpp"

#include <nettle/md5.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace flasher {

namespace {

std::array<std::uint8_t, 16> md5(const std::uint8_t* data, std::size_t size) {
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, size, data);
    std::array<std::uint8_t, 16> digest;
    md5_digest(&context, digest.size(), digest.data());
    return digest;
}

void need(const Bytes& bytes, std::size_t offset, std::size_t size) {
    // Comparing the remainder avoids the wrap that offset + size could suffer, and the first test
    // keeps the subtraction from going below zero. With 10 bytes, a 4-byte field at 8 leaves 2 and
    // throws.
    if (offset > bytes.size() || bytes.size() - offset < size)
        throw std::out_of_range("Error: " + std::to_string(bytes.size()) + " bytes end before the field at byte " +
                                std::to_string(offset));
}

}  // namespace

MD5::MD5(const std::string& data) : digest(md5(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())) {}

MD5::MD5(const Bytes& data) : digest(md5(data.data(), data.size())) {}

std::string MD5::toStr() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : digest) {
        // High nibble first, so 0x3A gives "3a" and the 16 bytes give 32 characters.
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

bool hasMagic(const Bytes& file) {
    return file.size() >= magicBytes && std::equal(file.begin(), file.begin() + magicBytes, imageMagic);
}

std::uint16_t u16At(const Bytes& bytes, std::size_t offset) {
    need(bytes, offset, 2);
    // Low byte first: 0x34 then 0x12 reads as 0x1234.
    return std::uint16_t(bytes[offset] | bytes[offset + 1] << 8);
}

std::uint32_t u32At(const Bytes& bytes, std::size_t offset) {
    // Checking all four bytes here makes the error name the start of the field, not its upper
    // half.
    need(bytes, offset, 4);
    return std::uint32_t(u16At(bytes, offset)) | std::uint32_t(u16At(bytes, offset + 2)) << 16;
}

Version versionAt(const Bytes& bytes, std::size_t offset) {
    need(bytes, offset, 8);
    return {u16At(bytes, offset), u16At(bytes, offset + 2), u16At(bytes, offset + 4), u16At(bytes, offset + 6)};
}

void putVersion(Bytes& out, const Version& version) {
    for (auto number : version) {
        out.push_back(std::uint8_t(number));
        out.push_back(std::uint8_t(number >> 8));
    }
}

void putU32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

Bytes imagePayload(const Bytes& file) {
    if (file.size() < headerBytes)
        throw std::length_error("Error: the image file has " + std::to_string(file.size()) +
                                " bytes, fewer than its 54-byte header");
    return Bytes(file.begin() + headerBytes, file.end());
}

// Returns the first fault found, or empty text when there is none. The length test comes first
// because the later reads need a full header. The magic is left to hasMagic.
std::string imageFault(const Bytes& file) {
    if (file.size() < headerBytes)
        return "The file ends inside its header: " + std::to_string(file.size()) + " of " +
               std::to_string(headerBytes) + " bytes";
    const std::size_t payload = file.size() - headerBytes;
    const std::uint32_t stated = u32At(file, payloadSizeOffset);
    if (payload != stated)
        return "The file holds " + std::to_string(payload) + " payload bytes, its header says " +
               std::to_string(stated);
    const std::string digest = MD5(imagePayload(file)).toStr();
    std::string header(file.begin() + digestOffset, file.begin() + headerBytes);
    // The comparison is on text, so a header digest in upper-case hex counts as different.
    if (header != digest) {
        for (char& c : header)
            if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
        return "The payload's MD5 digest is " + digest + ", its header says " + header;
    }
    return {};
}

Bytes makeImage(const Version& version, const Bytes& payload) {
    // The size field has 32 bits; a larger payload would be recorded with a truncated size.
    if (payload.size() > UINT32_MAX) throw std::length_error("Error: the payload does not fit an image");
    Bytes file(imageMagic, imageMagic + magicBytes);
    file.push_back(headerType);
    file.push_back(std::uint8_t(headerBytes));
    putVersion(file, version);
    putU32(file, std::uint32_t(payload.size()));
    const std::string digest = MD5(payload).toStr();
    file.insert(file.end(), digest.begin(), digest.end());
    file.insert(file.end(), payload.begin(), payload.end());
    return file;
}

Version parseVersion(const std::string& text) {
    std::vector<std::uint16_t> numbers;
    std::size_t i = 0;
    // Any run of dots and spaces separates numbers, and reading stops after the fourth, so "1..2
    // 3.4-x" gives 1, 2, 3, 4.
    while (numbers.size() < 4) {
        while (i < text.size() && (text[i] == '.' || std::isspace(static_cast<unsigned char>(text[i])))) ++i;
        std::uint32_t value = 0;
        const std::size_t first = i;
        // Stopping once the value passes 65535 keeps it from overflowing however many digits
        // follow: "70000" ends the loop below and is refused.
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value <= 0xFFFF)
            value = value * 10 + std::uint32_t(text[i++] - '0');
        if (i == first || value > 0xFFFF) break;
        numbers.push_back(std::uint16_t(value));
    }
    if (numbers.size() < 4)
        throw std::out_of_range("Error: the version \"" + text + "\" needs four numbers of at most 65535, major first");
    return {numbers[0], numbers[1], numbers[2], numbers[3]};
}

}  // namespace flasher
