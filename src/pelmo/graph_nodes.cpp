// Source and sink nodes over the pelmo chip family's events.
#include "graph/nodes/source_sink.hpp"
#include "pelmo/event.hpp"

namespace graph::nodes {

template class BasicSourceNode<pelmo::event::OutputEvent>;
template class BufferSinkNode<pelmo::event::OutputEvent>;
template class BasicSinkNode<pelmo::event::InputEvent>;

}  // namespace graph::nodes
