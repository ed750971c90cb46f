// Conversion of a chip's DVS events to display records, walking its input once, in order.
// The family folders hold the conversions of their own events.
#pragma once

#include "graph/nodes/function_filter.hpp"
#include "vor/event.hpp"

#include <cstdint>
#include <variant>

namespace graph::nodes {

namespace conversion {

using RawBatch = Batch<vor::Event>;

// Chip DVS events (alternative D of V) -> (0, y, x, 0, time stamp, p); others dropped.
template <class V, class D>
RawBatch dvsToRaw(const Batch<V>& in) {
    auto out = std::make_shared<std::vector<vor::Event>>();
    out->reserve(in->size());
    for (const V& event : *in)
        if (const D* dvs = std::get_if<D>(&event))
            out->emplace_back(0, dvs->y, dvs->x, 0, static_cast<std::uint32_t>(dvs->timestamp), dvs->p ? 1u : 0u);
    return out;
}

}  // namespace conversion

template <class V, class D>
std::unique_ptr<wendle::NodeInterface> dvsToRawConverter() {
    return std::make_unique<FunctionFilter<Batch<V>, Batch<vor::Event>>>(&conversion::dvsToRaw<V, D>);
}

}  // namespace graph::nodes
