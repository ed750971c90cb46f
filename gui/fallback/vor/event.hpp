// Stand-in for the display event record while the graph nodes do not provide one: four
// unsigned 64-bit values, then two unsigned 32-bit values, in constructor order.
#pragma once

#include <cstdint>

namespace vor {

struct Event {
    std::uint64_t v0 = 0, v1 = 0, v2 = 0, v3 = 0;
    std::uint32_t v4 = 0, v5 = 0;

    Event() = default;
    Event(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint32_t e, std::uint32_t f)
        : v0(a), v1(b), v2(c), v3(d), v4(e), v5(f) {}
};

}  // namespace vor
