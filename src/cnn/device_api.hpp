// The device API of a CNN chip: what its chip model drives, whichever board carries the
// chip (a dev kit's chip module, a test board).
#pragma once

#include "device/device_api.hpp"

#include <vector>

namespace cnn {

template <class InputEvent, class OutputEvent>
class DeviceAPI : public device::DeviceAPI {
public:
    // Every output event decoded from what the board has sent so far, in arrival order.
    virtual std::vector<OutputEvent> read() = 0;
    // Queues the events for the chip; returns once they are queued.
    virtual void write(const std::vector<InputEvent>& events) = 0;
};

}  // namespace cnn
