// The builder registry: one builder per device-type name turns a DeviceInfo into a newly
// opened device object, type-erased as a std::any holding a plain T* (not owning it).
#pragma once

#include "device/device_info.hpp"

#include <any>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace device {

using DeviceBuilder = std::function<std::any(const DeviceInfo&)>;

class DeviceFactory {
public:
    // The process-wide factory, created on first use (so load-time registrars work in any
    // order of static initialisation).
    static DeviceFactory& getInstance();
    virtual ~DeviceFactory() = default;
    DeviceFactory(const DeviceFactory&) = delete;
    DeviceFactory& operator=(const DeviceFactory&) = delete;

    // A later builder under the same name replaces the earlier one.
    void registerDeviceBuilder(std::string name, DeviceBuilder builder);

    // Builds the device of info.device_type_name; throws std::runtime_error
    // "Device builder missing for: <name>" when no builder is registered. Exceptions of
    // the device's constructor pass through.
    std::any getDevice(const DeviceInfo& info);

    bool hasDeviceBuilder(const std::string& name) const;
    std::vector<std::string> getDeviceBuilderNames() const;

private:
    DeviceFactory() = default;
    std::map<std::string, DeviceBuilder> builders_;
};

}  // namespace device
