// A filter whose whole work is a stateless conversion of one input batch into one
// output batch, and the builders of such nodes.
#pragma once

#include "graph/nodes/source_sink.hpp"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace graph::nodes {

template <class In, class Out>
class FunctionFilter : public wendle::FilterInterface<In, Out> {
public:
    explicit FunctionFilter(std::function<Out(const In&)> function) : function_(std::move(function)) {}
    ~FunctionFilter() override = default;

    // Converts every batch waiting now, in order, and hands all results to every
    // destination with one bulk enqueue each. Never waits.
    void apply() override {
        std::vector<Out> results;
        this->inputChannel->takeQueued([&](In batch) { results.push_back(function_(batch)); });
        this->forEachDestination([&](wendle::Channel<Out>& channel) {
            if (!results.empty()) channel.enqueue_bulk(results.begin(), results.size());
        });
    }

private:
    std::function<Out(const In&)> function_;
};

using NodeBuilder = std::function<std::unique_ptr<wendle::NodeInterface>()>;

template <class Node>
std::unique_ptr<wendle::NodeInterface> defaultConstructibleFilter() {
    return std::make_unique<Node>();
}

// The identity forwarder: every destination gets the very batch received.
template <class V>
std::unique_ptr<wendle::NodeInterface> forward() {
    return std::make_unique<FunctionFilter<Batch<V>, Batch<V>>>([](const Batch<V>& batch) { return batch; });
}

}  // namespace graph::nodes
