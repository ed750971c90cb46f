// Validation report helpers: each check writes one line per violation to a stream and
// returns whether the value passed. 8-bit values are written as numbers.
#pragma once

#include <array>
#include <cstddef>
#include <ostream>
#include <string_view>
#include <type_traits>

namespace util {

namespace detail {
template <class T>
auto printable(T value) {
    if constexpr (std::is_integral<T>::value && sizeof(T) == 1)
        return static_cast<int>(value);
    else
        return value;
}
}  // namespace detail

// Accepts min <= value <= max; otherwise writes
// "<name> must be in [<min>,<max>]. Actual: <value>\n".
template <class T>
bool reportIfNotInRange(T value, T min, T max, std::string_view name, std::ostream& out) {
    if (min <= value && value <= max) return true;
    out << name << " must be in [" << detail::printable(min) << "," << detail::printable(max)
        << "]. Actual: " << detail::printable(value) << "\n";
    return false;
}

// Accepts a value equal to one of `allowed`; otherwise writes
// "<name> must be in {<a>, <b>, ...}. Actual: <value>\n".
template <class T, std::size_t N>
bool reportIfNotInArray(T value, const std::array<T, N>& allowed, std::string_view name, std::ostream& out) {
    for (const auto& candidate : allowed)
        if (candidate == value) return true;
    out << name << " must be in {";
    for (std::size_t i = 0; i < N; ++i) out << (i == 0 ? "" : ", ") << detail::printable(allowed[i]);
    out << "}. Actual: " << detail::printable(value) << "\n";
    return false;
}

}  // namespace util
