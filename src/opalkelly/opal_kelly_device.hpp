// An Opal Kelly FPGA module spoken to through its USB firmware: wire-ins and wire-outs,
// block pipes and FPGA configuration from a bit file.
#pragma once

#include "usb/libusb_device.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace opalkelly {

constexpr int transferTimeoutMs = 2000;

constexpr usb::USBSetupPacket wireWriteSetupPacket{0x40, 0xC2, 0, 0};
constexpr usb::USBSetupPacket wireReadSetupPacket{0xC0, 0xC3, 0, 0};
constexpr usb::USBSetupPacket blockPipeWriteSetup{0x40, 0xC6, 0, 0};
constexpr usb::USBSetupPacket blockPipeReadSetup{0x40, 0xC6, 1, 0};
constexpr usb::USBSetupPacket flashSetupPacket{0x40, 0xC0, 1, 0};

constexpr std::uint8_t pipeInEndpoint = 0x02;
constexpr std::uint8_t pipeOutEndpoint = 0x82;
constexpr std::uint8_t configurationEndpoint = 0x01;

constexpr int wireCount = 32;
constexpr std::size_t wireBytes = wireCount * 4;
constexpr std::size_t pipeSetupBytes = 32;
constexpr std::size_t flashSetupBytes = 4096;
constexpr std::uint32_t flashSetupMagic = 0xBE097C3D;
constexpr std::size_t pipeInChunkBytes = 1024;
constexpr std::size_t pipeOutChunkBytes = 16384;
constexpr std::size_t configurationChunkBytes = 16384;
// Largest pipe-out read and bit file accepted: sizes come from callers and files, so they
// are checked before anything is allocated.
constexpr std::size_t maxPipeOutBytes = 64u << 20;
constexpr std::size_t maxBitFileBytes = 64u << 20;

// The pipe setup block before each pipe chunk; length, block size and pipe are set per chunk.
extern const std::array<std::uint8_t, pipeSetupBytes> pipeSetupTemplate;
std::array<std::uint8_t, pipeSetupBytes> pipeSetupBlock(std::size_t chunkLength, int blockSize, std::uint8_t pipe);

class OpalKellyDevice {
public:
    // Configures the FPGA first when the path is not empty (the result is not looked at).
    OpalKellyDevice(std::unique_ptr<usb::LibUSBDevice> device, const std::string& bitFile);
    OpalKellyDevice(const OpalKellyDevice&) = delete;
    OpalKellyDevice& operator=(const OpalKellyDevice&) = delete;

    // False when the bit file gives no configuration stream or a chunk of it was refused.
    bool configure(const std::string& bitFile);

    // Wire-in 0..31 of the local copy; other indices are ignored. Nothing is sent.
    void wireInWrite(int index, std::uint32_t value);
    bool updateWireIns() const;
    bool updateWireOuts();
    // Wire-out 0x20..0x3F of the local copy, 0 for other addresses.
    std::uint32_t wireOutRead(int address) const;

    // Pipe 0x80..0x9F, block size 1..1024, data a whole number of blocks; false otherwise
    // or when a transfer fails.
    bool writeToBlockPipeIn(std::uint8_t pipe, int blockSize, const std::vector<std::uint8_t>& data) const;
    // Pipe 0xA0..0xBF, block size 1..16384, size a whole number of blocks; empty otherwise
    // or when a transfer fails. A negative size or one above maxPipeOutBytes throws
    // std::length_error.
    std::vector<std::uint8_t> readFromBlockPipeOut(int pipe, int blockSize, int size) const;

    // Ends the transfers in flight (a reader on another thread returns its failure).
    void cancelTransfers() const { device->cancelTransfers(); }
    usb::LibUSBDevice& usbDevice() const { return *device; }

private:
    std::unique_ptr<usb::LibUSBDevice> device;
    std::array<std::uint32_t, wireCount> wireIns{};
    std::array<std::uint32_t, wireCount> wireOuts{};
};

// The configuration stream of a bit file: every byte from the first 0xFF on as 0x00, the
// byte, 0x00, 0x00. Empty when the file cannot be read, holds no 0xFF or is too large.
std::vector<std::uint8_t> readConfigBytesFromBitFile(const std::string& path);
// Sends the configuration setup block and the stream; true when every chunk went out whole.
bool opkFlashDevice(usb::LibUSBDevice& device, const std::vector<std::uint8_t>& stream);
std::vector<std::uint8_t> generateFlashSetupBytes(int size);
// Bulk writes of blockSize bytes (the last one the rest); true when each went out whole.
bool usbBlockWrite(usb::LibUSBDevice& device, std::uint8_t endpoint, usb::ConstByteIterator first,
                   usb::ConstByteIterator last, int blockSize);

}  // namespace opalkelly
