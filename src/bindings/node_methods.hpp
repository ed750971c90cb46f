// Hand-written Python methods of graph nodes, shared by the binding units of every
// event type: the buffer sink's reads and the boxed handle operations of filter nodes.
#pragma once

#include "graph/nodes/source_sink.hpp"
#include "trelk/python/local.hpp"
#include "trelk/python/python_node.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

namespace trelk::python {

namespace nodes {

inline std::optional<std::chrono::milliseconds> timeout(std::optional<int> ms) {
    if (!ms) return std::nullopt;
    return std::chrono::milliseconds(*ms);
}

// Ends a blocking read with the Python error of a pending signal; never by its result.
inline bool interruptBySignal() {
    checkSignals();
    return false;
}

// getInputChannel, addDestination and removeDestination of a filter node over boxed
// handles: a box from another process, of another type or without address counts as
// none, and the node refuses it.
template <class N>
auto filterHandleMethods() {
    return std::make_tuple(
        std::make_pair("getInputChannel",
                       [](const N& node) { return graph::nodes::detail::boxHandle(node.getInputChannel()); }),
        std::make_pair("addDestination",
                       [](N& node, trelk::BoxedPtr box) {
                           return node.addDestination(graph::nodes::detail::unboxHandle(box));
                       }),
        std::make_pair("removeDestination", [](N& node, trelk::BoxedPtr box) {
            return node.removeDestination(graph::nodes::detail::unboxHandle(box));
        }));
}

}  // namespace nodes

// The reads keep the Python lock for their whole wait, checking for signals every 10 ms.
template <class E>
struct PythonMethods<graph::nodes::BufferSinkNode<E>> {
    using N = graph::nodes::BufferSinkNode<E>;
    static auto list() {
        return std::make_tuple(
            std::make_pair("isEmpty", [](const N& node) { return node.isEmpty(); }),
            std::make_pair("getBuf",
                           [](N& node) {
                               std::fputs("Warning: get_buf is deprecated and will be removed in a future release, "
                                          "use get_events instead.\n",
                                          stderr);
                               return node.getEvents();
                           }),
            std::make_pair("getEvents", [](N& node) { return node.getEvents(); }),
            std::make_pair("getEventsBlocking",
                           [](N& node, std::optional<int> ms) {
                               return node.getEventsBlocking(nodes::timeout(ms), &nodes::interruptBySignal);
                           }),
            std::make_pair("getNEvents",
                           [](N& node, std::size_t n, std::optional<int> ms) {
                               return node.getNEvents(n, nodes::timeout(ms), &nodes::interruptBySignal);
                           }),
            std::make_pair("getInputChannel", [](const N& node) { return node.getInput(); }));
    }
};

}  // namespace trelk::python
