/*
 * Loads a boot image into the RAM of an FX3 over USB and starts it. The image body, whose four
 * header bytes are already removed, is parsed into sections, an entry address and a checksum; the
 * sections are then sent in chunks, the checksums compared and the entry address sent last. One
 * request carries both data and start, and a write without data is the start. A successful boot
 * marks the object as used, and it refuses a second one.
 */
#include "fxtree/fx3_boot.hpp"

#include "fxtree/boot_image.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace fxtree {

namespace {

constexpr std::uint8_t ramWrite = 0xA0;

// The 32-bit address travels in two 16-bit setup fields, low half first: 0x40013000 becomes 0x3000
// and 0x4001.
usb::USBSetupPacket ramSetup(std::uint32_t address) {
    return {usb::vendorOut, ramWrite, std::uint16_t(address & 0xFFFF), std::uint16_t(address >> 16)};
}

// Little-endian and without a bounds check: the caller must know that four bytes are there.
std::uint32_t wordAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
           std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

}  // namespace

// Sends the range in chunks of at most fx3RamChunkBytes, moving the address along with the offset.
// An empty range sends nothing and returns 0, so it cannot start the device by accident.
int fx3RamWrite(usb::LibUSBDevice& device, std::vector<std::uint8_t>::const_iterator first,
                std::vector<std::uint8_t>::const_iterator last, std::uint32_t address) {
    const std::size_t total = std::size_t(std::distance(first, last));
    for (std::size_t offset = 0; offset < total;) {
        const std::size_t n = std::min(total - offset, fx3RamChunkBytes);
        std::cout << "start = " << offset << "end = " << offset + n << " size = " << n << '\n';
        const auto chunk = first + std::ptrdiff_t(offset);
        const int r = device.controlWrite(ramSetup(address), chunk, chunk + std::ptrdiff_t(n), Fx3Boot::timeoutMs);
        std::cout << "r = " << r << '\n';
        address += std::uint32_t(n);
        offset += n;
        // A short transfer counts as a failure just as an error code does. Chunks already sent
        // stay in RAM.
        if (r != int(n)) {
            std::cerr << "Error: Vendor write to FX3 RAM failed\n";
            return -1;
        }
    }
    return 0;
}

Fx3Image parseFx3Image(const std::vector<std::uint8_t>& body) {
    Fx3Image image;
    std::size_t offset = 0;
    auto need = [&](std::size_t bytes) {
        // The offset never passes the end, because each advance follows a need() for as many
        // bytes, so the subtraction cannot wrap. The message adds 4 to count from the start of the
        // file.
        if (body.size() - offset < bytes)
            throw std::invalid_argument("Error: FX3 image section at byte " + std::to_string(offset + 4) +
                                        " runs past the end of the image");
    };
    while (true) {
        if (offset == body.size())
            throw std::invalid_argument("Error: FX3 image ends without its terminating section");
        need(8);
        const std::uint32_t length = wordAt(body, offset);
        const std::uint32_t address = wordAt(body, offset + 4);
        offset += 8;
        // A length of zero marks the end: its address is the entry point and the next word the
        // checksum. Bytes after that are ignored.
        if (length == 0) {
            need(4);
            image.entryAddress = address;
            image.checksum = wordAt(body, offset);
            return image;
        }
        // A length of 0x40000001 words times 4 would wrap to 4 in 32 bits and seem to fit. Asking
        // for more bytes than the whole body holds makes need() throw in each such case.
        if (length > body.size() / 4) need(body.size() + 1);  // cannot fit; avoids overflow below
        need(std::size_t(length) * 4);
        Fx3Section section;
        section.address = address;
        section.data.assign(body.begin() + std::ptrdiff_t(offset), body.begin() + std::ptrdiff_t(offset + length * 4));
        // Adds up the data words alone; lengths and addresses are not part of the sum.
        for (std::size_t i = 0; i < section.data.size(); i += 4) image.computedChecksum += wordAt(section.data, i);
        offset += std::size_t(length) * 4;
        image.sections.push_back(std::move(section));
    }
}

Fx3Boot::Fx3Boot(std::unique_ptr<usb::LibUSBDevice> device) : device(std::move(device)) {
    // The parameter has the same name and is empty after the move, so the member must be named
    // through this.
    if (!this->device) throw std::invalid_argument("Fx3Boot needs an opened USB device.");
}

int Fx3Boot::configure(const std::string& path) {
    // The flag is set only at the end of a successful boot, so a failed attempt may be repeated on
    // the same object.
    if (programmed) throw std::runtime_error("Error: Device has already been programmed");
    return boot(util::readFirmwareImage(path));
}

int Fx3Boot::configureImage(const std::vector<std::uint8_t>& file) {
    if (programmed) throw std::runtime_error("Error: Device has already been programmed");
    return boot(util::checkFirmwareImage(file));
}

int Fx3Boot::boot(const std::vector<std::uint8_t>& body) {
    // The whole image is checked before anything reaches the device.
    const Fx3Image image = parseFx3Image(body);
    for (const auto& section : image.sections) {
        if (fx3RamWrite(*device, section.data.begin(), section.data.end(), section.address) != 0) {
            std::cerr << "Error: Failed to download data to FX3 RAM\n";
            return downloadFailed;
        }
    }
    // Compared after the sections are in RAM but before the start request, so an image with a
    // wrong sum is not started.
    if (image.computedChecksum != image.checksum) {
        std::cerr << "Error: Checksum error in firmware binary\n";
        return checksumWrong;
    }
    const std::vector<std::uint8_t> none;
    const int r = device->controlWrite(ramSetup(image.entryAddress), none.begin(), none.end(), timeoutMs);
    // The device may leave the bus as its new firmware starts, so an error here is reported but
    // does not make the boot fail.
    if (r != 0) std::cout << "Info: Ignored error in control transfer: " << r << '\n' << std::flush;
    programmed = true;
    return 0;
}

}  // namespace fxtree
