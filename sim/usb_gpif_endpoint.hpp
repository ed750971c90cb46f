// A board endpoint over an opened USB device's GPIF bulk endpoints (0x01 out, 0x81 in), as
// the FX-tree boards carry their packet stream.
#pragma once

#include "plexo/plexo_endpoint.hpp"
#include "usb/libusb_device.hpp"

#include <memory>

namespace sim {

class UsbGpifEndpoint : public plexo::PlexoEndpoint {
public:
    static constexpr int timeoutMs = 2000;

    explicit UsbGpifEndpoint(std::unique_ptr<usb::LibUSBDevice> device) : device(std::move(device)) {}

    std::vector<std::uint8_t> readPlexoEndpoint(int blocks) override {
        std::vector<std::uint8_t> data;
        readPlexoBlocks(blocks, data);
        return data;
    }
    std::size_t readPlexoBlocks(int blocks, std::vector<std::uint8_t>& data) override {
        data.assign(plexo::checkedBlockBytes(blocks), 0);
        const int r = device->bulkRead(0x81, data.begin(), data.end(), timeoutMs);
        return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    void writePlexoEndpoint(const std::vector<std::uint8_t>& data) override {
        lastWriteResult = device->bulkWrite(0x01, data.begin(), data.end(), timeoutMs);
    }
    void cancelPlexoTransfers() override { device->cancelTransfers(); }

    usb::LibUSBDevice& usbDevice() { return *device; }
    int lastWrite() const { return lastWriteResult; }

private:
    std::unique_ptr<usb::LibUSBDevice> device;
    int lastWriteResult = 0;
};

}  // namespace sim
