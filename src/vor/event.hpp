// The display record of the activity plots: four unsigned 64-bit values then two
// unsigned 32-bit values, 40 bytes, carried between processes as raw memory.
#pragma once

#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <type_traits>

namespace vor {

struct Event {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
    std::uint64_t d = 0;
    std::uint32_t e = 0;
    std::uint32_t f = 0;

    Event() = default;
    Event(std::uint64_t a_, std::uint64_t b_, std::uint64_t c_, std::uint64_t d_, std::uint32_t e_, std::uint32_t f_)
        : a(a_), b(b_), c(c_), d(d_), e(e_), f(f_) {}

    bool operator==(const Event& o) const {
        return a == o.a && b == o.b && c == o.c && d == o.d && e == o.e && f == o.f;
    }
    bool operator!=(const Event& o) const { return !(*this == o); }
};
TRELK_REFLECT_HERE(Event) {
    TRELK_MEMBERS(a, b, c, d, e, f);
    static std::string name() { return "vor::Event"; }
};

static_assert(sizeof(Event) == 40, "vor::Event travels as 40 raw bytes");
static_assert(std::is_trivially_copyable<Event>::value, "vor::Event travels as raw memory");

}  // namespace vor

namespace viz {
using Event = vor::Event;
}
