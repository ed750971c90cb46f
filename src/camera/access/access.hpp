// The camera-access layer: opening an event camera (or a board that shares its
// protocol), its information record, its configuration by module and parameter address,
// coarse-fine bias words, and its data stream of typed event packets. Callers never see
// which back end serves them (see README.md of this folder).
#pragma once

#include "camera/access/packets.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace camera::access {

// Device type codes.
inline constexpr std::uint16_t deviceTypeOskel1 = 3;
inline constexpr std::uint16_t deviceTypeDavis = 4;
inline constexpr std::uint16_t deviceTypeDvXplorer = 8;

// Configuration modules and parameters the system uses.
inline constexpr std::int8_t moduleDataExchange = -2;  // host side
inline constexpr std::uint8_t paramBlockingRead = 1;   // data reads wait for a container
inline constexpr std::int8_t moduleBias = 5;

struct BiasCoarseFine {
    std::uint8_t coarseValue = 0;  // 3 bits
    std::uint8_t fineValue = 0;    // 8 bits
    bool enabled = false;
    bool sexN = false;
    bool typeNormal = false;
    bool currentLevelNormal = false;
};

// Bias word: bit 0 enabled, bit 1 sexN, bit 2 typeNormal, bit 3 currentLevelNormal,
// bits 4-11 fine value, bits 12-14 coarse value. Parsing inverts it exactly.
std::uint16_t biasCoarseFineGenerate(const BiasCoarseFine& bias);
BiasCoarseFine biasCoarseFineParse(std::uint16_t word);

struct InfoRecord {
    std::int16_t deviceID = 0;
    std::string deviceSerialNumber;
    std::uint8_t deviceUSBBusNumber = 0;
    std::uint8_t deviceUSBDeviceAddress = 0;
    std::string deviceString;
    std::int16_t firmwareVersion = 0;
    std::int16_t logicVersion = 0;
    bool deviceIsMaster = false;
    std::int16_t dvsSizeX = 0;
    std::int16_t dvsSizeY = 0;
};

struct DiscoveryResult {
    std::uint16_t deviceType = 0;
    bool errorOpen = false;
    InfoRecord info;
};

// Every attached device of one type (-1: of every type), in enumeration order.
std::vector<DiscoveryResult> discover(std::int16_t deviceType);

using Notify = void (*)(void*);

// One opened device; destroying it stops its data stream and closes it.
class Device {
public:
    // Opens the first device of the type that matches the restrictions (bus 0, address 0
    // and an empty serial number restrict nothing). Throws std::runtime_error
    // "Failed to open USB device, id=..." when there is none or it cannot be opened.
    Device(std::uint16_t deviceId, std::uint16_t deviceType, std::uint8_t busNumber = 0,
           std::uint8_t deviceAddress = 0, const std::string& serialNumber = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // A fresh information record of the device.
    InfoRecord infoGet() const;
    // The device string of the information record.
    std::string toString() const;

    bool sendDefaultConfig();
    // Throws std::runtime_error "<device string>: failed to set configuration parameter,
    // modAddr=M, paramAddr=P, param=V." when the device refuses.
    void configSet(std::int8_t modAddr, std::uint8_t paramAddr, std::uint32_t param);
    // False when the device refuses; value untouched then.
    bool configGet(std::int8_t modAddr, std::uint8_t paramAddr, std::uint32_t& value) const;

    // Starts the data stream. `shutdown(shutdownArg)` is called once, on a thread of the
    // layer's own, when the stream ends without dataStop (the device is gone); it must
    // not wait for a thread that is blocked in dataGet.
    bool dataStart(Notify increase, Notify decrease, void* notifyArg, Notify shutdown, void* shutdownArg);
    // The next container, or none when no container arrived within the read wait (about
    // 100 ms with blocking reads, at once otherwise) or the device is gone.
    std::unique_ptr<EventPacketContainer> dataGet();
    bool dataStop();
    // True once the device is known to have left its bus.
    bool gone() const;

    // Configuration data words for the module and parameter of a bulk write (boards).
    bool sendConfigWords(std::int8_t modAddr, std::uint8_t paramAddr, const std::vector<std::uint32_t>& words);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace camera::access
