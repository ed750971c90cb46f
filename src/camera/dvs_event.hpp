// A polarity event of an event camera.
#pragma once

#include "trelk/reflect/reflection.hpp"

#include <cstdint>

namespace camera::event {

// polarityEvents fills this aggregate by position, so swapping x and y here would silently swap
// their values there.
struct DvsEvent {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool polarity = false;
    std::int64_t timestamp = 0;

    // Time counts too: the same pixel and polarity at times 5 and 6 give two unequal events.
    bool operator==(const DvsEvent& o) const {
        return x == o.x && y == o.y && polarity == o.polarity && timestamp == o.timestamp;
    }
    bool operator!=(const DvsEvent& o) const { return !(*this == o); }
};
TRELK_REFLECT_HERE(DvsEvent) {
    TRELK_MEMBERS(x, y, polarity, timestamp);
    using constructors = trelk::Constructors<trelk::Args<>>;
    static std::string name() { return "camera::event::DvsEvent"; }
};

}  // namespace camera::event
