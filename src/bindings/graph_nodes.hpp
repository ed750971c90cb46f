// Python methods of the generic graph nodes beyond their reflected tables: the methods of
// a buffer sink (it has no reflected ones), whose blocking reads let Python signals end
// the wait and whose lists are made in one pass from the buffered batches
// (RecordListMaker), and the channel handles of filter nodes. Included by the binding
// units that bind node classes.
#pragma once

#include "graph/event_filter_graph.hpp"
#include "graph/nodes/event_type_filter.hpp"
#include "graph/nodes/select_nodes.hpp"
#include "graph/nodes/source_sink.hpp"
#include "trelk/python/local.hpp"
#include "trelk/python/python_node.hpp"
#include "trelk/python/record_list.hpp"
#include "trelk/python/released_lock.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>

namespace trelk::python {

namespace detail {

// Milliseconds from Python, a 32-bit int (None: no limit; a negative limit waits no longer
// than 0). A larger int is refused with TypeError before the node is touched.
inline std::optional<std::chrono::milliseconds> waitLimit(std::optional<std::int32_t> milliseconds) {
    if (!milliseconds) return std::nullopt;
    return std::chrono::milliseconds(*milliseconds < 0 ? 0 : *milliseconds);
}

// Polled between waits: a pending Python signal (Ctrl-C) ends the wait with its exception.
inline bool pythonInterrupt() {
    checkSignals();
    return false;
}

// Between the checks of a wait, other Python threads run.
inline void pauseWithoutGil(std::chrono::milliseconds interval) {
    ReleasedLock release;
    std::this_thread::sleep_for(interval);
}

// get_input_channel, add_destination and remove_destination of a node with an output. A
// handle that is null, from another process or of another kind is no channel: False. The
// destinations of a node that a graph holds change through the graph, under its rules: a
// graph that runs or a connection that would close a cycle raises the graph's error.
template <class Node, class Cls>
void defineChannelHandles(Cls& cls) {
    cls.def("get_input_channel", [](const Node& node) { return graph::nodes::detail::boxHandle(node.getInputChannel()); });
    cls.def("add_destination", [](Node& node, trelk::BoxedPtr channel) {
        const std::any* handle = graph::nodes::detail::unboxHandle(channel);
        unsigned long id = 0;
        auto* graph = dynamic_cast<graph::EventFilterGraph*>(wendle::Graph::holding(node, id));
        if (graph == nullptr) return node.addDestination(handle);
        if (graph->addDestination(id, channel)) return true;
        const auto to = graph->inputOwner(handle);
        if (graph->isRunning() || (to && graph->closesCycle(id, *to)) || graph->closesCycleAcross(id, handle))
            graph->addDestinationOrThrow(id, channel);  // raises the graph's error
        return false;
    });
    cls.def("remove_destination", [](Node& node, trelk::BoxedPtr channel) {
        unsigned long id = 0;
        if (auto* graph = dynamic_cast<graph::EventFilterGraph*>(wendle::Graph::holding(node, id))) {
            if (graph->isRunning()) graph->removeDestinationOrThrow(id, channel);
            return graph->removeDestination(id, std::move(channel));
        }
        return node.removeDestination(graph::nodes::detail::unboxHandle(channel));
    });
}

}  // namespace detail

// A list of events made straight from a buffer; its signature text is that of a list of
// E ("List[Union[...]]" with the classes of the alternatives of a variant).
template <class E>
struct EventList {
    py::list list;
};

}  // namespace trelk::python

namespace pybind11::detail {
template <class E>
class type_caster<trelk::python::EventList<E>> {
public:
    static constexpr auto name = make_caster<std::vector<E>>::name;
    static handle cast(trelk::python::EventList<E>&& events, return_value_policy, handle) {
        return events.list.release();
    }
};
}  // namespace pybind11::detail

namespace trelk::python {

template <class E>
struct PythonExtras<graph::nodes::BufferSinkNode<E>> {
    using Node = graph::nodes::BufferSinkNode<E>;

    // The first n buffered events as a list, made straight from the buffered batches,
    // each let go once its events are in.
    static EventList<E> take(Node& node, std::size_t n) {
        RecordListMaker<E> list(std::min(n, node.bufferedEvents()));
        node.takeEvents(n, [&](const E* first, std::size_t count) { list.append(first, count); });
        return {std::move(list).take()};
    }

    // The event classes are bound first, so that the signatures name them.
    template <class Cls>
    static void define(Cls& cls) {
        constexpr std::size_t all = std::numeric_limits<std::size_t>::max();
        Local::ensureBound<E>(rootModule());
        cls.def("is_empty", [](const Node& node) { return node.isEmpty(); });
        cls.def("get_buf", [](Node& node) {
            std::cerr << "Warning: get_buf is deprecated and will be removed in a future release, use get_events instead."
                      << std::endl;
            node.waitForNEvents(0, std::nullopt, {});
            return take(node, all);
        });
        cls.def("get_events", [](Node& node) {
            node.waitForNEvents(0, std::nullopt, {});
            return take(node, all);
        });
        cls.def("get_events_blocking", [](Node& node, std::optional<std::int32_t> timeout) {
            node.waitForNEvents(1, detail::waitLimit(timeout), &detail::pythonInterrupt, &detail::pauseWithoutGil);
            return take(node, all);
        });
        cls.def("get_n_events", [](Node& node, std::size_t n, std::optional<std::int32_t> timeout) {
            node.waitForNEvents(n, detail::waitLimit(timeout), &detail::pythonInterrupt, &detail::pauseWithoutGil);
            return take(node, n);
        });
        cls.def("get_input_channel", [](const Node& node) { return node.getInput(); });
    }
};

// The Python methods of a filter node N beyond its reflected table: its channel handles,
// after the node's own methods. A binding unit gives a filter class them with
//     template <> struct PythonExtras<N> : FilterHandles<N> {};
template <class N>
struct FilterHandles {
    template <class Cls>
    static void define(Cls&) {}
    template <class Cls>
    static void defineAfter(Cls& cls) {
        detail::defineChannelHandles<N>(cls);
    }
};

template <class V>
struct PythonExtras<graph::nodes::EventTypeFilterNode<V>> : FilterHandles<graph::nodes::EventTypeFilterNode<V>> {};

template <class V>
struct PythonExtras<graph::nodes::MemberSelectNode<V>> : FilterHandles<graph::nodes::MemberSelectNode<V>> {};

}  // namespace trelk::python
