// Enumerator tables: one declaration per enum gives its names to Python and to checks.
//
//   TRELK_ENUM(oskel2::BusId, Bus0, Bus1);
#pragma once

#include "trelk/reflect/macros.hpp"
#include "trelk/reflect/type_name.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace trelk {

template <class E>
struct EnumEntry {
    E value;
    const char* name;
};

// Primary: no table. TRELK_ENUM specialises it.
template <class E>
struct EnumTable;

namespace detail {
template <class E, class = void>
struct HasEnumTable : std::false_type {};
template <class E>
struct HasEnumTable<E, std::void_t<decltype(EnumTable<E>::entries)>> : std::true_type {};
}  // namespace detail

template <class E>
constexpr bool hasEnumTable() {
    return detail::HasEnumTable<E>::value;
}

template <class E>
constexpr const auto& enumEntries() {
    return EnumTable<E>::entries;
}

// The enumerator's declared name, or an empty view for a value that names none.
template <class E>
constexpr std::string_view enumName(E value) {
    for (const auto& entry : EnumTable<E>::entries)
        if (entry.value == value) return entry.name;
    return {};
}

template <class E>
constexpr bool isEnumerator(E value) {
    return !enumName(value).empty();
}

// "Value <number>[ of member <member>] names no enumerator of <type>": what the JSON
// reader and every writer of outside values say of a value without a name.
namespace detail {
// The text of a value, given as its number in the widest integer of its signedness.
std::string enumeratorlessText(long long value, const char* member, std::string_view type);
std::string enumeratorlessText(unsigned long long value, const char* member, std::string_view type);
}  // namespace detail

template <class E>
std::string noEnumeratorText(E value, const char* member) {
    using U = std::underlying_type_t<E>;
    using Wide = std::conditional_t<std::is_signed<decltype(+U())>::value, long long, unsigned long long>;
    return detail::enumeratorlessText(static_cast<Wide>(+static_cast<U>(value)), member, typeName<E>());
}

template <class E>
constexpr std::optional<E> enumFromName(std::string_view name) {
    for (const auto& entry : EnumTable<E>::entries)
        if (name == entry.name) return entry.value;
    return std::nullopt;
}

}  // namespace trelk

#define TRELK_ENUM_ENTRY_(x) ::trelk::EnumEntry<Enum>{Enum::x, #x}
#define TRELK_ENUM(E, ...)                                                                                   \
    template <>                                                                                              \
    struct trelk::EnumTable<E> {                                                                             \
        using Enum = E;                                                                                      \
        static constexpr std::array<::trelk::EnumEntry<Enum>, TRELK_PP_NARGS(__VA_ARGS__)> entries = {       \
            {TRELK_FOR_EACH(TRELK_ENUM_ENTRY_, __VA_ARGS__)}};                                               \
    }
