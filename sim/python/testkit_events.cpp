// velto_sim.testkit hooks for the event-list benchmark: buffer sinks of velto's classes
// holding n events written from C++, and the same events as the binding library converts
// a vector of them, one generic conversion per event.
#include "camera/dvs_event.hpp"
#include "graph/nodes/source_sink.hpp"
#include "tarn2/events.hpp"
#include "trelk/python/bind.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace testkit {

namespace {

std::vector<camera::event::DvsEvent> dvsEvents(std::uint64_t n) {
    std::vector<camera::event::DvsEvent> events(n);
    for (std::uint64_t i = 0; i < n; ++i)
        events[i] = {static_cast<std::uint16_t>(i % 346), static_cast<std::uint16_t>(i % 260), (i & 1) != 0,
                     static_cast<std::int64_t>(i)};
    return events;
}

// Spikes mostly, with a few of the other alternatives, as a chip reads out.
std::vector<tarn2::event::OutputEvent> tarn2Events(std::uint64_t n) {
    std::vector<tarn2::event::OutputEvent> events;
    events.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto small = static_cast<std::uint8_t>(i % 64);
        switch (i % 8) {
            case 5: events.emplace_back(tarn2::event::DvsEvent{true, small, small, static_cast<std::uint32_t>(i)}); break;
            case 6: events.emplace_back(tarn2::event::NeuronValue{small, false, static_cast<std::int16_t>(i % 1000)}); break;
            case 7: events.emplace_back(tarn2::event::ReadoutValue{static_cast<std::uint32_t>(i)}); break;
            default:
                events.emplace_back(tarn2::event::Spike{static_cast<std::uint8_t>(i % 9), static_cast<std::uint16_t>(i % 512),
                                                        small, small, static_cast<std::uint32_t>(i)});
        }
    }
    return events;
}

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

pybind11::object filled_dvs_sink(std::uint64_t n) { return filledSink(dvsEvents(n)); }
pybind11::object filled_tarn2_sink(std::uint64_t n) { return filledSink(tarn2Events(n)); }
pybind11::object generic_dvs_list(std::uint64_t n) { return pybind11::cast(dvsEvents(n)); }
pybind11::object generic_tarn2_list(std::uint64_t n) { return pybind11::cast(tarn2Events(n)); }

}  // namespace testkit

TRELK_PYTHON_FUNCTION(testkit::filled_dvs_sink);
TRELK_PYTHON_FUNCTION(testkit::filled_tarn2_sink);
TRELK_PYTHON_FUNCTION(testkit::generic_dvs_list);
TRELK_PYTHON_FUNCTION(testkit::generic_tarn2_list);
