// The vendor protocol of the FX-tree boards (an FX3 in front of an FPGA, an SPI flash and,
// on mother boards, a daughter board): the GPIF packet stream on two bulk endpoints, flash
// and FPGA by vendor control transfers, and the daughter board's chip-set id.
#pragma once

#include "usb/libusb_device.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fxtree {

// A vendor request the board did not complete: what() is the text of its step, result the
// transfer's result (a negative code, or the bytes moved when fewer than asked).
class TransferError : public std::runtime_error {
public:
    TransferError(const char* step, int result, std::size_t expected)
        : std::runtime_error(step), result(result), expected(expected) {}

    // Why the transfer failed, e.g. "no device" or "moved 100 of 2048 bytes".
    std::string reason() const;

    int result;
    std::size_t expected;
};

class FxTreeDevice {
public:
    static constexpr int timeoutMs = 2000;
    static constexpr std::size_t chunkBytes = 2048;
    static constexpr std::uint8_t gpifOut = 0x01;
    static constexpr std::uint8_t gpifIn = 0x81;
    // Largest flash read a caller may ask for: the boards carry flashes of at most 32 MiB.
    static constexpr int maxFlashBytes = 32 << 20;
    static constexpr std::uint32_t sectorBytes = 0x10000;

    explicit FxTreeDevice(std::unique_ptr<usb::LibUSBDevice> device);
    FxTreeDevice(const FxTreeDevice&) = delete;
    FxTreeDevice& operator=(const FxTreeDevice&) = delete;

    // True unless the bulk write moved nothing.
    bool writeGpif(const std::vector<std::uint8_t>& data);
    // Exactly `size` bytes; what the board did not send stays 0.
    std::vector<std::uint8_t> readGpif(int size);
    // Like readGpif into `data`; returns how many bytes the board sent.
    std::size_t readGpif(int size, std::vector<std::uint8_t>& data);

    void writeSpiFlash(const std::vector<std::uint8_t>& data, int address);
    std::vector<std::uint8_t> readSpiFlash(int size, int address);
    void eraseSpiFlash(int sector);
    void programFpgaPc(const std::vector<std::uint8_t>& bitstream);
    // std::out_of_range, nothing sent, for a negative argument.
    void configFpgaFromFlash(int first, int second);
    void resetFpgaFromPc();
    int getDaughterBoardChipSetId();

    usb::LibUSBDevice& usbDevice() { return *device; }

private:
    // Command then data chunks of at most chunkBytes, each checked to have moved whole.
    void sendInChunks(std::uint8_t request, const std::vector<std::uint8_t>& command,
                      const std::vector<std::uint8_t>& data, const char* commandError, const char* chunkError);

    std::unique_ptr<usb::LibUSBDevice> device;
};

}  // namespace fxtree
