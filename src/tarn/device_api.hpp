// The tarn chip's device API: what the chip model drives, whichever board carries the
// chip (the dev kit's chip module, the test board).
#pragma once

#include "device/device_api.hpp"
#include "tarn/event.hpp"

#include <vector>

namespace tarn {

class TarnDeviceAPIInterface : public device::DeviceAPI {
public:
    // Every output event decoded from what the board has sent so far, in arrival order.
    virtual std::vector<event::OutputEvent> read() = 0;
    // Queues the events for the chip; returns once they are queued.
    virtual void write(const std::vector<event::InputEvent>& events) = 0;
};

}  // namespace tarn
