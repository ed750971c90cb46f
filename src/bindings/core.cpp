// The core types: the device node, boxed handles and the display-stream nodes.
#include "module/velto_node.hpp"

#include "bindings/shared_classes.hpp"
#include "graph/nodes/splitting_node.hpp"
#include "graph/nodes/zmq_stream.hpp"
#include "trelk/node/boxed_ptr.hpp"
#include "trelk/python/bind.hpp"
#include "vor/event.hpp"

TRELK_PYTHON_BOUND_HERE(trelk::BoxedPtr)

TRELK_PYTHON_CLASS(VeltoNode);
TRELK_PYTHON_CLASS(trelk::BoxedPtr);

// The display-stream nodes over the display record (written viz::Event in their keys).
TRELK_PYTHON_CLASS(graph::nodes::ZMQStreamingNode<viz::Event>);
TRELK_PYTHON_CLASS(graph::nodes::ZMQReceivingNode<viz::Event>);
TRELK_PYTHON_CLASS(graph::nodes::EventCounterSink<viz::Event>);
TRELK_PYTHON_CLASS(graph::nodes::SplittingNode<viz::Event>);
