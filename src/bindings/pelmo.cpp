// Python classes, free functions and remote rules of the pelmo chip family: its
// configuration records, measurements, the graph nodes over its events and the dev kit
// (mother board, daughter board, chip model and chip module). Keys name
// the types relative to the namespace pelmo, as the family has always registered them.
#include "bindings/graph_nodes.hpp"
#include "bindings/shared_classes.hpp"
#include "graph/nodes/source_sink.hpp"
#include "pelmo/configuration.hpp"
#include "pelmo/daughter_board.hpp"
#include "pelmo/event.hpp"
#include "pelmo/serialization.hpp"
#include "trelk/python/bind.hpp"

namespace pelmo {

PELMO_CONFIGURATION_RECORDS_IN(, TRELK_PYTHON_CLASS_X)
TRELK_PYTHON_VARIANT_TYPE(event::Measurement);
TRELK_PYTHON_REMOTE(event::Measurement);
TRELK_PYTHON_REMOTE(PelmoModel);
TRELK_PYTHON_REMOTE(PlexoModule);
TRELK_PYTHON_REMOTE(PelmoDaughterBoard);
TRELK_PYTHON_REMOTE(motherBoard::MotherBoard<PelmoDaughterBoard>);
TRELK_PYTHON_CLASS(graph::nodes::BasicSinkNode<event::InputEvent>);
TRELK_PYTHON_CLASS(graph::nodes::BasicSourceNode<event::OutputEvent>);
TRELK_PYTHON_LOCAL(graph::nodes::BufferSinkNode<event::OutputEvent>);
TRELK_PYTHON_FUNCTION_AS("pelmo::validateConfiguration", pelmo::validateConfiguration);
TRELK_PYTHON_FUNCTION_AS("pelmo::pelmoConfigurationToEvent", pelmo::event::pelmoConfigurationToEvent);

}  // namespace pelmo
