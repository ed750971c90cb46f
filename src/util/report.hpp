// Report lines of configuration validation. Each function returns true when the value
// is accepted and otherwise writes exactly one line to the stream.
#pragma once

#include <cstddef>
#include <ostream>
#include <tuple>
#include <type_traits>

namespace util {

namespace detail {
// Integers are written as decimal numbers, 8-bit ones included.
template <class T>
auto asNumber(T value) {
    if constexpr (std::is_enum<T>::value)
        return asNumber(static_cast<std::underlying_type_t<T>>(value));
    else if constexpr (std::is_same<T, bool>::value)
        return static_cast<int>(value);
    else if constexpr (std::is_integral<T>::value && std::is_signed<T>::value)
        return static_cast<long long>(value);
    else if constexpr (std::is_integral<T>::value)
        return static_cast<unsigned long long>(value);
    else
        return value;
}

// a < b by value, also across signed and unsigned integers.
template <class A, class B>
constexpr bool less(const A& a, const B& b) {
    if constexpr (std::is_integral<A>::value && std::is_integral<B>::value && !std::is_same<A, bool>::value &&
                  !std::is_same<B, bool>::value) {
        if constexpr (std::is_signed<A>::value == std::is_signed<B>::value)
            return a < b;
        else if constexpr (std::is_signed<A>::value)
            return a < 0 || static_cast<std::make_unsigned_t<A>>(a) < b;
        else
            return b >= 0 && a < static_cast<std::make_unsigned_t<B>>(b);
    } else {
        return a < b;
    }
}
}  // namespace detail

// A subject's text written from its parts, only when a line is reported: a passing value
// costs no string. It refers to its parts; pass it where it is made.
template <class... Parts>
struct Label {
    std::tuple<const Parts&...> parts;
};

template <class... Parts>
Label<Parts...> label(const Parts&... parts) {
    return {std::tie(parts...)};
}

template <class... Parts>
std::ostream& operator<<(std::ostream& stream, const Label<Parts...>& text) {
    std::apply([&stream](const auto&... part) { (void)(stream << ... << part); }, text.parts);
    return stream;
}

template <class T, class L, class H, class Name>
bool reportIfNotInRange(const T& value, const L& min, const H& max, const Name& name, std::ostream& stream) {
    if (!detail::less(value, min) && !detail::less(max, value)) return true;
    stream << name << " must be in [" << detail::asNumber(min) << "," << detail::asNumber(max)
           << "]. Actual: " << detail::asNumber(value) << "\n";
    return false;
}

template <class T, class Allowed, class Name>
bool reportIfNotInArray(const T& value, const Allowed& allowed, const Name& name, std::ostream& stream) {
    for (const auto& element : allowed)
        if (element == value) return true;
    stream << name << " must be in {";
    bool first = true;
    for (const auto& element : allowed) {
        if (!first) stream << ", ";
        stream << detail::asNumber(element);
        first = false;
    }
    stream << "}. Actual: " << detail::asNumber(value) << "\n";
    return false;
}

// `name` is a callable returning the subject's text; it is called only on a mismatch.
template <class T, class U, class NameFunction>
bool reportIfNotEqual(const T& actual, const U& expected, NameFunction&& name, std::ostream& stream) {
    if (actual == expected) return true;
    stream << name() << " must be " << detail::asNumber(expected) << ". Actual: " << detail::asNumber(actual) << "\n";
    return false;
}

}  // namespace util
