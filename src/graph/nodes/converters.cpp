/*
 * Turns each camera event into one display record, in input order, wraps that as a filter node,
 * and instantiates the source, sink and counter templates.
 */
#include "graph/nodes/converters.hpp"

namespace graph::nodes {

namespace conversion {
RawBatch cameraToRaw(const CameraBatch& in) {
    auto out = std::make_shared<std::vector<vor::Event>>();
    out->reserve(in->size());
    // The time stamp keeps its low 32 bits only, so 4294967301 (2^32 + 5) becomes 5 and later
    // records can hold smaller stamps.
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

template class BasicSourceNode<camera::event::DvsEvent>;
template class BufferSinkNode<camera::event::DvsEvent>;
template class EventCounterSink<camera::event::DvsEvent>;
template class EventCounterSink<vor::Event>;

}  // namespace graph::nodes
