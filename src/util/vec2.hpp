// Two-component values: pixel coordinates, pooling factors, hops, strides.
#pragma once

#include "trelk/reflect/reflection.hpp"

#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

namespace util {

template <class T>
struct Vec2 {
    T x{};
    T y{};

    Vec2() = default;
    Vec2(T xValue, T yValue) : x(xValue), y(yValue) {}

    // "(x,y)": numbers in decimal (also for 8-bit elements), bools as 1 or 0.
    std::string toString() const {
        std::ostringstream out;
        out << '(' << printable(x) << ',' << printable(y) << ')';
        return out.str();
    }

    bool operator==(const Vec2& other) const { return x == other.x && y == other.y; }
    bool operator!=(const Vec2& other) const { return !(*this == other); }

private:
    static auto printable(T value) {
        if constexpr (std::is_same<T, bool>::value)
            return static_cast<int>(value);
        else if constexpr (std::is_integral<T>::value && sizeof(T) == 1)
            return static_cast<int>(value);
        else
            return value;
    }
};

}  // namespace util

template <class E>
struct trelk::Reflect<util::Vec2<E>> {
    using T = util::Vec2<E>;
    using constructors = trelk::Constructors<trelk::Args<>, trelk::Args<E, E>>;
    TRELK_MEMBERS(x, y);
    static constexpr auto methods() { return trelk::entries(trelk::method("__str__", &T::toString)); }
    // "Vec2_" and the element's name with blanks as underscores: "Vec2_unsigned_int".
    static std::string name() {
        std::string element(typeName<E>());
        for (auto& c : element)
            if (c == ' ') c = '_';
        return "Vec2_" + element;
    }
};
