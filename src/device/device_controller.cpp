/*
 * Opens devices by type name, keeps them in the node's store and closes them on request, on
 * unplugging or when the controller dies. Registries filled from outside supply discoverers, store
 * helpers and departure watchers, looked up by the device type name. Three maps must agree: names_
 * leads from a name to its DeviceInfo, openedDevices_ from that info to the store entry, and
 * departed_ from the name to a flag raised when the device leaves its bus. Public calls on the
 * controller hold the store's guard while they use these maps; the private closing helpers rely on
 * their caller for it.
 */
#include "device/device_controller.hpp"

#include "device/departure_watch.hpp"
#include "device/device_factory.hpp"
#include "device/log.hpp"
#include "trelk/node/invoker.hpp"
#include "usb/libusb_device.hpp"

#include <iostream>

TRELK_SERVE(device::DeviceController);

namespace device {

namespace {
log4cpp::Category& controllerLog() { return logCategory("device::DeviceController"); }
}  // namespace

// The registries are function-local statics, built on first use, so code that registers during
// static initialisation in another source file needs no particular order. Access to them takes no
// lock here.
std::map<std::string, std::unique_ptr<DeviceDiscovererInterface>>& getDiscoverers() {
    static std::map<std::string, std::unique_ptr<DeviceDiscovererInterface>> discoverers;
    return discoverers;
}

std::map<std::string, DeviceStoreHelper>& getDeviceStoreHelpers() {
    static std::map<std::string, DeviceStoreHelper> helpers;
    return helpers;
}

std::map<std::string, DeviceDepartureWatcher>& getDeviceDepartureWatchers() {
    static std::map<std::string, DeviceDepartureWatcher> watchers;
    return watchers;
}

void DeviceController::registerDeviceDepartureWatcher(std::string name, DeviceDepartureWatcher watcher) {
    // A name already present keeps its first watcher, since emplace does not overwrite.
    getDeviceDepartureWatchers().emplace(std::move(name), std::move(watcher));
}

void DeviceController::registerDiscoverer(std::string name, std::unique_ptr<DeviceDiscovererInterface> discoverer) {
    auto& discoverers = getDiscoverers();
    // The first registration wins; a second discoverer under the same name is destroyed on return.
    if (discoverers.count(name) != 0) return;
    controllerLog().debug("registerDiscoverer registering for " + name);
    discoverers.emplace(std::move(name), std::move(discoverer));
}

void DeviceController::registerDeviceStoreHelper(std::string name, DeviceStoreHelper helper) {
    auto& helpers = getDeviceStoreHelpers();
    if (helpers.count(name) != 0) return;
    logCategory("device::registerDeviceStoreHelper")
        .debug("registerDeviceStoreHelper registering for " + name);
    helpers.emplace(std::move(name), std::move(helper));
}

trelk::StoreRef storeDeviceController(trelk::Store& store) {
    return store.insert(deviceControllerName, std::make_unique<DeviceController>(store));
}

DeviceController::DeviceController(trelk::Store& store) : store_(store), watch_(std::make_shared<Watch>(Watch{this})) {}

DeviceController::~DeviceController() {
    const auto lock = store_.guard();
    // A posted closing may already have locked the Watch and keep it alive past this controller;
    // the null pointer tells it there is nothing left to close.
    watch_->controller = nullptr;
    for (const auto& [info, opened] : openedDevices_) {
        try {
            store_.erase(opened.store_ref);
        } catch (...) {
            // A device whose destructor throws is gone all the same; close the others.
        }
    }
}

std::vector<DeviceInfo> DeviceController::getUnopenedDevices() const {
    const auto lock = store_.guard();
    controllerLog().debug("getUnopenedDevices");
    std::vector<DeviceInfo> unopened;
    for (const auto& [name, discoverer] : getDiscoverers()) {
        if (!discoverer) continue;
        for (DeviceInfo& info : discoverer->getDevices())
            if (openedDevices_.count(info) == 0) unopened.push_back(std::move(info));
    }
    return unopened;
}

void DeviceController::closeDisappeared() {
    // Names are gathered first because close() erases from openedDevices_, which would invalidate
    // the loop's iterator.
    std::vector<std::string> gone;
    for (const auto& [info, opened] : openedDevices_) {
        const auto discoverer = getDiscoverers().find(info.device_type_name);
        // Bus number and address are checked only for types found by a UsbDiscoverer; other types,
        // and a null discoverer, are skipped.
        if (discoverer == getDiscoverers().end() || !dynamic_cast<const UsbDiscoverer*>(discoverer->second.get()))
            continue;
        if (!usb::isAttached(static_cast<std::uint16_t>(info.usb_bus_number),
                             static_cast<std::uint16_t>(info.usb_device_address)))
            gone.push_back(opened.name);
    }
    for (const std::string& name : gone) closeGone(name);
}

void DeviceController::closeDeparted() {
    std::vector<std::string> gone;
    // The flag belongs to one opening, not to the name. If "a" is closed and opened again before a
    // posted closing runs, departed_ holds a new flag, still false, and the new device stays open.
    for (const auto& [name, departed] : departed_)
        if (departed->load()) gone.push_back(name);
    for (const std::string& name : gone) closeGone(name);
}

void DeviceController::closeGone(const std::string& name) {
    reportClosedGone(name);
    close(name, unpluggedNote(name));
}

std::vector<OpenedDevice> DeviceController::getOpenedDevices() {
    const auto lock = store_.guard();
    controllerLog().debug("getOpenedDevices");
    // Listing has a side effect: unplugged USB devices are closed first, so they are missing from
    // the returned copies.
    closeDisappeared();
    std::vector<OpenedDevice> opened;
    opened.reserve(openedDevices_.size());
    for (const auto& [info, device] : openedDevices_) opened.push_back(device);
    return opened;
}

OpenedDevice DeviceController::openDevice(const DeviceInfo& info, const std::string& name) {
    const auto lock = store_.guard();
    controllerLog().debug("openDevice");
    // An info that is already open yields its existing entry whatever name is asked for: opened as
    // "a" and requested as "b", it comes back as "a".
    if (const auto open = openedDevices_.find(info); open != openedDevices_.end()) {
        std::cout << "This device is already opened with name: " << open->second.name << std::endl;
        return open->second;
    }
    // A name in use yields the device that holds it, so the result can describe another device
    // than info.
    if (const auto taken = names_.find(name); taken != names_.end()) {
        std::cout << "There is a device called " << name << " opened." << std::endl;
        return openedDevices_.at(taken->second);
    }

    DeviceFactory& factory = DeviceFactory::getInstance();
    const auto& helpers = getDeviceStoreHelpers();
    const auto helper = helpers.find(info.device_type_name);
    const bool haveHelper = helper != helpers.end() && helper->second;
    // Without a store helper the device could never be stored or closed again: refuse it
    // before it is opened (a missing builder is still reported first).
    if (!haveHelper && factory.hasDeviceBuilder(info.device_type_name)) throw std::bad_function_call();
    std::any device = factory.getDevice(info);
    if (!haveHelper) throw std::bad_function_call();
    // Watched before it is stored: the closing it asks for runs on the serving thread,
    // after this call, and finds the device by the flag of this opening alone.
    auto departed = std::make_shared<std::atomic<bool>>(false);
    // A type without a watcher still opens; its flag then stays false, and closeDeparted() never
    // picks it.
    const auto watchers = getDeviceDepartureWatchers().find(info.device_type_name);
    if (watchers != getDeviceDepartureWatchers().end() && watchers->second) {
        trelk::Store* store = &store_;
        // Weak, so a departure callback that outlives the controller does not keep the Watch
        // alive.
        std::weak_ptr<Watch> watch = watch_;
        watchers->second(device, [departed, store, watch] {
            departed->store(true);
            // The device lives in the store, so the store outlives this call.
            store->post([watch] {
                if (const auto alive = watch.lock(); alive && alive->controller) alive->controller->closeDeparted();
            });
        });
    }
    const trelk::StoreRef ref = helper->second(device, name, store_);

    // The device is already in the store here, so a failure in the bookkeeping has to take it out
    // again. Erasing a name that was not yet entered does nothing.
    try {
        names_.emplace(name, info);
        departed_[name] = departed;
        const auto entry = openedDevices_.emplace(info, OpenedDevice(info, name, ref)).first;
        return entry->second;
    } catch (...) {
        names_.erase(name);
        departed_.erase(name);
        store_.erase(ref);
        throw;
    }
}

void DeviceController::closeDevice(const std::string& name) {
    const auto lock = store_.guard();
    close(name, "Device " + name + " has been closed.");
}

// Does nothing for an unknown name, so closing twice is harmless. The name is still read after
// entries are erased, so it must not refer to a string inside names_ or openedDevices_; callers
// pass their own copies.
void DeviceController::close(const std::string& name, const std::string& note) {
    const auto named = names_.find(name);
    if (named == names_.end()) return;
    const auto open = openedDevices_.find(named->second);
    trelk::StoreRef ref;
    const bool stored = open != openedDevices_.end();
    if (stored) {
        // Copied out because erasing the entry destroys the reference needed for the store below.
        ref = open->second.store_ref;
        openedDevices_.erase(open);
    }
    names_.erase(named);
    departed_.erase(name);
    // The bookkeeping is settled before the device is destroyed.
    if (stored) store_.erase(ref, note);
}

}  // namespace device
