// Report helpers of the configuration checks: each accepts a value or writes exactly
// one line naming the violation, and returns whether the value was accepted.
#pragma once

#include <array>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace util {

namespace detail {
// Integers print as numbers, 8-bit ones included (never as characters).
template <class T>
auto printable(const T& value) {
    if constexpr (std::is_integral<T>::value)
        return +value;
    else
        return value;
}
}  // namespace detail

// Accepts min <= value <= max; else "<name> must be in [min,max]. Actual: value".
template <class T, class L, class H>
bool reportIfNotInRange(const T& value, const L& min, const H& max, std::string_view name, std::ostream& out) {
    if (!(value < min) && !(max < value)) return true;
    out << name << " must be in [" << detail::printable(min) << "," << detail::printable(max)
        << "]. Actual: " << detail::printable(value) << "\n";
    return false;
}

// Accepts a value equal to one element of `allowed`; else "<name> must be in {a, b}. Actual: value".
template <class T, class A, std::size_t N>
bool reportIfNotInArray(const T& value, const std::array<A, N>& allowed, std::string_view name, std::ostream& out) {
    for (const auto& candidate : allowed)
        if (candidate == value) return true;
    out << name << " must be in {";
    for (std::size_t i = 0; i < N; ++i) out << (i ? ", " : "") << detail::printable(allowed[i]);
    out << "}. Actual: " << detail::printable(value) << "\n";
    return false;
}

// Accepts actual == expected; else "<name()> must be expected. Actual: actual".
// The name function is called in either case.
template <class T, class U, class F>
bool reportIfNotEqual(const T& actual, const U& expected, F&& name, std::ostream& out) {
    const std::string text = name();
    if (actual == expected) return true;
    out << text << " must be " << detail::printable(expected) << ". Actual: " << detail::printable(actual) << "\n";
    return false;
}

}  // namespace util
