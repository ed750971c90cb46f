// Serves the device controller's method table ("get_unopened_devices",
// "get_opened_devices", "open_device", "close_device") under the controller's
// registered name until the device registry and its controller join the module. It
// knows no device type: it lists nothing and refuses to open anything.
#pragma once

#include "device/device_info.hpp"
#include "trelk/store.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace velto_module {

class DeviceControllerStandIn {
public:
    explicit DeviceControllerStandIn(trelk::Store&) {}

    std::vector<device::DeviceInfo> getUnopenedDevices() { return {}; }
    std::vector<device::OpenedDevice> getOpenedDevices() { return {}; }
    device::OpenedDevice openDevice(const device::DeviceInfo& info, const std::string&) {
        throw std::runtime_error("No device type \"" + info.device_type_name + "\" is known to this build.");
    }
    void closeDevice(const std::string& name) {
        throw std::runtime_error("No device named \"" + name + "\" is open.");
    }
};

}  // namespace velto_module

TRELK_REFLECT(velto_module::DeviceControllerStandIn) {
    static constexpr auto methods() {
        return std::make_tuple(trelk::method("get_unopened_devices", &T::getUnopenedDevices),
                               trelk::method("get_opened_devices", &T::getOpenedDevices),
                               trelk::method("open_device", &T::openDevice),
                               trelk::method("close_device", &T::closeDevice));
    }
    static std::string name() { return "device::DeviceController"; }
};
