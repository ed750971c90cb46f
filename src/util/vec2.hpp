// Two-component value (x, y) of the chip configurations.
#pragma once

#include "trelk/reflection.hpp"

namespace util {

template <class T>
struct Vec2 {
    T x{};
    T y{};

    bool operator==(const Vec2& other) const { return x == other.x && y == other.y; }
    bool operator!=(const Vec2& other) const { return !(*this == other); }
};

}  // namespace util

template <class E>
struct trelk::Reflect<util::Vec2<E>> {
    using T = util::Vec2<E>;
    TRELK_MEMBERS(x, y);
};
