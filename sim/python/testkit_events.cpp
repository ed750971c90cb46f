// velto_sim.testkit hooks for the event-list benchmarks: buffer sinks of velto's classes
// holding n events written from C++, and the same events as the binding library converts
// a vector of them, one generic conversion per event; lists from Python converted to C++
// and dropped: tarn2 input events, and tuples of integers into plain records (the bare
// baseline of such a list); the largest tarn2 configuration, and the time of its path in
// C++ (validate, translate, encode).
#include "graph/nodes/source_sink.hpp"
#include "sim/sample_events.hpp"
#include "sim/tarn2_largest_configuration.hpp"
#include "tarn2/codec.hpp"
#include "tarn2/translation.hpp"
#include "trelk/python/bind.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>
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

template <std::size_t... I>
std::uint64_t tupleListLength(const pybind11::object& list, std::index_sequence<I...>) {
    using Record = std::tuple<decltype(I, std::uint32_t{})...>;
    return list.cast<std::vector<Record>>().size();
}

}  // namespace

std::uint64_t convert_tarn2_input_events(const pybind11::object& list) {
    return list.cast<std::vector<tarn2::event::InputEvent>>().size();
}

std::uint64_t convert_tuple_list(const pybind11::object& list, std::uint32_t fields) {
    switch (fields) {
        case 2: return tupleListLength(list, std::make_index_sequence<2>{});
        case 3: return tupleListLength(list, std::make_index_sequence<3>{});
        case 4: return tupleListLength(list, std::make_index_sequence<4>{});
        case 5: return tupleListLength(list, std::make_index_sequence<5>{});
        case 6: return tupleListLength(list, std::make_index_sequence<6>{});
        default: throw std::invalid_argument("tuples of 2 to 6 fields");
    }
}

pybind11::object largest_tarn2_configuration() { return pybind11::cast(sim::largestTarn2Configuration()); }

double time_largest_tarn2_path() {
    static const auto config = sim::largestTarn2Configuration();
    const auto start = std::chrono::steady_clock::now();
    std::ostringstream report;
    if (!tarn2::configuration::validate(config, report)) throw std::logic_error(report.str());
    const auto words = tarn2::event::encodeInputInterfaceEvents(tarn2::event::tarnConfigurationToEvent(config));
    if (words.empty()) throw std::logic_error("no words");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

pybind11::object filled_dvs_sink(std::uint64_t n) { return filledSink(sim::sampleDvsEvents(n)); }
pybind11::object filled_tarn2_sink(std::uint64_t n) { return filledSink(sim::sampleTarn2Events(n)); }
pybind11::object generic_dvs_list(std::uint64_t n) { return pybind11::cast(sim::sampleDvsEvents(n)); }
pybind11::object generic_tarn2_list(std::uint64_t n) { return pybind11::cast(sim::sampleTarn2Events(n)); }

}  // namespace testkit

TRELK_PYTHON_FUNCTION(testkit::filled_dvs_sink);
TRELK_PYTHON_FUNCTION(testkit::filled_tarn2_sink);
TRELK_PYTHON_FUNCTION(testkit::generic_dvs_list);
TRELK_PYTHON_FUNCTION(testkit::generic_tarn2_list);
TRELK_PYTHON_FUNCTION(testkit::convert_tarn2_input_events);
TRELK_PYTHON_FUNCTION(testkit::convert_tuple_list);
TRELK_PYTHON_FUNCTION(testkit::largest_tarn2_configuration);
TRELK_PYTHON_FUNCTION(testkit::time_largest_tarn2_path);
