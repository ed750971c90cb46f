// What discovery reports of a board or camera, and what opening it yields.
#pragma once

#include "trelk/reflect/reflection.hpp"
#include "trelk/node/store_ref.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace device {

namespace detail {
// A USB number given as a signed value: refused when negative.
inline std::uint32_t nonNegativeUsbNumber(std::int32_t value, const char* name) {
    if (value < 0)
        throw std::invalid_argument(std::string("DeviceInfo ") + name + " must be from 0 to 2147483647. Actual: " +
                                    std::to_string(value));
    return static_cast<std::uint32_t>(value);
}
}  // namespace detail

struct DeviceInfo {
    std::string serial_number;
    std::uint32_t usb_bus_number = 0;
    std::uint32_t usb_device_address = 0;
    std::int32_t logic_version = 0;
    std::string device_type_name;
    std::uint8_t daughter_board_num = 0;

    DeviceInfo() = default;
    // A negative bus number or address is refused (std::invalid_argument), as numbers
    // beyond the signed range are where the arguments are converted.
    DeviceInfo(std::string serialNumber, std::int32_t busNumber, std::int32_t deviceAddress, std::int32_t logicVersion,
               const std::string& deviceTypeName)
        : serial_number(std::move(serialNumber)),
          usb_bus_number(detail::nonNegativeUsbNumber(busNumber, "usb_bus_number")),
          usb_device_address(detail::nonNegativeUsbNumber(deviceAddress, "usb_device_address")),
          logic_version(logicVersion),
          device_type_name(deviceTypeName) {}
    DeviceInfo(std::string serialNumber, std::uint32_t busNumber, std::uint32_t deviceAddress,
               std::int32_t logicVersion, std::string deviceTypeName, std::uint8_t daughterBoards)
        : serial_number(std::move(serialNumber)),
          usb_bus_number(busNumber),
          usb_device_address(deviceAddress),
          logic_version(logicVersion),
          device_type_name(std::move(deviceTypeName)),
          daughter_board_num(daughterBoards) {}

    // "Bus <bus> Device <address> <type name>".
    std::string getDescription() const {
        return "Bus " + std::to_string(usb_bus_number) + " Device " + std::to_string(usb_device_address) + " " +
               device_type_name;
    }
};
TRELK_REFLECT_HERE(DeviceInfo) {
    TRELK_MEMBERS(serial_number, usb_bus_number, usb_device_address, logic_version, device_type_name,
                  daughter_board_num);
    static constexpr auto methods() { return trelk::entries(trelk::method("__str__", &T::getDescription)); }
    using constructors =
        trelk::Constructors<trelk::Args<>, trelk::Args<const device::DeviceInfo&>,
                            trelk::Args<std::string, std::int32_t, std::int32_t, std::int32_t, const std::string&>>;
};

// All six members.
inline bool operator==(const DeviceInfo& a, const DeviceInfo& b) {
    return a.device_type_name == b.device_type_name && a.serial_number == b.serial_number &&
           a.usb_bus_number == b.usb_bus_number && a.usb_device_address == b.usb_device_address &&
           a.logic_version == b.logic_version && a.daughter_board_num == b.daughter_board_num;
}
inline bool operator!=(const DeviceInfo& a, const DeviceInfo& b) { return !(a == b); }
// USB location only: bus number, then device address. Records at one location are one key
// of every map ordered by it.
inline bool operator<(const DeviceInfo& a, const DeviceInfo& b) {
    if (a.usb_bus_number != b.usb_bus_number) return a.usb_bus_number < b.usb_bus_number;
    return a.usb_device_address < b.usb_device_address;
}

struct OpenedDevice {
    DeviceInfo device_info;
    std::string name;
    // Where the opened device is stored; stays in the process that opened it (a default or
    // decoded record holds store 0, object 0).
    trelk::StoreRef store_ref{0, 0};

    OpenedDevice() = default;
    OpenedDevice(const DeviceInfo& info, std::string deviceName, const trelk::StoreRef& ref = trelk::StoreRef{0, 0})
        : device_info(info), name(std::move(deviceName)), store_ref(ref) {}
};
TRELK_REFLECT_HERE(OpenedDevice) {
    TRELK_MEMBERS(device_info, name);
};

// Reflected members only: the store reference takes no part.
inline bool operator==(const OpenedDevice& a, const OpenedDevice& b) {
    return a.device_info == b.device_info && a.name == b.name;
}
inline bool operator!=(const OpenedDevice& a, const OpenedDevice& b) { return !(a == b); }

}  // namespace device
