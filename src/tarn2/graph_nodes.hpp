// Graph nodes over the tarn2 chip family's events.
#pragma once

#include "camera/dvs_event.hpp"
#include "graph/nodes/event_type_filter.hpp"
#include "graph/nodes/select_nodes.hpp"
#include "tarn2/events.hpp"
#include "vor/event.hpp"

#include <memory>

namespace graph::nodes {

namespace conversion {
// Spikes -> (0, y, x, layer, timestamp, feature); DVS events -> (1, y, x, 0, timestamp, p).
Batch<vor::Event> tarn2OutputEventToDvsRaw(const Batch<tarn2::event::OutputEvent>& in);
// Camera events -> DVS input events (p, low 8 bits of y and x, time stamp 0).
Batch<tarn2::event::InputEvent> cameraToTarn2Input(const Batch<camera::event::DvsEvent>& in);
}  // namespace conversion

std::unique_ptr<wendle::NodeInterface> tarn2OutputEventToDvsRawConverter();
std::unique_ptr<wendle::NodeInterface> cameraToTarn2InputConverter();
std::unique_ptr<wendle::NodeInterface> tarn2MemberSelect();

extern template class EventTypeFilterNode<tarn2::event::OutputEvent>;
extern template class MemberSelectNode<tarn2::event::OutputEvent>;

}  // namespace graph::nodes
