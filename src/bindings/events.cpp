// The camera event, the graph nodes over it and the rescaling helper.
#include "bindings/graph_nodes.hpp"
#include "bindings/shared_classes.hpp"
#include "camera/dvs_event.hpp"
#include "camera/graph_nodes.hpp"
#include "graph/nodes/source_sink.hpp"
#include "trelk/python/bind.hpp"

using camera::event::DvsEvent;

// Counterpart of the BOUND_ELSEWHERE lines in davis.cpp, which names the same two types; keep both
// in step.
TRELK_PYTHON_BOUND_HERE(camera::event::DvsEvent)
TRELK_PYTHON_REMOTE_BOUND_HERE(graph::nodes::BasicSourceNode<camera::event::DvsEvent>)

namespace trelk::python {
// These specializations stand ahead of the registrations because C++ requires one to be declared
// before its first implicit instantiation.
template <>
struct PythonExtras<graph::nodes::EventCropNode<DvsEvent>> : FilterHandles<graph::nodes::EventCropNode<DvsEvent>> {};
template <>
struct PythonExtras<graph::nodes::EventDecimateNode<DvsEvent>> : FilterHandles<graph::nodes::EventDecimateNode<DvsEvent>> {};
template <>
struct PythonExtras<graph::nodes::EventRescaleNode<DvsEvent>> : FilterHandles<graph::nodes::EventRescaleNode<DvsEvent>> {};
}  // namespace trelk::python

TRELK_PYTHON_CLASS(camera::event::DvsEvent);
// Only a remote rule: the source node gets no local Python class here.
TRELK_PYTHON_REMOTE(graph::nodes::BasicSourceNode<camera::event::DvsEvent>);
TRELK_PYTHON_CLASS(graph::nodes::EventCounterSink<camera::event::DvsEvent>);
TRELK_PYTHON_LOCAL(graph::nodes::BufferSinkNode<camera::event::DvsEvent>);
TRELK_PYTHON_LOCAL(graph::nodes::EventCropNode<camera::event::DvsEvent>);
TRELK_PYTHON_LOCAL(graph::nodes::EventDecimateNode<camera::event::DvsEvent>);
// The registered name has a detail part that the C++ function's own namespace lacks, so renaming
// either side leaves the other unchanged.
TRELK_PYTHON_FUNCTION_AS("graph::nodes::detail::rescalingCoefficient", &graph::nodes::rescalingCoefficient);
TRELK_PYTHON_LOCAL(graph::nodes::EventRescaleNode<camera::event::DvsEvent>);
