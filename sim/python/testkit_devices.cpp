// velto_sim.testkit hooks for the device records: an OpenedDevice made locally (Python cannot
// construct one), and device records placed in a device node's store as remote elements.
#include "device/device_info.hpp"
#include "module/velto_node.hpp"
#include "trelk/node/invoker.hpp"
#include "trelk/python/bind.hpp"

#include <memory>
#include <string>

namespace testkit {

device::OpenedDevice make_opened_device(const device::DeviceInfo& info, const std::string& name) {
    return device::OpenedDevice(info, name, trelk::StoreRef{1, 2});
}

void insert_device_info(VeltoNode& node, const std::string& name, const device::DeviceInfo& info) {
    node.store.insert(name, std::make_unique<device::DeviceInfo>(info));
}

void insert_opened_device(VeltoNode& node, const std::string& name, const device::DeviceInfo& info,
                          const std::string& deviceName) {
    node.store.insert(name, std::make_unique<device::OpenedDevice>(info, deviceName));
}

}  // namespace testkit

TRELK_SERVE(device::DeviceInfo);
TRELK_SERVE(device::OpenedDevice);

TRELK_PYTHON_FUNCTION(testkit::make_opened_device);
TRELK_PYTHON_FUNCTION(testkit::insert_device_info);
TRELK_PYTHON_FUNCTION(testkit::insert_opened_device);
