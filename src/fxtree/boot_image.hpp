// FX3 boot image files: "CY", an image-control byte (bit 0 clear: executable), the image
// type 0xB0 (firmware), then the sections. At most 512 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace util {

inline constexpr std::size_t maxFirmwareImageBytes = 0x80000;

// Checks the header of a whole image file and returns the bytes after it.
inline std::vector<std::uint8_t> checkFirmwareImage(const std::vector<std::uint8_t>& file) {
    if (file.size() > maxFirmwareImageBytes)
        throw std::invalid_argument("Error: File size exceeds maximum firmware image size");
    if (file.size() < 4 || file[0] != 'C' || file[1] != 'Y')
        throw std::invalid_argument("Error: Image does not have CY at start");
    if (file[2] & 0x01) throw std::invalid_argument("Error: file is not marked executable\n");
    if (file[3] != 0xB0) throw std::invalid_argument("Error: file is not marked as firmware\n");
    return std::vector<std::uint8_t>(file.begin() + 4, file.end());
}

// Reads at most one byte more than an image may hold, so a huge file is refused unread.
inline std::vector<std::uint8_t> readFirmwareImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> file;
    if (in) {
        char buffer[4096];
        while (file.size() <= maxFirmwareImageBytes && in.read(buffer, sizeof buffer).gcount() > 0)
            file.insert(file.end(), buffer, buffer + in.gcount());
    }
    return checkFirmwareImage(file);
}

}  // namespace util
