// The base of the chip interfaces that a chip model drives: a board module that takes the
// chip's input events and yields its output events.
#pragma once

#include <string>

namespace device {

class DeviceAPI {
public:
    virtual ~DeviceAPI() = default;
    virtual std::string getDeviceTypeName() const { return "generic device"; }
};

}  // namespace device
