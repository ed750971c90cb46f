// Graph nodes over the tarn chip family's events.
#include "graph/families/cnn_family.hpp"
#include "tarn/event.hpp"

namespace graph::nodes {

VELTO_GRAPH_CNN_FAMILY_INSTANCES(tarn);

void registerTarnBuilders(EventFilterNodeFactory& factory) {
    registerCnnFamilyBuilders<tarn::event::OutputEvent, tarn::event::InputEvent, tarn::event::DvsEvent,
                              tarn::event::RouterEvent>(factory, "Tarn");
}

}  // namespace graph::nodes
