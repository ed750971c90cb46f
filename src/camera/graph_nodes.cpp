/*
 * Turns batches of camera events into vor::Event records and makes the camera's node types
 * available to graphs. The converter node wraps a plain function, the filter templates are
 * instantiated for DvsEvent, and the registration block ties builder names to both.
 */
#include "camera/graph_nodes.hpp"

#include "graph/factory.hpp"
#include "graph/nodes/dvs_nodes_impl.hpp"
#include "graph/nodes/source_sink.hpp"

namespace graph::nodes {

namespace conversion {
Batch<vor::Event> cameraToRaw(const CameraBatch& in) {
    auto out = std::make_shared<std::vector<vor::Event>>();
    out->reserve(in->size());
    // A time stamp of 4294967301 (2^32 + 5) comes out as 5, so output times start over every 2^32
    // units.
    for (const auto& e : *in)
        out->emplace_back(0, e.y, e.x, 0, static_cast<std::uint32_t>(static_cast<std::uint64_t>(e.timestamp)),
                          e.polarity ? 1u : 0u);
    return out;
}
}  // namespace conversion

std::unique_ptr<wendle::NodeInterface> cameraToRawConverter() {
    return std::make_unique<FunctionFilter<Batch<camera::event::DvsEvent>, Batch<vor::Event>>>(
        &conversion::cameraToRaw);
}

// The header declares the three filters extern, so code that includes it links against these
// instantiations.
template class EventCropNode<camera::event::DvsEvent>;
template class EventDecimateNode<camera::event::DvsEvent>;
template class EventRescaleNode<camera::event::DvsEvent>;
template class BasicSourceNode<camera::event::DvsEvent>;
template class BufferSinkNode<camera::event::DvsEvent>;
template class EventCounterSink<camera::event::DvsEvent>;

VELTO_REGISTER_NODE_BUILDERS(camera) {
    using camera::event::DvsEvent;
    factory.registerNodeBuilder("CameraToRawConverter", [] { return cameraToRawConverter(); });
    factory.registerNodeBuilder("DvsEventCrop", &defaultConstructibleFilter<EventCropNode<DvsEvent>>);
    factory.registerNodeBuilder("DvsEventDecimate", &defaultConstructibleFilter<EventDecimateNode<DvsEvent>>);
    factory.registerNodeBuilder("DvsEventRescale", &defaultConstructibleFilter<EventRescaleNode<DvsEvent>>);
}

}  // namespace graph::nodes
