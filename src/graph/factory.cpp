/*
 * Holds the table from builder names to callables that make nodes. The constructor fills in the
 * generic entry, other units add theirs through getInstance, and each build call runs the stored
 * callable for a new node.
 */
#include "graph/factory.hpp"

#include "graph/nodes/function_filter.hpp"
#include "graph/nodes/source_sink.hpp"
#include "graph/nodes/zmq_stream.hpp"
#include "vor/event.hpp"

#include <algorithm>

namespace graph {

namespace nodes {
template class EventCounterSink<vor::Event>;
}  // namespace nodes

EventFilterNodeFactory::EventFilterNodeFactory() {
    // The generic builders: the display-record streamer.
    registerNodeBuilder("VorEventStreamer", &nodes::defaultConstructibleFilter<nodes::ZMQStreamingNode<viz::Event>>);
}

EventFilterNodeFactory& EventFilterNodeFactory::getInstance() {
    // Made on the first call, so units registering during program load find it ready whatever
    // their order.
    static EventFilterNodeFactory instance;
    return instance;
}

bool EventFilterNodeFactory::registerNodeBuilder(std::string name, Builder builder) {
    // The builder is passed as a copy, so it is still intact for the replacement below when the
    // name is taken.
    auto [it, inserted] = builders.try_emplace(std::move(name), builder);
    if (!inserted) it->second = std::move(builder);
    return inserted;
}

std::unique_ptr<wendle::NodeInterface> EventFilterNodeFactory::buildEventFilterNode(const std::string& name) const {
    const auto it = builders.find(name);
    if (it == builders.end()) return nullptr;
    return it->second();
}

std::vector<std::string> EventFilterNodeFactory::names() const {
    std::vector<std::string> result;
    result.reserve(builders.size());
    for (const auto& entry : builders) result.push_back(entry.first);
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace graph
