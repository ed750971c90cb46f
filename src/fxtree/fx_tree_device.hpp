// The vendor protocol of the FX-tree boards (an FX3 in front of an FPGA, an SPI flash and,
// on mother boards, a daughter board): the GPIF packet stream on two bulk endpoints, flash
// and FPGA by vendor control transfers, and the daughter board's chip-set id.
#pragma once

#include "usb/libusb_device.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace fxtree {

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
    void configFpgaFromFlash(int first, int second);
    void resetFpgaFromPc();
    int getDaughterBoardChipSetId();

    usb::LibUSBDevice& usbDevice() { return *device; }

private:
    // Command then data chunks of at most chunkBytes, each checked against -1.
    void sendInChunks(std::uint8_t request, const std::vector<std::uint8_t>& command,
                      const std::vector<std::uint8_t>& data, const char* commandError, const char* chunkError);

    std::unique_ptr<usb::LibUSBDevice> device;
};

}  // namespace fxtree
