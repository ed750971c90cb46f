// What discovery reports of a board or camera, and what opening it yields.
#pragma once

#include "trelk/reflection.hpp"

#include <cstdint>
#include <string>

namespace device {

struct DeviceInfo {
    std::string serial_number;
    std::uint32_t usb_bus_number = 0;
    std::uint32_t usb_device_address = 0;
    std::int32_t logic_version = 0;
    std::string device_type_name;
    std::uint8_t daughter_board_num = 0;

    bool operator==(const DeviceInfo& o) const {
        return serial_number == o.serial_number && usb_bus_number == o.usb_bus_number &&
               usb_device_address == o.usb_device_address && logic_version == o.logic_version &&
               device_type_name == o.device_type_name && daughter_board_num == o.daughter_board_num;
    }
    bool operator!=(const DeviceInfo& o) const { return !(*this == o); }
};

struct OpenedDevice {
    DeviceInfo device_info;
    std::string name;

    bool operator==(const OpenedDevice& o) const { return device_info == o.device_info && name == o.name; }
};

}  // namespace device

TRELK_REFLECT(device::DeviceInfo) {
    TRELK_MEMBERS(serial_number, usb_bus_number, usb_device_address, logic_version, device_type_name,
                  daughter_board_num);
};

TRELK_REFLECT(device::OpenedDevice) {
    TRELK_MEMBERS(device_info, name);
};
