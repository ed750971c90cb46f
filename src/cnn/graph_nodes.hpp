// Graph nodes over a CNN chip family that shares the tarn event set (tarn, mirel): one
// body, instanced per family with its event types and builder-name prefix.
#pragma once

#include "camera/graph_nodes.hpp"
#include "graph/factory.hpp"
#include "graph/nodes/converters.hpp"
#include "graph/nodes/event_type_filter_impl.hpp"
#include "graph/nodes/function_filter.hpp"
#include "graph/nodes/select_nodes.hpp"
#include "graph/nodes/source_sink.hpp"

#include <string>

namespace graph::nodes {

// Registers "<F>MemberSelect", "<F>Forward", "<F>DvsToRawConverter",
// "cameraTo<F>Input", "Davis346Center128To<F>Input" and "<F>EventTypeFilter_OutputEvents".
template <class Out, class In, class Dvs, class Router>
void registerCnnFamilyBuilders(EventFilterNodeFactory& factory, const std::string& family) {
    factory.registerNodeBuilder(family + "MemberSelect", &defaultConstructibleFilter<MemberSelectNode<Out>>);
    factory.registerNodeBuilder(family + "Forward", &forward<Out>);
    factory.registerNodeBuilder(family + "DvsToRawConverter", &dvsToRawConverter<Out, Dvs>);
    factory.registerNodeBuilder("cameraTo" + family + "Input", &cameraToChipInputConverter<In, Router>);
    factory.registerNodeBuilder("Davis346Center128To" + family + "Input",
                                &davis346Center128ToChipInputConverter<In, Router>);
    factory.registerNodeBuilder(family + "EventTypeFilter_OutputEvents",
                                &defaultConstructibleFilter<EventTypeFilterNode<Out>>);
}

}  // namespace graph::nodes

// The node classes a family's events are used with, instanced once in the family's unit.
#define VELTO_GRAPH_CNN_FAMILY_INSTANCES(ns)                               \
    template class EventTypeFilterNode<ns::event::OutputEvent>;            \
    template class MemberSelectNode<ns::event::OutputEvent>;               \
    template class BasicSourceNode<ns::event::OutputEvent>;                \
    template class BufferSinkNode<ns::event::OutputEvent>;                 \
    template class EventCounterSink<ns::event::OutputEvent>;               \
    template class BasicSinkNode<ns::event::InputEvent>;                   \
    template class EventCounterSink<ns::event::InputEvent>
