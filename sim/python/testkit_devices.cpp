// velto_sim.testkit hooks for the device records: an OpenedDevice made locally (Python cannot
// construct one), and device records (and a tarn2 configuration) placed in a device node's
// store as remote elements.
#include "device/device_info.hpp"
#include "module/velto_node.hpp"
#include "tarn2/configuration.hpp"
#include "tarn2/serialization.hpp"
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

// The configuration under `name`, its DVS layer under `name` + "DvsLayer".
void insert_tarn2_configuration(VeltoNode& node, const std::string& name,
                                const tarn2::configuration::TarnConfiguration& config) {
    node.store.insert(name, std::make_unique<tarn2::configuration::TarnConfiguration>(config));
    node.store.insert(name + "DvsLayer", std::make_unique<tarn2::configuration::DvsLayerConfig>(config.dvs_layer));
}

}  // namespace testkit

TRELK_SERVE(device::DeviceInfo);
TRELK_SERVE(device::OpenedDevice);
TRELK_SERVE(tarn2::configuration::TarnConfiguration);
TRELK_SERVE(tarn2::configuration::DvsLayerConfig);

TRELK_PYTHON_FUNCTION(testkit::make_opened_device);
TRELK_PYTHON_FUNCTION(testkit::insert_device_info);
TRELK_PYTHON_FUNCTION(testkit::insert_opened_device);
TRELK_PYTHON_FUNCTION(testkit::insert_tarn2_configuration);
