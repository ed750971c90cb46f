// Graph nodes over the oskel1 board's events (the variant of a spike, alternative 0:
// timestamp, neuronId, coreId, chipId, and a time-stamp wrap event, alternative 1): the
// selection by neuron and the conversions to display records.
#pragma once

#include "graph/nodes/function_filter.hpp"
#include "graph/nodes/select_nodes.hpp"
#include "vor/event.hpp"

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace graph::nodes {

// Keeps the spikes (alternative 0: timestamp, neuronId, coreId, chipId) whose key
// chipId * 1024 + coreId * 256 + neuronId is listed; drops every other event.
template <class V>
class NeuronMatch {
public:
    NeuronMatch() = default;  // every event passes
    explicit NeuronMatch(std::vector<int> neurons) : all_(false), neurons_(std::move(neurons)) {}

    bool acceptsAll() const { return all_; }

    bool operator()(const V& event) const {
        if (all_) return true;
        const auto* spike = std::get_if<0>(&event);
        if (spike == nullptr) return false;
        const std::int32_t key = static_cast<std::int32_t>(spike->chipId) * 1024 +
                                 static_cast<std::int32_t>(spike->coreId) * 256 +
                                 static_cast<std::int32_t>(spike->neuronId);
        for (int n : neurons_)
            if (n == key) return true;
        return false;
    }

private:
    bool all_ = true;
    std::vector<int> neurons_;
};

// Over the variant of a spike (alternative 0: timestamp, neuronId, coreId, chipId) and
// a time-stamp wrap event (alternative 1).
template <class V>
class Oskel1NeuronSelectNode : public PredicateSelectNode<V, NeuronMatch<V>> {
public:
    ~Oskel1NeuronSelectNode() override = default;

    // Keeps the spikes whose key chipId * 1024 + coreId * 256 + neuronId is listed;
    // drops every wrap event.
    void setNeurons(std::vector<int> neurons) { this->setTest(NeuronMatch<V>(std::move(neurons))); }
};

namespace conversion {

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
Batch<vor::Event> oskel1EventToRaw(const Batch<V>& in) {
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

}  // namespace graph::nodes

template <class V>
struct trelk::Reflect<graph::nodes::Oskel1NeuronSelectNode<V>>
    : trelk::Declaration<graph::nodes::Oskel1NeuronSelectNode<V>> {
    using T = graph::nodes::Oskel1NeuronSelectNode<V>;
    using constructors = trelk::Constructors<trelk::Args<>>;
    using bases = trelk::Bases<wendle::NodeInterface>;
    static std::string name() { return graph::nodes::detail::nodeName<V>("graph::nodes::Oskel1NeuronSelect_"); }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("setNeurons", &T::setNeurons), trelk::method("reset", &T::reset));
    }
};
