// Discoverers list the attached devices of one device type. One stateless instance per
// type lives in the registry for the whole run.
#pragma once

#include "device/device_info.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace device {

class DeviceDiscovererInterface {
public:
    virtual ~DeviceDiscovererInterface() = default;
    // The devices of this type attached now, each typed with the discoverer's key, in the
    // discoverer's own order. Failures throw.
    virtual std::vector<DeviceInfo> getDevices() const = 0;
};

// Lists the USB devices with one vendor and product id, in enumeration order, typed with
// `typeName`. Types that share an id narrow the list by overriding accept().
class UsbDiscoverer : public DeviceDiscovererInterface {
public:
    UsbDiscoverer(std::uint16_t vendorId, std::uint16_t productId, std::string typeName);
    std::vector<DeviceInfo> getDevices() const override;

    std::uint16_t vendorId() const { return vendorId_; }
    std::uint16_t productId() const { return productId_; }
    const std::string& typeName() const { return typeName_; }

protected:
    // Called with each enumerated record, already typed; may fill in more members (for
    // example the daughter-board count). False drops the device.
    virtual bool accept(DeviceInfo& info) const;

private:
    std::uint16_t vendorId_;
    std::uint16_t productId_;
    std::string typeName_;
};

// A default-constructible UsbDiscoverer for registrars. Identity supplies
// `static constexpr std::uint16_t vendorId, productId` and `static constexpr const char* typeName`.
template <class Identity>
class UsbIdentityDiscoverer : public UsbDiscoverer {
public:
    UsbIdentityDiscoverer() : UsbDiscoverer(Identity::vendorId, Identity::productId, Identity::typeName) {}
};

}  // namespace device
