// The root unit: the device node and the registrations of the core types.
#include "module/velto_node.hpp"

#include "module/device_controller_standin.hpp"
#include "trelk/boxed_ptr.hpp"
#include "trelk/invoker.hpp"
#include "trelk/python/bind.hpp"

#include <memory>

// The stored controller type: the one line that changes when the device registry joins.
using StoredDeviceController = velto_module::DeviceControllerStandIn;

TRELK_SERVE(StoredDeviceController);

VeltoNode::VeltoNode(const std::string& senderEndpoint, const std::string& requestsEndpoint, std::uint64_t nodeId)
    : trelk::ServerNode(senderEndpoint, requestsEndpoint, nodeId, 100) {
    store.insert("DeviceController", std::make_unique<StoredDeviceController>(store));
}

TRELK_PYTHON_CLASS(VeltoNode);
TRELK_PYTHON_CLASS(trelk::BoxedPtr);
TRELK_PYTHON_LOCAL(device::DeviceInfo);
TRELK_PYTHON_LOCAL(device::OpenedDevice);
TRELK_PYTHON_REMOTE(StoredDeviceController);
