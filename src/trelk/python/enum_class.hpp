// Python classes of enumerations from a constant table per enumeration (its enumerators'
// names and values, its layout): the class, its constructor, value, conversions and state
// are made by code compiled once per integer type (enum_class.cpp).
// Include only in binding units.
#pragma once

#include "trelk/python/local_table.hpp"
#include "trelk/reflect/enum.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace trelk::python {

namespace py = pybind11;

struct EnumConstant {
    const char* name;
    std::uint64_t bits;  // the value as its integer, converted to 64 bits
};

struct EnumClass {
    const std::type_info* type = nullptr;
    const ClassLayout* layout = nullptr;
    bool convertible = false;  // an unscoped enumeration converts to its integer
    const EnumConstant* constants = nullptr;
    std::size_t count = 0;
    std::string_view (*typeName)() = nullptr;
};

// The integer types enumerations are built on.
#define TRELK_PYTHON_ENUM_NUMBERS(X) \
    X(signed char)                   \
    X(unsigned char)                 \
    X(short)                         \
    X(unsigned short)                \
    X(int)                           \
    X(unsigned int)                  \
    X(long)                          \
    X(unsigned long)                 \
    X(long long)                     \
    X(unsigned long long)

// The class of the enumeration that `type` describes, under scope, whose values are S.
template <class S>
void defineEnumClass(py::handle scope, const char* name, const EnumClass& type);
#define TRELK_PYTHON_ENUM_EXTERN_(S) \
    extern template void defineEnumClass<S>(py::handle scope, const char* name, const EnumClass& type);
TRELK_PYTHON_ENUM_NUMBERS(TRELK_PYTHON_ENUM_EXTERN_)
#undef TRELK_PYTHON_ENUM_EXTERN_

namespace detail {
template <class E>
using EnumNumber = std::underlying_type_t<E>;

template <class E, std::size_t... I>
constexpr std::array<EnumConstant, sizeof...(I)> enumConstants(std::index_sequence<I...>) {
    return {{EnumConstant{enumEntries<E>()[I].name,
                          static_cast<std::uint64_t>(static_cast<EnumNumber<E>>(enumEntries<E>()[I].value))}...}};
}
template <class E>
inline constexpr auto enumConstantsOf = enumConstants<E>(std::make_index_sequence<enumEntries<E>().size()>{});
}  // namespace detail

template <class E>
inline constexpr EnumClass enumClass{&typeid(E),
                                     &BoundClass<E>::layout,
                                     std::is_convertible<E, detail::EnumNumber<E>>::value,
                                     detail::enumConstantsOf<E>.data(),
                                     detail::enumConstantsOf<E>.size(),
                                     &::typeName<E>};

template <class E>
void defineEnumClass(py::handle scope, const char* name) {
    using S = detail::EnumNumber<E>;
    static_assert(!std::is_same<S, bool>::value && !std::is_same<S, char>::value && !std::is_same<S, wchar_t>::value &&
                      !std::is_same<S, char16_t>::value && !std::is_same<S, char32_t>::value,
                  "enumerations bound to Python are built on an integer type");
    defineEnumClass<S>(scope, name, enumClass<E>);
}

}  // namespace trelk::python
