// USB identities of the device types that are found by vendor and product id alone, for
// device::UsbIdentityDiscoverer<...>. Mother boards (0x04B4:0x5BC2) carry different
// daughter boards under one id: their discoverers derive device::UsbDiscoverer and keep the
// boards of their own chip set.
#pragma once

#include <cstdint>

namespace device::usb_ids {

inline constexpr std::uint16_t fx3VendorId = 0x04B4;
inline constexpr std::uint16_t devKitProductId = 0x5BC1;
inline constexpr std::uint16_t motherBoardProductId = 0x5BC2;
inline constexpr std::uint16_t fx3BootLoaderProductId = 0x00F3;
inline constexpr std::uint16_t cameraVendorId = 0x152A;

struct MirelDevKit {
    static constexpr std::uint16_t vendorId = fx3VendorId;
    static constexpr std::uint16_t productId = devKitProductId;
    static constexpr const char* typeName = "MirelDevKit";
};

struct Davis240 {
    static constexpr std::uint16_t vendorId = cameraVendorId;
    static constexpr std::uint16_t productId = 0x841B;
    static constexpr const char* typeName = "Davis 240";
};

struct Davis346 {
    static constexpr std::uint16_t vendorId = cameraVendorId;
    static constexpr std::uint16_t productId = 0x841A;
    static constexpr const char* typeName = "Davis 346";
};

struct DvXplorer {
    static constexpr std::uint16_t vendorId = cameraVendorId;
    static constexpr std::uint16_t productId = 0x8419;
    static constexpr const char* typeName = "DVXplorer";
};

}  // namespace device::usb_ids
