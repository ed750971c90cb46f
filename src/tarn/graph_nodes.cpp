// Graph nodes over the tarn chip family's events.
#include "cnn/graph_nodes.hpp"
#include "tarn/event.hpp"

namespace graph::nodes {

VELTO_GRAPH_CNN_FAMILY_INSTANCES(tarn);

VELTO_REGISTER_NODE_BUILDERS(tarn) {
    registerCnnFamilyBuilders<tarn::event::OutputEvent, tarn::event::InputEvent, tarn::event::DvsEvent,
                              tarn::event::RouterEvent>(factory, "Tarn");
}

}  // namespace graph::nodes
