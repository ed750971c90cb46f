// The process-wide registry that turns a builder name into a new event-graph node. The
// generic builders are registered when the registry is made; a family registers its own
// while the program loads, in the unit that defines its nodes:
//
//     VELTO_REGISTER_NODE_BUILDERS(kit) {
//         factory.registerNodeBuilder("KitForward", &forward<kit::Event>);
//     }
//
// Such a unit is linked as an object (not from an archive), so that the registration is kept.
#pragma once

#include "wendle/node_interface.hpp"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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
    // Every name a builder is registered under, sorted.
    std::vector<std::string> names() const;

private:
    EventFilterNodeFactory();
    std::unordered_map<std::string, Builder> builders;
};

}  // namespace graph

#define VELTO_REGISTER_NODE_BUILDERS(prefix)                                                                   \
    static void prefix##RegisterNodeBuilders(::graph::EventFilterNodeFactory& factory);                         \
    [[maybe_unused]] static const bool prefix##NodeBuildersRegistered =                                                     \
        (prefix##RegisterNodeBuilders(::graph::EventFilterNodeFactory::getInstance()), true);                    \
    static void prefix##RegisterNodeBuilders(::graph::EventFilterNodeFactory& factory)
