// Message handling of the visualizer's own stored element types.
#include "trelk/invoker.hpp"
#include "visualizer/plot_composer.hpp"

TRELK_SERVE(graph::nodes::PlotComposerNode);
TRELK_SERVE(vor::imgui::ActivityPlot);
