// The device controller: lists the attached devices of every registered type, opens one
// into its store under a name (where it becomes a remote object of its own), lists what
// is open and closes it again. A device node stores one under "DeviceController".
#pragma once

#include "device/device_info.hpp"
#include "device/discoverer.hpp"
#include "trelk/node/store.hpp"

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace device {

// Moves a built device (the builder's std::any) into the store under a name.
using DeviceStoreHelper = std::function<trelk::StoreRef(std::any&, std::string, trelk::Store&)>;

// Has the built device (the builder's std::any, before it is stored) call `onGone` once it
// finds itself gone from its bus; false for a device that cannot tell.
using DeviceDepartureWatcher = std::function<bool(std::any&, std::function<void()> onGone)>;

// The registries of discoverers, store helpers and departure watchers, keyed by
// device-type name.
std::map<std::string, std::unique_ptr<DeviceDiscovererInterface>>& getDiscoverers();
std::map<std::string, DeviceStoreHelper>& getDeviceStoreHelpers();
std::map<std::string, DeviceDepartureWatcher>& getDeviceDepartureWatchers();

// The element name of the controller in a device node's store.
inline constexpr const char* deviceControllerName = "DeviceController";

// Makes a controller over `store` and stores it there under "DeviceController".
trelk::StoreRef storeDeviceController(trelk::Store& store);

// A device that finds itself gone from its bus (its transfers fail for good) is closed by
// the controller on the store's serving thread, as one that has left the bus is when the
// open devices are listed: "Device NAME is no longer attached: closed." on standard
// output. Every later message for it fails with "Device NAME was unplugged and has been
// closed."; one for a device closed by name fails with "Device NAME has been closed.".
// Every operation holds the store's lock, whichever thread calls it.
class DeviceController {
public:
    // Keeps the store; touches nothing in it.
    explicit DeviceController(trelk::Store& store);
    // Erases every device still open from the store. Safe while the store itself is being
    // torn down: elements it has already taken out are not found again.
    virtual ~DeviceController();
    DeviceController(const DeviceController&) = delete;
    DeviceController& operator=(const DeviceController&) = delete;

    // Every registered discoverer's devices, by ascending type name, without the open ones.
    std::vector<DeviceInfo> getUnopenedDevices() const;
    // The open devices by bus number, then device address. USB devices that have left the
    // bus are closed first and no longer listed.
    std::vector<OpenedDevice> getOpenedDevices();
    // Opens the device and stores it under `name`. A device already open, or a name
    // already given to another open device, is reported on standard output and that
    // device's record is returned; nothing is opened.
    OpenedDevice openDevice(const DeviceInfo& info, const std::string& name);
    // Erases the named device from the store (which closes it); an unknown name does nothing.
    void closeDevice(const std::string& name);

    // The first registration under a name stays; later ones are dropped.
    static void registerDiscoverer(std::string name, std::unique_ptr<DeviceDiscovererInterface> discoverer);
    static void registerDeviceStoreHelper(std::string name, DeviceStoreHelper helper);
    static void registerDeviceDepartureWatcher(std::string name, DeviceDepartureWatcher watcher);

private:
    // What the devices' departure watchers reach the controller through; they may outlive it.
    struct Watch {
        DeviceController* controller;  // null once the controller is gone; store lock held
    };

    void closeDisappeared();
    // Closes the devices whose departure was reported.
    void closeDeparted();
    void closeGone(const std::string& name);
    void close(const std::string& name, const std::string& note);

    std::map<DeviceInfo, OpenedDevice> openedDevices_;
    std::map<std::string, DeviceInfo> names_;
    // By name: set by the device's departure watcher.
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> departed_;
    trelk::Store& store_;
    std::shared_ptr<Watch> watch_;
};
TRELK_REFLECT_HERE(DeviceController) {
    static constexpr auto methods() {
        return trelk::entries(trelk::method("get_unopened_devices", &T::getUnopenedDevices),
                              trelk::method("get_opened_devices", &T::getOpenedDevices),
                              trelk::method("open_device", &T::openDevice),
                              trelk::method("close_device", &T::closeDevice));
    }
};

}  // namespace device

TRELK_SERVED_ELSEWHERE(device::DeviceController);
