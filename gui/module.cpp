// The veltogui module: one function that turns the calling process into the visualizer.
#include "visualizer/visualizer.hpp"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(veltogui, module) { module.def("runVisualizer", &visualizer::runVisualizer); }
