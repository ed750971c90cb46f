// The device node (its Python class is registered in src/bindings/core.cpp).
#include "module/velto_node.hpp"

#include "device/device_controller.hpp"

VeltoNode::VeltoNode(const std::string& senderEndpoint, const std::string& requestsEndpoint, std::uint64_t nodeId)
    : trelk::ServerNode(senderEndpoint, requestsEndpoint, nodeId, 100) {
    device::storeDeviceController(store);
}
