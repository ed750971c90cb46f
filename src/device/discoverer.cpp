/*
 * Turns the attached USB devices that match one vendor and product id into DeviceInfo records,
 * passing each through accept(), which a derived class may override.
 */
#include "device/discoverer.hpp"

#include "usb/libusb_device.hpp"

namespace device {

UsbDiscoverer::UsbDiscoverer(std::uint16_t vendorId, std::uint16_t productId, std::string typeName)
    : vendorId_(vendorId), productId_(productId), typeName_(std::move(typeName)) {}

bool UsbDiscoverer::accept(DeviceInfo&) const { return true; }

std::vector<DeviceInfo> UsbDiscoverer::getDevices() const {
    const auto found = usb::getDevicesWithVidPid(usb::VendorId{vendorId_}, usb::ProductId{productId_});
    std::vector<DeviceInfo> kept;
    kept.reserve(found.size());
    for (const usb::AttachedDevice& attached : found) {
        DeviceInfo info(attached.serial_number, attached.usb_bus_number, attached.usb_device_address, 0, typeName_, 0);
        // The record is moved only after accept() returns, so whatever an override filled in is
        // kept.
        if (accept(info)) kept.push_back(std::move(info));
    }
    return kept;
}

}  // namespace device
