// Graph nodes over a CNN chip family that shares the tarn event set (tarn, mirel): one
// body, instanced per family with its event types and builder-name prefix; and the
// conversions from camera events to such a chip's input.
#pragma once

#include "camera/dvs_event.hpp"
#include "cnn/translation.hpp"
#include "graph/factory.hpp"
#include "graph/nodes/converters.hpp"
#include "graph/nodes/event_type_filter_impl.hpp"
#include "graph/nodes/function_filter.hpp"
#include "graph/nodes/select_nodes.hpp"
#include "graph/nodes/source_sink.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace graph::nodes {

namespace conversion {

// The router event R that brings a camera event of the given polarity at (x, y) into the
// chip's input interface: feature = polarity, the low 8 bits of y and x.
template <class R>
R inputInterfaceEvent(bool polarity, std::uint16_t x, std::uint16_t y) {
    R router{};
    router.layer = static_cast<decltype(router.layer)>(cnn::inputInterfaceLayer);
    router.feature = polarity ? 1 : 0;
    router.y = static_cast<std::uint8_t>(y);
    router.x = static_cast<std::uint8_t>(x);
    return router;
}

// Every camera event -> its router event R of V.
template <class V, class R>
Batch<V> cameraToChipInput(const Batch<camera::event::DvsEvent>& in) {
    auto out = std::make_shared<std::vector<V>>();
    for (const auto& e : *in) out->emplace_back(inputInterfaceEvent<R>(e.polarity, e.x, e.y));
    return out;
}

// Only the 128 x 128 window with corner (110, 66), moved to (0, 0).
template <class V, class R>
Batch<V> davis346Center128ToChipInput(const Batch<camera::event::DvsEvent>& in) {
    auto out = std::make_shared<std::vector<V>>();
    out->reserve(in->size());
    for (const auto& e : *in) {
        const auto dx = static_cast<std::uint16_t>(e.x - 110), dy = static_cast<std::uint16_t>(e.y - 66);
        if (dx > 127 || dy > 127) continue;
        out->emplace_back(inputInterfaceEvent<R>(e.polarity, dx, dy));
    }
    return out;
}

}  // namespace conversion

template <class V, class R>
std::unique_ptr<wendle::NodeInterface> cameraToChipInputConverter() {
    return std::make_unique<FunctionFilter<Batch<camera::event::DvsEvent>, Batch<V>>>(
        &conversion::cameraToChipInput<V, R>);
}

template <class V, class R>
std::unique_ptr<wendle::NodeInterface> davis346Center128ToChipInputConverter() {
    return std::make_unique<FunctionFilter<Batch<camera::event::DvsEvent>, Batch<V>>>(
        &conversion::davis346Center128ToChipInput<V, R>);
}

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
