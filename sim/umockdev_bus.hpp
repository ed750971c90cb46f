// Plugs simulated USB devices into an emulated USB bus (umockdev) so that unmodified libusb
// code in this process enumerates, opens and talks to them. The process must run under
// umockdev-wrapper (the umockdev preload library).
//
// The bus's files, unix sockets among them, live in a folder umockdev.XXXXXX of the first
// of TMPDIR, XDG_RUNTIME_DIR and /tmp that is short enough for a socket's path (at most 64
// characters) and can be written; a process of its own removes that folder once this
// process ends, however it ends. Without such a folder, plug() throws saying so.
#pragma once

#include "usb_function.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace sim {

class PluggedDevice;

struct PlugOptions {
    std::uint16_t busNumber = 1;
    std::uint16_t deviceAddress = 0;  // 0: the next free address on the bus
    bool openable = true;             // false: listed, but opening it fails
    // A slow device: bulk OUT transfers longer than this take only this many bytes and then
    // stay pending until the host gives up on them (time-out or cancel). 0: no limit.
    std::size_t outBytesPerTransfer = 0;
    // Likewise for bulk IN: a longer answer fills only this many bytes of a transfer, which
    // then stays pending until the host gives up on it; the rest goes to the next transfers.
    std::size_t inBytesPerTransfer = 0;
};

class UmockdevBus {
public:
    // True when the process runs under umockdev-wrapper (creates the bus on first use).
    static bool available();
    // The process-wide bus; throws std::runtime_error when not available.
    static UmockdevBus& instance();
    // Removes every device and the emulated file system; later calls of instance() make a
    // fresh bus. Close every libusb handle first.
    static void shutdown();

    // The device stays plugged while the handle lives (or until unplug). Destroy the handle
    // only after every libusb handle on the device is closed.
    std::shared_ptr<PluggedDevice> plug(std::shared_ptr<UsbFunction> function, PlugOptions options = {});

    UmockdevBus(const UmockdevBus&) = delete;
    UmockdevBus& operator=(const UmockdevBus&) = delete;
    ~UmockdevBus();

    struct Impl;

private:
    UmockdevBus();
    std::unique_ptr<Impl> impl;
};

class PluggedDevice {
public:
    ~PluggedDevice();
    std::uint16_t busNumber() const;
    std::uint16_t deviceAddress() const;
    UsbFunction& function();
    // Unplugs the device: transfers in flight end with "no device", new ones fail, and it
    // disappears from enumeration.
    void unplug();
    bool plugged() const;

    struct State;
    explicit PluggedDevice(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state;
};

}  // namespace sim
