// Two-component values: pixel coordinates, pooling factors, hops, strides.
#pragma once

#include "trelk/reflection.hpp"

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

namespace detail {
template <class T>
struct Vec2Name;
template <>
struct Vec2Name<unsigned char> {
    static constexpr const char* text = "Vec2_unsigned_char";
};
template <>
struct Vec2Name<bool> {
    static constexpr const char* text = "Vec2_bool";
};
template <>
struct Vec2Name<unsigned int> {
    static constexpr const char* text = "Vec2_unsigned_int";
};
template <>
struct Vec2Name<int> {
    static constexpr const char* text = "Vec2_int";
};
}  // namespace detail

}  // namespace util

template <class E>
struct trelk::Reflect<util::Vec2<E>> {
    using T = util::Vec2<E>;
    TRELK_MEMBERS(x, y);
    static constexpr auto methods() { return std::make_tuple(trelk::method("__str__", &T::toString)); }
    static std::string name() { return util::detail::Vec2Name<E>::text; }
};
