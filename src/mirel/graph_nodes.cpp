// Graph nodes over the mirel chip family's events.
#include "mirel/event.hpp"
#include "cnn/graph_nodes.hpp"

namespace graph::nodes {

VELTO_GRAPH_CNN_FAMILY_INSTANCES(mirel);

VELTO_REGISTER_NODE_BUILDERS(mirel) {
    registerCnnFamilyBuilders<mirel::event::OutputEvent, mirel::event::InputEvent, mirel::event::DvsEvent,
                              mirel::event::RouterEvent>(factory, "Mirel");
}

}  // namespace graph::nodes
