// The tarn family as the CNN-chip family code (src/cnn/) takes it: its event, configuration
// and device API types, its model's log category, its checks and translation.
#pragma once

#include "cnn/device_api.hpp"
#include "tarn/event.hpp"

#include <cstdint>
#include <ostream>
#include <vector>

namespace tarn {

namespace configuration {
struct TarnConfiguration;
}

using TarnDeviceAPIInterface = cnn::DeviceAPI<event::InputEvent, event::OutputEvent>;

// The model's input node (model.hpp).
class TarnModelSink;
struct CnnTraits {
    using InputEvent = event::InputEvent;
    using OutputEvent = event::OutputEvent;
    using Configuration = configuration::TarnConfiguration;
    using DeviceAPI = TarnDeviceAPIInterface;
    using ModelSink = TarnModelSink;
    static constexpr const char* modelLog = "tarn::TarnModel";

    // The family's validation and translation, defined in its model.cpp.
    static bool validate(const Configuration& c, std::ostream& report);
    static void toEvents(const Configuration& c, std::vector<InputEvent>& events);
};

}  // namespace tarn
