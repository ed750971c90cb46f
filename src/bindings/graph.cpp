// The event filter graph, and the proxies of the visualizer's plot elements (which live
// in the visualizer's process: here they are declarations of their remote surface only).
#include "trelk/python/local.hpp"
#include "bindings/shared_classes.hpp"
#include "graph/event_filter_graph.hpp"
#include "trelk/node/boxed_ptr.hpp"
#include "trelk/python/bind.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace plotproxy {

// Body shared by the proxy methods below. Because it is [[noreturn]], methods with a result type
// compile without a return statement, and a call that reaches one in this process throws
// std::logic_error instead of giving back an invented value.
[[noreturn]] inline void servedByTheVisualizer() { throw std::logic_error("served by the visualizer"); }

struct PlotComposerNode {
    std::vector<std::tuple<std::uint64_t, std::string, std::string>> report() { servedByTheVisualizer(); }
    std::uint64_t addActivityPlot(std::uint32_t, std::uint32_t, std::string) { servedByTheVisualizer(); }
    bool removePlot(std::uint64_t) { servedByTheVisualizer(); }
    trelk::BoxedPtr getPlotInput(std::uint64_t) { servedByTheVisualizer(); }
};

struct ActivityPlot {
    void flipYAxis() { servedByTheVisualizer(); }
};

}  // namespace plotproxy

// name() gives the visualizer's name for the type, not the proxy's C++ name. The same text is the
// key of the remote rule at the end of the file, so the two strings have to stay equal.
TRELK_REFLECT(plotproxy::PlotComposerNode) {
    TRELK_METHODS(report, addActivityPlot, removePlot, getPlotInput);
    static std::string name() { return "graph::nodes::PlotComposerNode"; }
};
TRELK_REFLECT(plotproxy::ActivityPlot) {
    TRELK_METHODS(flipYAxis);
    static std::string name() { return "vor::imgui::ActivityPlot"; }
};

namespace trelk::python {
// The edits raise ValueError with the refusal's reason instead of answering false.
template <>
struct PythonExtras<graph::EventFilterGraph> {
    using G = graph::EventFilterGraph;
    using Id = unsigned long;
    template <class Cls>
    static void define(Cls& cls) {
        cls.def("add_filter_node", [](G& g, const std::string& name) { return g.addFilterNodeOrThrow(name); });
        cls.def("get_node_input", [](const G& g, Id id) { return g.getNodeInputOrThrow(id); });
        // The comma operator runs connectOrThrow first, drops its result and yields true, so
        // Python sees True or an exception, never False. The other edits that end in ", true" work
        // the same way, while add_filter_node and get_node_input hand back the call's own result.
        cls.def("connect", [](G& g, Id from, Id to) { return g.connectOrThrow(from, to), true; });
        cls.def("remove", [](G& g, Id id) { return g.removeOrThrow(id), true; });
        cls.def("disconnect", [](G& g, Id from, Id to) { return g.disconnectOrThrow(from, to), true; });
        cls.def("add_destination", [](G& g, Id id, trelk::BoxedPtr to) { return g.addDestinationOrThrow(id, to), true; });
        cls.def("remove_destination",
                [](G& g, Id id, trelk::BoxedPtr to) { return g.removeDestinationOrThrow(id, to), true; });
    }
};
}  // namespace trelk::python

TRELK_PYTHON_REMOTE_KEYED("graph::nodes::PlotComposerNode", plotproxy::PlotComposerNode);
TRELK_PYTHON_REMOTE_KEYED("vor::imgui::ActivityPlot", plotproxy::ActivityPlot);
// The PythonExtras specialization above has to be declared before anything instantiates that
// template for the graph, so this registration stays below it.
TRELK_PYTHON_LOCAL(graph::EventFilterGraph);
