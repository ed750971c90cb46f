// The USB protocol between the default back end and the simulated cameras: vendor
// control requests for identity and configuration, containers on one bulk IN endpoint.
#pragma once

#include <cstdint>
#include <vector>

namespace camera::access::protocol {

inline constexpr std::uint16_t vendorId = 0x152A;
inline constexpr std::uint16_t davis240ProductId = 0x841B;
inline constexpr std::uint16_t davis346ProductId = 0x841A;
inline constexpr std::uint16_t dvXplorerProductId = 0x8419;
inline constexpr std::uint16_t oskel1ProductId = 0x841D;

// The product ids a device type covers.
inline std::vector<std::uint16_t> productIds(std::uint16_t deviceType) {
    switch (deviceType) {
        case 3: return {oskel1ProductId};
        case 4: return {davis240ProductId, davis346ProductId};
        case 8: return {dvXplorerProductId};
        default: return {};
    }
}

inline std::uint16_t deviceTypeOf(std::uint16_t productId) {
    switch (productId) {
        case oskel1ProductId: return 3;
        case davis240ProductId:
        case davis346ProductId: return 4;
        case dvXplorerProductId: return 8;
        default: return 0;
    }
}

inline constexpr std::uint8_t requestIn = 0xC0;   // vendor, device to host
inline constexpr std::uint8_t requestOut = 0x40;  // vendor, host to device

// GET_INFO answers: i16 firmware version, i16 logic version, u8 master flag, i16 DVS
// width, i16 DVS height (little-endian), then the model name.
inline constexpr std::uint8_t getInfo = 0xB0;
inline constexpr std::uint8_t defaultConfig = 0xB1;
// wValue: module address (as a byte) << 8 | parameter address; 4 data bytes (LE value).
inline constexpr std::uint8_t configSet = 0xB2;
inline constexpr std::uint8_t configGet = 0xB3;
inline constexpr std::uint8_t dataStart = 0xB4;
inline constexpr std::uint8_t dataStop = 0xB5;
// wValue as configSet; the data are 32-bit words (LE), at most maxWordsPerRequest.
inline constexpr std::uint8_t configWords = 0xB6;
inline constexpr std::size_t maxWordsPerRequest = 1024;
inline constexpr std::size_t infoSize = 9;

// One packet container per transfer, at most maxContainerBytes: a read is one USB
// request, so a container is never split across requests (nor dropped with one).
inline constexpr std::uint8_t dataEndpoint = 0x82;
inline constexpr std::size_t maxContainerBytes = 16 * 1024;

inline std::uint16_t configAddress(std::int8_t modAddr, std::uint8_t paramAddr) {
    return static_cast<std::uint16_t>(std::uint16_t(std::uint8_t(modAddr)) << 8 | paramAddr);
}

}  // namespace camera::access::protocol
