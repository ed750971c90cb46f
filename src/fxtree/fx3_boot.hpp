// Booting an FX3 from its boot loader (0x04B4:0x00F3): the sections of a boot image are
// written into its RAM with vendor request 0xA0, the checksum is verified and the program
// started at the entry address.
#pragma once

#include "usb/libusb_device.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fxtree {

inline constexpr std::size_t fx3RamChunkBytes = 2048;

// Writes [first, last) to FX3 RAM from `address` in chunks of at most 2048 bytes; 0 on
// success, -1 when a chunk is not taken whole.
int fx3RamWrite(usb::LibUSBDevice& device, std::vector<std::uint8_t>::const_iterator first,
                std::vector<std::uint8_t>::const_iterator last, std::uint32_t address);

struct Fx3Section {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;  // length x 4 bytes
};

struct Fx3Image {
    std::vector<Fx3Section> sections;
    std::uint32_t entryAddress = 0;
    std::uint32_t checksum = 0;       // as stored after the terminating section
    std::uint32_t computedChecksum = 0;
};

// Walks the sections of the bytes after an image header. Throws std::invalid_argument for
// a section running past the end and for an image without its terminating section.
Fx3Image parseFx3Image(const std::vector<std::uint8_t>& body);

class Fx3Boot {
public:
    static constexpr int timeoutMs = 5000;
    static constexpr int downloadFailed = -3;
    static constexpr int checksumWrong = -4;

    explicit Fx3Boot(std::unique_ptr<usb::LibUSBDevice> device);

    // 0 booted, -3 download failed, -4 checksum wrong; throws for a bad file, a malformed
    // image and a second boot of the same device.
    int configure(const std::string& path);
    // The same from the bytes of an image file.
    int configureImage(const std::vector<std::uint8_t>& file);

    bool isProgrammed() const { return programmed; }

private:
    int boot(const std::vector<std::uint8_t>& body);

    std::unique_ptr<usb::LibUSBDevice> device;
    bool programmed = false;
};

}  // namespace fxtree
