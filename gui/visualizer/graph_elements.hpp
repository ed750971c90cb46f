// The receiving and splitting nodes as the visualizer stores them: the graph nodes over
// display records, under the type names the main module's proxies are keyed by.
#pragma once

#include "graph/nodes/splitting_node.hpp"
#include "graph/nodes/zmq_stream.hpp"
#include "vor/event.hpp"

#include <string>

namespace visualizer {

class Receiver final : public graph::nodes::ZMQReceivingNode<vor::Event> {};

class Splitter final : public graph::nodes::SplittingNode<vor::Event> {};

}  // namespace visualizer

TRELK_REFLECT(visualizer::Receiver) {
    static std::string name() { return "ZMQReceivingNode_vor::Event"; }
    static constexpr auto methods() {
        return trelk::entries(
            trelk::method("setReceiverEndpoint", &T::setReceiverEndpoint),
            trelk::method("addDestination", trelk::select<bool(trelk::BoxedPtr)>(&T::addDestination)),
            trelk::method("removeDestination", trelk::select<bool(trelk::BoxedPtr)>(&T::removeDestination)));
    }
};

TRELK_REFLECT(visualizer::Splitter) {
    static std::string name() { return "SplittingNode_vor::Event"; }
    static constexpr auto methods() {
        return trelk::entries(
            trelk::method("addDestination",
                          trelk::select<bool(const std::string&, trelk::BoxedPtr)>(&T::addDestination)),
            trelk::method("removeDestination", trelk::select<bool(trelk::BoxedPtr)>(&T::removeDestination)),
            trelk::method("getInputChannel", &T::getInput));
    }
};
