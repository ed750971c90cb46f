// Graph nodes over the tarn2 chip family's events and their factory builders.
#include "tarn2/graph_nodes.hpp"

#include "graph/factory.hpp"
#include "graph/nodes/event_type_filter_impl.hpp"
#include "graph/nodes/function_filter.hpp"

namespace graph::nodes {

namespace conversion {

// Alternatives other than Spike and DvsEvent are dropped, so the result can be shorter than the
// input and the reserved size is an upper bound. The first field tells the two kinds apart in the
// merged stream; for DVS events the last field carries the polarity as 1 or 0.
Batch<vor::Event> tarn2OutputEventToDvsRaw(const Batch<tarn2::event::OutputEvent>& in) {
    auto out = std::make_shared<std::vector<vor::Event>>();
    out->reserve(in->size());
    for (const auto& event : *in) {
        if (const auto* spike = std::get_if<tarn2::event::Spike>(&event))
            out->emplace_back(0, spike->y, spike->x, spike->layer, spike->timestamp, spike->feature);
        else if (const auto* dvs = std::get_if<tarn2::event::DvsEvent>(&event))
            out->emplace_back(1, dvs->y, dvs->x, 0, dvs->timestamp, dvs->p ? 1u : 0u);
    }
    return out;
}

Batch<tarn2::event::InputEvent> cameraToTarn2Input(const Batch<camera::event::DvsEvent>& in) {
    auto out = std::make_shared<std::vector<tarn2::event::InputEvent>>();
    for (const auto& e : *in) {
        tarn2::event::DvsEvent dvs;
        dvs.p = e.polarity;
        // The casts wrap coordinates above 255 instead of rejecting them: 300 becomes 44.
        dvs.y = static_cast<std::uint8_t>(e.y);
        dvs.x = static_cast<std::uint8_t>(e.x);
        dvs.timestamp = 0;
        // Selects the variant alternative by position, so DvsEvent has to remain the second type
        // of InputEvent; reordering the variant means changing this index.
        out->emplace_back(std::in_place_index<1>, dvs);
    }
    return out;
}

}  // namespace conversion

std::unique_ptr<wendle::NodeInterface> tarn2OutputEventToDvsRawConverter() {
    return std::make_unique<FunctionFilter<Batch<tarn2::event::OutputEvent>, Batch<vor::Event>>>(
        &conversion::tarn2OutputEventToDvsRaw);
}

std::unique_ptr<wendle::NodeInterface> cameraToTarn2InputConverter() {
    return std::make_unique<FunctionFilter<Batch<camera::event::DvsEvent>, Batch<tarn2::event::InputEvent>>>(
        &conversion::cameraToTarn2Input);
}

std::unique_ptr<wendle::NodeInterface> tarn2MemberSelect() {
    return defaultConstructibleFilter<MemberSelectNode<tarn2::event::OutputEvent>>();
}

// Explicit instantiations place the template members' code in this unit. The first two pair with
// the extern template declarations in the header, which keep including files from instantiating
// them implicitly; removing either one here would leave those files with unresolved symbols.
template class EventTypeFilterNode<tarn2::event::OutputEvent>;
template class MemberSelectNode<tarn2::event::OutputEvent>;
template class BasicSourceNode<tarn2::event::OutputEvent>;
template class BufferSinkNode<tarn2::event::OutputEvent>;
template class EventCounterSink<tarn2::event::OutputEvent>;
template class BasicSinkNode<tarn2::event::InputEvent>;
template class EventCounterSink<tarn2::event::InputEvent>;

// Hands over the addresses of the builder functions, not finished nodes. The strings are separate
// from the function names, so renaming a function leaves its registered name unchanged.
VELTO_REGISTER_NODE_BUILDERS(tarn2) {
    factory.registerNodeBuilder("Tarn2MemberSelect", &tarn2MemberSelect);
    factory.registerNodeBuilder("Tarn2DvsToRawConverter", &tarn2OutputEventToDvsRawConverter);
    factory.registerNodeBuilder("cameraToTarn2Input", &cameraToTarn2InputConverter);
}

}  // namespace graph::nodes
