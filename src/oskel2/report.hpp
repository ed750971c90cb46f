// Single-value checks of the oskel2 validation: each writes one line per violation,
// "<context> must be ...", and never throws for a bad value. The label is made only for
// a value that fails its check.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

namespace util {

// Produces the label of the checked value; each validation level extends it. Levels pass
// lambdas of at most two pointers, which the function keeps without allocating.
using ValidationContext = std::function<const std::string()>;

// Passes when min <= value <= max (both inclusive).
template <class T, class U>
bool reportIfNotInRange(const T& value, const U& min, const U& max, const ValidationContext& context,
                        std::ostream& out) {
    if (!(value < min) && !(max < value)) return true;
    out << context() << " must be in [" << min << "," << max << "]. Actual: " << value << "\n";
    return false;
}

// Passes when value equals one of the allowed values.
template <class T, std::size_t N>
bool reportIfNotInArray(T value, const std::array<T, N>& allowed, const ValidationContext& context,
                        std::ostream& out) {
    for (const auto& candidate : allowed)
        if (candidate == value) return true;
    out << context() << " must be in {";
    for (std::size_t i = 0; i < N; ++i) out << (i == 0 ? "" : ", ") << allowed[i];
    out << "}. Actual: " << value << "\n";
    return false;
}

// Passes when value equals expected.
template <class T>
bool reportIfNotEqual(T value, T expected, const ValidationContext& context, std::ostream& out) {
    if (value == expected) return true;
    out << context() << " must be " << expected << ". Actual: " << value << "\n";
    return false;
}

}  // namespace util

namespace oskel2 {

// A flag as the printable forms write it: "true" or "false".
inline const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace oskel2
