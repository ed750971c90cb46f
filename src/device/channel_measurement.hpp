// The body of a board's measurement records: one value of one supply channel. Each family
// and kind of measurement is a record of its own over it (its type name is its name on the
// wire, in JSON and in Python), declaring the members channel and value in this order.
#pragma once

#include <cstdint>

namespace device {

struct ChannelMeasurement {
    std::uint8_t channel = 0;
    double value = 0;
};

}  // namespace device
