/*
 * Keeps one map from device-type name to builder, and opens a device by finding the builder for
 * the record's type name and handing it the whole record. Builders must therefore be registered
 * before the first lookup of their type.
 */
#include "device/device_factory.hpp"

#include "device/log.hpp"

#include <stdexcept>

namespace device {

DeviceFactory& DeviceFactory::getInstance() {
    static DeviceFactory instance;
    return instance;
}

void DeviceFactory::registerDeviceBuilder(std::string name, DeviceBuilder builder) {
    logCategory("device::DeviceInterfaceFactory")
        .debug("registerDeviceBuilder registering for " + name);
    // The debug line above reads the name, so it has to run before this move empties it.
    builders_[std::move(name)] = std::move(builder);
}

std::any DeviceFactory::getDevice(const DeviceInfo& info) {
    auto& log = logCategory("device::DeviceFactory");
    const auto found = builders_.find(info.device_type_name);
    // A name registered with an empty std::function counts as missing, since calling it would
    // throw std::bad_function_call instead of the error naming the type.
    if (found == builders_.end() || !found->second) {
        const std::string text = "Device builder missing for: " + info.device_type_name;
        log.fatal("getDevice " + text);
        throw std::runtime_error(text);
    }
    log.debug("getDevice retrieve for " + info.device_type_name);
    return found->second(info);
}

bool DeviceFactory::hasDeviceBuilder(const std::string& name) const {
    const auto found = builders_.find(name);
    return found != builders_.end() && found->second;
}

std::vector<std::string> DeviceFactory::getDeviceBuilderNames() const {
    std::vector<std::string> names;
    for (const auto& [name, builder] : builders_) names.push_back(name);
    return names;
}

}  // namespace device
