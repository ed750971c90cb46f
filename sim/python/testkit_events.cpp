// velto_sim.testkit hooks for the event-list benchmark: buffer sinks of velto's classes
// holding n events written from C++, and the same events as the binding library converts
// a vector of them, one generic conversion per event.
#include "graph/nodes/source_sink.hpp"
#include "sim/sample_events.hpp"
#include "trelk/python/bind.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace testkit {

namespace {

// A sink of velto's class whose input holds the events in batches of 4096.
template <class E>
pybind11::object filledSink(const std::vector<E>& events) {
    auto sink = std::make_unique<graph::nodes::BufferSinkNode<E>>();
    graph::nodes::BasicSourceNode<E> source;
    source.addDestination(sink->getInputChannel());
    for (std::size_t at = 0; at < events.size(); at += 4096) {
        const auto end = events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), at + 4096));
        source.writeOwned(std::vector<E>(events.begin() + static_cast<std::ptrdiff_t>(at), end));
    }
    return pybind11::cast(std::move(sink));
}

}  // namespace

pybind11::object filled_dvs_sink(std::uint64_t n) { return filledSink(sim::sampleDvsEvents(n)); }
pybind11::object filled_tarn2_sink(std::uint64_t n) { return filledSink(sim::sampleTarn2Events(n)); }
pybind11::object generic_dvs_list(std::uint64_t n) { return pybind11::cast(sim::sampleDvsEvents(n)); }
pybind11::object generic_tarn2_list(std::uint64_t n) { return pybind11::cast(sim::sampleTarn2Events(n)); }

}  // namespace testkit

TRELK_PYTHON_FUNCTION(testkit::filled_dvs_sink);
TRELK_PYTHON_FUNCTION(testkit::filled_tarn2_sink);
TRELK_PYTHON_FUNCTION(testkit::generic_dvs_list);
TRELK_PYTHON_FUNCTION(testkit::generic_tarn2_list);
