// The mirel family as the CNN-chip family code (src/cnn/) takes it: its event, configuration
// and device API types, its model's log category, its checks and translation.
#pragma once

#include "cnn/device_api.hpp"
#include "graph/nodes/source_sink.hpp"
#include "mirel/event.hpp"

#include <cstdint>
#include <ostream>
#include <vector>

namespace mirel {

namespace configuration {
struct MirelConfiguration;
}

using MirelDeviceAPIInterface = cnn::DeviceAPI<event::InputEvent, event::OutputEvent>;
struct CnnTraits {
    using InputEvent = event::InputEvent;
    using OutputEvent = event::OutputEvent;
    using Configuration = configuration::MirelConfiguration;
    using DeviceAPI = MirelDeviceAPIInterface;
    using ModelSink = graph::nodes::BasicSinkNode<InputEvent>;
    static constexpr const char* modelLog = "mirel::MirelModel";

    // The family's validation and translation, defined in its model.cpp.
    static bool validate(const Configuration& c, std::ostream& report);
    static void toEvents(const Configuration& c, std::vector<InputEvent>& events);
};

}  // namespace mirel
