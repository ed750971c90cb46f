// Load-time registration of a device type: its discoverer, its builder and its store
// helper, all under the device-type name. A device type registers in one place, the
// translation unit that also serves the device class:
//
//     #include "device/registration.hpp"
//     #include "trelk/node/invoker.hpp"
//     TRELK_SERVE(kit::Kit);
//     VELTO_REGISTER_DEVICE_TYPE(kit, "KitDevKit", kit::KitDiscoverer, kit::Kit);
//
// which defines the static objects kitDiscovererRegister, kitDeviceRegistrar,
// kitDeviceStoreHelperRegistrar and kitDeviceDepartureRegistrar, run in that order while
// the module loads. The device class needs a constructor T(const device::DeviceInfo&)
// that opens exactly that device and a reflection declaration; the discoverer must be
// default-constructible (a USB id alone: device::UsbIdentityDiscoverer). Header files of
// the device class say TRELK_SERVED_ELSEWHERE(T). A device that can tell when it has left
// its bus (device/departure_watch.hpp) is closed by the controller once it is gone.
#pragma once

#include "device/departure_watch.hpp"
#include "device/device_controller.hpp"
#include "device/device_factory.hpp"

#include <any>
#include <memory>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace device {

template <class D>
struct DiscovererRegistrar {
    explicit DiscovererRegistrar(const std::string& name) {
        DeviceController::registerDiscoverer(name, std::make_unique<D>());
    }
};

template <class T>
struct DeviceBuilderRegistrar {
    explicit DeviceBuilderRegistrar(std::string name) {
        DeviceFactory::getInstance().registerDeviceBuilder(
            std::move(name), [](const DeviceInfo& info) { return std::any(new T(info)); });
    }
};

// Takes the T* out of the builder's std::any (std::bad_any_cast for anything else) and
// inserts the object into the store; when the store refuses the name the object is
// destroyed, so the device is closed again, and the store's error passes on.
template <class T>
DeviceStoreHelper makeDeviceStoreHelper() {
    return [](std::any& device, std::string name, trelk::Store& store) {
        std::unique_ptr<T> owned(std::any_cast<T*>(device));
        device.reset();
        if (!owned) throw std::invalid_argument("No device object to store under " + name);
        return store.insert<T>(std::move(name), std::move(owned));
    };
}

template <class T>
struct DeviceStoreHelperRegistrar {
    explicit DeviceStoreHelperRegistrar(std::string name) {
        DeviceController::registerDeviceStoreHelper(std::move(name), makeDeviceStoreHelper<T>());
    }
};

// Watches the departure of the T* in the builder's std::any (std::bad_any_cast for
// anything else); false for a kind of device that cannot tell.
template <class T>
DeviceDepartureWatcher makeDeviceDepartureWatcher() {
    return [](std::any& device, std::function<void()> onGone) {
        T* object = std::any_cast<T*>(device);
        return object != nullptr && watchDeparture(*object, std::move(onGone));
    };
}

template <class T>
struct DeviceDepartureRegistrar {
    explicit DeviceDepartureRegistrar(std::string name) {
        DeviceController::registerDeviceDepartureWatcher(std::move(name), makeDeviceDepartureWatcher<T>());
    }
};

}  // namespace device

#define VELTO_REGISTER_DEVICE_TYPE(prefix, name, Discoverer, Device)                                         \
    static const ::device::DiscovererRegistrar<Discoverer> prefix##DiscovererRegister{name};                  \
    static const ::device::DeviceBuilderRegistrar<Device> prefix##DeviceRegistrar{name};                      \
    static const ::device::DeviceStoreHelperRegistrar<Device> prefix##DeviceStoreHelperRegistrar{name};         \
    static const ::device::DeviceDepartureRegistrar<Device> prefix##DeviceDepartureRegistrar { name }
