// The process-wide registry that turns a builder name into a new event-graph node.
#pragma once

#include "wendle/node_interface.hpp"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace graph {

class EventFilterNodeFactory {
public:
    using Builder = std::function<std::unique_ptr<wendle::NodeInterface>()>;

    // Created, with every built-in builder registered, on first use.
    static EventFilterNodeFactory& getInstance();

    // True when the name was new; otherwise the new builder replaces the old one.
    bool registerNodeBuilder(std::string name, Builder builder);
    // Empty when no builder is registered under the name (compared exactly).
    std::unique_ptr<wendle::NodeInterface> buildEventFilterNode(const std::string& name) const;

private:
    EventFilterNodeFactory();
    std::unordered_map<std::string, Builder> builders;
};

}  // namespace graph
