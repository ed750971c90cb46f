// Message handling of the visualizer's own stored element types.
#include "trelk/node/invoker.hpp"
#include "visualizer/graph_elements.hpp"
#include "visualizer/plot_composer.hpp"

TRELK_SERVE(graph::nodes::PlotComposerNode);
TRELK_SERVE(vor::imgui::ActivityPlot);
TRELK_SERVE(visualizer::Receiver);
TRELK_SERVE(visualizer::Splitter);
