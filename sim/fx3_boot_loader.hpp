// An FX3 in its boot loader on the emulated bus (0x04B4:0x00F3): vendor request 0xA0 writes
// RAM (address in wValue and wIndex) and, without data, starts the program at that address.
// Started, the device leaves the bus and the firmware's device is plugged in its place, as an
// FX3 re-enumerates once its program runs.
#pragma once

#include "fx_board.hpp"
#include "umockdev_bus.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace sim {

class Fx3BootLoader {
public:
    Fx3BootLoader(std::string serialNumber, std::shared_ptr<UsbFunction> firmware);
    // Close every libusb handle on both devices first.
    ~Fx3BootLoader();
    Fx3BootLoader(const Fx3BootLoader&) = delete;
    Fx3BootLoader& operator=(const Fx3BootLoader&) = delete;

    PluggedDevice& bootDevice() { return *boot; }
    // The firmware's device once the program started and the bus saw it; null before.
    std::shared_ptr<PluggedDevice> waitForFirmware(std::chrono::milliseconds limit);

    // RAM writes refused (stalled) from the n-th on, counting from 0.
    void failWritesFrom(std::size_t n);
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> ramWrites() const;
    // The bytes written at [address, address + size), 0 where nothing was written.
    std::vector<std::uint8_t> ram(std::uint32_t address, std::size_t size) const;
    std::optional<std::uint32_t> entryAddress() const;

private:
    ControlReply handle(const SetupPacket& setup, const std::vector<std::uint8_t>& data);
    void reEnumerate();

    std::shared_ptr<FxBoard> loader;
    std::shared_ptr<UsbFunction> firmware;
    std::shared_ptr<PluggedDevice> boot;
    std::shared_ptr<PluggedDevice> running;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> writes;
    std::size_t failFrom = SIZE_MAX;
    std::optional<std::uint32_t> entry;
    bool stopping = false;
    std::thread worker;
};

}  // namespace sim
