// Graph nodes over the mirel chip family's events.
#include "graph/families/cnn_family.hpp"
#include "mirel/event.hpp"

namespace graph::nodes {

VELTO_GRAPH_CNN_FAMILY_INSTANCES(mirel);

void registerMirelBuilders(EventFilterNodeFactory& factory) {
    registerCnnFamilyBuilders<mirel::event::OutputEvent, mirel::event::InputEvent, mirel::event::DvsEvent,
                              mirel::event::RouterEvent>(factory, "Mirel");
}

}  // namespace graph::nodes
