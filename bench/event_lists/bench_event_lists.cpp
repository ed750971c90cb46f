// Events handed to Python as the buffer sinks hand them (straight from the sink's batches
// into a list of its final size, the value inside each object), next to the binding
// library's generic conversion of the same vector (one conversion per event: type lookup,
// a separate value, the instance registry), as the sinks made their lists before. An
// embedded interpreter with the camera event and the tarn2 output events bound by the
// binding layer, as the velto module binds them; each list is first checked to equal the
// generic one. The sinks are filled with batches of 4096 events before the clock starts.
// Interleaved rounds, medians with their range; for the camera events also the
// interpreter allocating as many objects of the class. Then 10 M camera events (bounds:
// 0.4 us per event, 10 M events in 4 s and 1.2 GB). Times include the young objects'
// first collection; memory is the growth of the resident set from the filled sink, held
// with the list and at its peak (the sink lets its events go as they are converted).
#include "graph/nodes/source_sink.hpp"
#include "sim/sample_events.hpp"
#include "trelk/python/local.hpp"
#include "trelk/python/record_list.hpp"

#include <malloc.h>
#include <pybind11/embed.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace py = pybind11;

PYBIND11_EMBEDDED_MODULE(bench_lists, m) {
    trelk::python::setRootModule(m);
    trelk::python::bindLocalType<camera::event::DvsEvent>(m);
    trelk::python::Local::bindVariant<tarn2::event::OutputEvent>(m);
}

namespace {

double resident() {
    std::ifstream statm("/proc/self/statm");
    double size = 0, pages = 0;
    statm >> size >> pages;
    return pages * double(sysconf(_SC_PAGESIZE));
}

// The resident set's peak, from the last reset on.
double peak() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
    return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figure {
    double seconds = 0, bytes = 0, peakBytes = 0;  // per event
};

template <class E>
using Sink = graph::nodes::BufferSinkNode<E>;

// A sink holding the events in batches of 4096, as a graph hands them on, drained.
template <class E>
std::unique_ptr<Sink<E>> filledSink(const std::vector<E>& events) {
    auto sink = std::make_unique<Sink<E>>();
    graph::nodes::BasicSourceNode<E> source;
    source.addDestination(sink->getInputChannel());
    for (std::size_t at = 0; at < events.size(); at += 4096) {
        const auto end = events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), at + 4096));
        source.writeOwned(std::vector<E>(events.begin() + static_cast<std::ptrdiff_t>(at), end));
    }
    sink->waitForNEvents(0, std::nullopt, {});
    return sink;
}

// One list of the events, made by `make` from what `prepare` gives: seconds, bytes held
// and bytes at the peak, per event.
template <class E, class Prepare, class Make>
Figure measure(const std::vector<E>& events, Prepare&& prepare, Make&& make) {
    py::module gc = py::module::import("gc");
    gc.attr("collect")();
    malloc_trim(0);  // what the previous list freed goes back, so that this one's growth shows
    auto prepared = prepare(events);
    const double before = resident();
    resetPeak();
    const auto start = std::chrono::steady_clock::now();
    py::object list = make(prepared);
    // The young objects' first collection, which a list made with the collector held off
    // leaves to whatever allocates next: counted with the list.
    gc.attr("collect")(0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double held = resident() - before, top = peak() - before;
    const double n = double(events.size());
    list = py::object();
    gc.attr("collect")();
    return {seconds / n, held / n, top / n};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string spread(const std::vector<double>& v, double scale, const char* format) {
    char text[128];
    const auto [low, high] = std::minmax_element(v.begin(), v.end());
    std::snprintf(text, sizeof text, format, median(v) * scale, *low * scale, *high * scale);
    return text;
}

template <class E>
std::unique_ptr<Sink<E>> sinkOf(const std::vector<E>& events) {
    return filledSink(events);
}

template <class E>
const std::vector<E>& vectorOf(const std::vector<E>& events) {
    return events;
}

// What get_events does once the sink has drained its input.
template <class E>
py::object ours(const std::unique_ptr<Sink<E>>& sink) {
    trelk::python::RecordListMaker<E> list(sink->bufferedEvents());
    sink->takeEvents(sink->bufferedEvents(), [&](const E* first, std::size_t count) { list.append(first, count); });
    return std::move(list).take();
}

template <class E>
py::object generic(const std::vector<E>& events) {
    return py::cast(events);
}

// The floor: as many objects of the camera event's class as the interpreter allocates
// them (tp_alloc, collector running as usual), in a list, with no value set.
py::object bare(const std::vector<camera::event::DvsEvent>& events) {
    auto* type = py::detail::get_type_info(typeid(camera::event::DvsEvent))->type;
    py::list list(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        PyObject* object = type->tp_alloc(type, 0);
        if (object == nullptr) throw py::error_already_set();
        reinterpret_cast<py::detail::instance*>(object)->simple_layout = true;  // holding no value
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), object);
    }
    return list;
}

// The two lists hold objects of the same classes with the same state.
template <class E>
bool same(const std::vector<E>& events) {
    py::object a = ours(filledSink(events)), b = generic(events);
    py::dict scope;
    scope["a"] = a;
    scope["b"] = b;
    return py::eval("len(a) == len(b) and all(type(x) is type(y) and x.to_json() == y.to_json() for x, y in zip(a, b))",
                    scope)
        .cast<bool>();
}

struct Kind {
    const char* name;
    std::vector<Figure> ours, generic, bare;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::uint64_t n = 1000000;
    py::scoped_interpreter interpreter;
    py::module::import("bench_lists");
    const auto camera = sim::sampleDvsEvents(n);
    const auto chip = sim::sampleTarn2Events(n);
    if (!same(sim::sampleDvsEvents(5000)) || !same(sim::sampleTarn2Events(5000))) {
        std::fprintf(stderr, "the lists differ from the generic conversion\n");
        return 1;
    }
    using camera::event::DvsEvent;
    using tarn2::event::OutputEvent;
    Kind cameraKind{"camera events", {}, {}, {}}, chipKind{"tarn2 output events", {}, {}, {}};
    for (int round = 0; round < rounds; ++round) {
        cameraKind.ours.push_back(measure(camera, sinkOf<DvsEvent>, ours<DvsEvent>));
        cameraKind.generic.push_back(measure(camera, vectorOf<DvsEvent>, generic<DvsEvent>));
        cameraKind.bare.push_back(measure(camera, vectorOf<DvsEvent>, bare));
        chipKind.ours.push_back(measure(chip, sinkOf<OutputEvent>, ours<OutputEvent>));
        chipKind.generic.push_back(measure(chip, vectorOf<OutputEvent>, generic<OutputEvent>));
    }
    std::printf("median of %d interleaved rounds of %llu events [range]\n", rounds, static_cast<unsigned long long>(n));
    for (const Kind* kind : {&cameraKind, &chipKind}) {
        std::vector<double> os, ob, op, gs, gb;
        for (const auto& f : kind->ours) os.push_back(f.seconds), ob.push_back(f.bytes), op.push_back(f.peakBytes);
        for (const auto& f : kind->generic) gs.push_back(f.seconds), gb.push_back(f.bytes);
        std::printf("%s: ours %s us, %s B per event (peak %s); generic conversion %s us, %s B; ratio %.3f "
                    "(bound 0.4 us per event)\n",
                    kind->name, spread(os, 1e6, "%.3f [%.3f-%.3f]").c_str(), spread(ob, 1, "%.0f [%.0f-%.0f]").c_str(),
                    spread(op, 1, "%.0f [%.0f-%.0f]").c_str(), spread(gs, 1e6, "%.3f [%.3f-%.3f]").c_str(), spread(gb, 1, "%.0f [%.0f-%.0f]").c_str(),
                    median(os) / median(gs));
        if (kind->bare.empty()) continue;
        std::vector<double> bs, bb;
        for (const auto& f : kind->bare) bs.push_back(f.seconds), bb.push_back(f.bytes);
        std::printf("%s: the interpreter allocating as many objects of the class %s us, %s B; ours / that %.3f\n",
                    kind->name, spread(bs, 1e6, "%.3f [%.3f-%.3f]").c_str(), spread(bb, 1, "%.0f [%.0f-%.0f]").c_str(),
                    median(os) / median(bs));
    }
    std::vector<double> seconds, gigabytes, peakGigabytes;
    {
        const auto big = sim::sampleDvsEvents(10000000);
        for (int round = 0; round < rounds; ++round) {
            const Figure f = measure(big, sinkOf<DvsEvent>, ours<DvsEvent>);
            seconds.push_back(f.seconds * double(big.size()));
            gigabytes.push_back(f.bytes * double(big.size()) * 1e-9);
            peakGigabytes.push_back(f.peakBytes * double(big.size()) * 1e-9);
        }
    }
    std::printf("10 M camera events from a filled sink: %s s (%.3f us per event), %s GB held, peak %s GB; the sink "
                "held 0.16 GB of them before (bound 4 s and 1.2 GB)\n",
                spread(seconds, 1, "%.2f [%.2f-%.2f]").c_str(), median(seconds) / 10,
                spread(gigabytes, 1, "%.2f [%.2f-%.2f]").c_str(), spread(peakGigabytes, 1, "%.2f [%.2f-%.2f]").c_str());
    return 0;
}
