// Conversions between event streams: camera and chip events to display records, and
// camera events to chip input events. Each walks its input once, in order.
#pragma once

#include "camera/dvs_event.hpp"
#include "graph/nodes/function_filter.hpp"
#include "vor/event.hpp"

#include <cstdint>
#include <variant>

namespace graph::nodes {

namespace conversion {

using CameraBatch = Batch<camera::event::DvsEvent>;
using RawBatch = Batch<vor::Event>;

// Camera event -> (0, y, x, 0, low 32 bits of the time stamp, polarity).
RawBatch cameraToRaw(const CameraBatch& in);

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

// Spikes of a board of 4 chips x 4 cores x 256 neurons placed on one 64 x 64 grid.
template <class Spike>
vor::Event oskel1SpikeToRaw(const Spike& s) {
    const std::uint64_t column = 32u * (s.chipId % 2u) + 16u * (s.coreId % 2u) + (s.neuronId % 16u);
    const std::uint64_t row = 63u - (32u * (s.chipId / 2u) + 16u * (s.coreId / 2u) + (s.neuronId / 16u));
    const std::uint32_t checker = (s.coreId == 0 || s.coreId == 3) ? 1u : 0u;
    return vor::Event(0, row, column, 0, s.timestamp, checker);
}

// Alternative 0 (spikes) -> display records; wrap events dropped.
template <class V>
RawBatch oskel1EventToRaw(const Batch<V>& in) {
    auto out = std::make_shared<std::vector<vor::Event>>();
    for (const V& event : *in)
        if (const auto* spike = std::get_if<0>(&event)) out->push_back(oskel1SpikeToRaw(*spike));
    return out;
}

// Keeps the time-stamp wrap events (alternative 1) only.
template <class V>
Batch<V> oskel1TimestampWrapFilter(const Batch<V>& in) {
    auto out = std::make_shared<std::vector<V>>();
    for (const V& event : *in)
        if (event.index() == 1) out->push_back(event);
    return out;
}

}  // namespace conversion

template <class V, class D>
std::unique_ptr<wendle::NodeInterface> dvsToRawConverter() {
    return std::make_unique<FunctionFilter<Batch<V>, Batch<vor::Event>>>(&conversion::dvsToRaw<V, D>);
}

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

std::unique_ptr<wendle::NodeInterface> cameraToRawConverter();

}  // namespace graph::nodes
