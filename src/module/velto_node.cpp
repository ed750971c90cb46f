// The root unit: the device node and the registrations of the core types.
#include "module/velto_node.hpp"

#include "device/device_controller.hpp"
#include "graph/nodes/splitting_node.hpp"
#include "graph/nodes/zmq_stream.hpp"
#include "trelk/boxed_ptr.hpp"
#include "trelk/python/bind.hpp"
#include "vor/event.hpp"

VeltoNode::VeltoNode(const std::string& senderEndpoint, const std::string& requestsEndpoint, std::uint64_t nodeId)
    : trelk::ServerNode(senderEndpoint, requestsEndpoint, nodeId, 100) {
    device::storeDeviceController(store);
}

TRELK_PYTHON_CLASS(VeltoNode);
TRELK_PYTHON_CLASS(trelk::BoxedPtr);

// The display-stream nodes over the display record (written viz::Event in their keys).
TRELK_PYTHON_CLASS(graph::nodes::ZMQStreamingNode<viz::Event>);
TRELK_PYTHON_CLASS(graph::nodes::ZMQReceivingNode<viz::Event>);
TRELK_PYTHON_CLASS(graph::nodes::EventCounterSink<viz::Event>);
TRELK_PYTHON_CLASS(graph::nodes::SplittingNode<viz::Event>);
