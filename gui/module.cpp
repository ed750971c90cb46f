// The veltogui module: one function that turns the calling process into the visualizer.
#include "trelk/python/fork_count.hpp"
#include "trelk/python/module_entry.hpp"
#include "visualizer/visualizer.hpp"

#include <pybind11/pybind11.h>

namespace {
// What Python buffered for standard output and error (run with the interpreter lock held,
// on the thread that called runVisualizer).
void flushPythonOutput() {
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);  // borrowed
        PyObject* result = stream != nullptr ? PyObject_CallMethod(stream, "flush", nullptr) : nullptr;
        Py_XDECREF(result);
        PyErr_Clear();
    }
}
}  // namespace

VELTO_MODULE(veltogui, module) {
    trelk::python::shareForkCount();
    visualizer::flushOnQuietEndWith(&flushPythonOutput);
    module.def("runVisualizer", &visualizer::runVisualizer);
}
