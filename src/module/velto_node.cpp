// The root unit: the device node and the registrations of the core types.
#include "module/velto_node.hpp"

#include "device/device_controller.hpp"
#include "trelk/boxed_ptr.hpp"
#include "trelk/python/bind.hpp"

VeltoNode::VeltoNode(const std::string& senderEndpoint, const std::string& requestsEndpoint, std::uint64_t nodeId)
    : trelk::ServerNode(senderEndpoint, requestsEndpoint, nodeId, 100) {
    device::storeDeviceController(store);
}

TRELK_PYTHON_CLASS(VeltoNode);
TRELK_PYTHON_CLASS(trelk::BoxedPtr);
