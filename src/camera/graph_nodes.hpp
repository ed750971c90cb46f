// Graph nodes over camera polarity events: the crop, decimate and rescale filters, the
// conversion to display records, and the conversions to a chip family's input events
// (instanced by the families that take camera input).
#pragma once

#include "camera/dvs_event.hpp"
#include "graph/nodes/dvs_nodes.hpp"
#include "graph/nodes/function_filter.hpp"
#include "vor/event.hpp"

#include <cstdint>
#include <memory>

namespace graph::nodes {

namespace conversion {

using CameraBatch = Batch<camera::event::DvsEvent>;

// Camera event -> (0, y, x, 0, low 32 bits of the time stamp, polarity).
Batch<vor::Event> cameraToRaw(const CameraBatch& in);

// Camera events -> router events R of V: layer 13, feature = polarity, low 8 bits of y, x.
template <class V, class R>
Batch<V> cameraToChipInput(const CameraBatch& in) {
    auto out = std::make_shared<std::vector<V>>();
    for (const auto& e : *in) {
        R router{};
        router.layer = 13;
        router.feature = e.polarity ? 1 : 0;
        router.y = static_cast<std::uint8_t>(e.y);
        router.x = static_cast<std::uint8_t>(e.x);
        out->emplace_back(router);
    }
    return out;
}

// Only the 128 x 128 window with corner (110, 66), moved to (0, 0).
template <class V, class R>
Batch<V> davis346Center128ToChipInput(const CameraBatch& in) {
    auto out = std::make_shared<std::vector<V>>();
    out->reserve(in->size());
    for (const auto& e : *in) {
        const auto dx = static_cast<std::uint16_t>(e.x - 110), dy = static_cast<std::uint16_t>(e.y - 66);
        if (dx > 127 || dy > 127) continue;
        R router{};
        router.layer = 13;
        router.feature = e.polarity ? 1 : 0;
        router.y = static_cast<std::uint8_t>(dy);
        router.x = static_cast<std::uint8_t>(dx);
        out->emplace_back(router);
    }
    return out;
}

}  // namespace conversion

std::unique_ptr<wendle::NodeInterface> cameraToRawConverter();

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

extern template class EventCropNode<camera::event::DvsEvent>;
extern template class EventDecimateNode<camera::event::DvsEvent>;
extern template class EventRescaleNode<camera::event::DvsEvent>;

}  // namespace graph::nodes

TRELK_REFLECT(graph::nodes::EventCropNode<camera::event::DvsEvent>) {
    TRELK_METHODS(setROI, reset);
    static std::string name() { return "graph::nodes::DvsEventCrop"; }
    using bases = trelk::Bases<wendle::NodeInterface>;
    using constructors = trelk::Constructors<trelk::Args<>>;
};
TRELK_REFLECT(graph::nodes::EventDecimateNode<camera::event::DvsEvent>) {
    TRELK_METHODS(setDecimationFraction, reset);
    static std::string name() { return "graph::nodes::DvsEventDecimate"; }
    using bases = trelk::Bases<wendle::NodeInterface>;
    using constructors = trelk::Constructors<trelk::Args<>>;
};
TRELK_REFLECT(graph::nodes::EventRescaleNode<camera::event::DvsEvent>) {
    TRELK_METHODS(setRescalingCoefficients, reset);
    static std::string name() { return "graph::nodes::DvsEventRescale"; }
    using bases = trelk::Bases<wendle::NodeInterface>;
    using constructors = trelk::Constructors<trelk::Args<>>;
};
