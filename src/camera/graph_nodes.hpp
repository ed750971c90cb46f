// Graph nodes over camera polarity events: the crop, decimate and rescale filters and the
// conversion to display records.
#pragma once

#include "camera/dvs_event.hpp"
#include "graph/nodes/dvs_nodes.hpp"
#include "graph/nodes/function_filter.hpp"
#include "vor/event.hpp"

#include <memory>

namespace graph::nodes {

namespace conversion {

using CameraBatch = Batch<camera::event::DvsEvent>;

// Camera event -> (0, y, x, 0, low 32 bits of the time stamp, polarity).
Batch<vor::Event> cameraToRaw(const CameraBatch& in);

}  // namespace conversion

std::unique_ptr<wendle::NodeInterface> cameraToRawConverter();

extern template class EventCropNode<camera::event::DvsEvent>;
extern template class EventDecimateNode<camera::event::DvsEvent>;
extern template class EventRescaleNode<camera::event::DvsEvent>;

}  // namespace graph::nodes

TRELK_REFLECT(graph::nodes::EventCropNode<camera::event::DvsEvent>) {
    TRELK_METHODS(setROI, reset);
    static std::string name() { return "graph::nodes::DvsEventCrop"; }
    using bases = trelk::Bases<wendle::NodeInterface>;
    using constructors = trelk::Constructors<trelk::Args<>>;
};
TRELK_REFLECT(graph::nodes::EventDecimateNode<camera::event::DvsEvent>) {
    TRELK_METHODS(setDecimationFraction, reset);
    static std::string name() { return "graph::nodes::DvsEventDecimate"; }
    using bases = trelk::Bases<wendle::NodeInterface>;
    using constructors = trelk::Constructors<trelk::Args<>>;
};
TRELK_REFLECT(graph::nodes::EventRescaleNode<camera::event::DvsEvent>) {
    TRELK_METHODS(setRescalingCoefficients, reset);
    static std::string name() { return "graph::nodes::DvsEventRescale"; }
    using bases = trelk::Bases<wendle::NodeInterface>;
    using constructors = trelk::Constructors<trelk::Args<>>;
};
