// Values that name no enumerator: the JSON reader refuses them, so every place that
// writes a value given from outside into an object refuses them too, with the reader's
// text. requireEnumerators walks a value (records member by member, containers element by
// element) and throws std::invalid_argument at the first enumeration value without a name.
#pragma once

#include "trelk/reflect/enum.hpp"
#include "trelk/reflect/reflection.hpp"
#include "trelk/reflect/type_name.hpp"

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace trelk {

namespace detail {

// Whether a value of type M can hold an enumeration value with a table.
template <class M, class = void>
struct ContainsEnum : std::false_type {};

// Declared ahead of the record case of ContainsEnum, which derives from it while its own
// definition asks ContainsEnum about each member.
template <class Tuple>
struct AnyMemberContainsEnum;
template <class... Ms>
struct AnyMemberContainsEnum<Entries<Ms...>> : std::disjunction<ContainsEnum<typename Ms::ValueType>...> {};

// An enum without a table counts as false, so requireEnumerators lets its values pass and never
// asks isEnumerator for entries that do not exist.
template <class M>
struct ContainsEnum<M, std::enable_if_t<std::is_enum<M>::value>> : std::bool_constant<hasEnumTable<M>()> {};
// Containers answer by element type alone: an empty vector of a tabled enum still counts as true.
template <class E, class A>
struct ContainsEnum<std::vector<E, A>> : ContainsEnum<E> {};
template <class E, std::size_t N>
struct ContainsEnum<std::array<E, N>> : ContainsEnum<E> {};
template <class E>
struct ContainsEnum<std::optional<E>> : ContainsEnum<E> {};
template <class A, class B>
struct ContainsEnum<std::pair<A, B>> : std::disjunction<ContainsEnum<A>, ContainsEnum<B>> {};
template <class... A>
struct ContainsEnum<std::tuple<A...>> : std::disjunction<ContainsEnum<A>...> {};
template <class... A>
struct ContainsEnum<std::variant<A...>> : std::disjunction<ContainsEnum<A>...> {};
template <class K, class V, class C, class A>
struct ContainsEnum<std::map<K, V, C, A>> : std::disjunction<ContainsEnum<K>, ContainsEnum<V>> {};
template <class K, class V, class H, class Q, class A>
struct ContainsEnum<std::unordered_map<K, V, H, Q, A>> : std::disjunction<ContainsEnum<K>, ContainsEnum<V>> {};
// The member table's type may be const, which Entries<Ms...> would not match, hence remove_cv_t.
// The standard types above must report no members, or two specialisations would match them and be
// ambiguous.
template <class M>
struct ContainsEnum<M, std::enable_if_t<std::is_class<M>::value && (getNumMembers<M>() > 0)>>
    : AnyMemberContainsEnum<std::remove_cv_t<decltype(MetaHolder<M>::members)>> {};

// These traits only pick the walk in requireEnumerators; ContainsEnum has already decided whether
// a walk is needed.
template <class T>
struct IsStdContainer : std::false_type {};
template <class E, class A>
struct IsStdContainer<std::vector<E, A>> : std::true_type {};
template <class E, std::size_t N>
struct IsStdContainer<std::array<E, N>> : std::true_type {};

template <class T>
struct IsPairLike : std::false_type {};
template <class A, class B>
struct IsPairLike<std::pair<A, B>> : std::true_type {};
template <class... A>
struct IsPairLike<std::tuple<A...>> : std::true_type {};

template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class Q, class A>
struct IsStdMap<std::unordered_map<K, V, H, Q, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <class T>
struct IsVariant_ : std::false_type {};
template <class... A>
struct IsVariant_<std::variant<A...>> : std::true_type {};
}  // namespace detail

// Strips reference and cv first, because the specialisations match bare types: a const
// std::vector<E> would otherwise fall to the primary template and read as false.
template <class M>
constexpr bool containsEnum() {
    return detail::ContainsEnum<std::remove_cv_t<std::remove_reference_t<M>>>::value;
}

// `member` names the innermost member the value belongs to (null: none).
template <class M>
void requireEnumerators(const M& value, const char* member = nullptr) {
    using D = std::remove_cv_t<std::remove_reference_t<M>>;
    // Ends the recursion at compile time: a std::vector<double> is not even looped over.
    if constexpr (!containsEnum<D>()) {
        (void)value;
        (void)member;
    } else if constexpr (std::is_enum<D>::value) {
        // Reached only for enums with a table, which isEnumerator and noEnumeratorText's caller
        // rely on here.
        if (!isEnumerator(value)) throw std::invalid_argument(noEnumeratorText(value, member));
    } else if constexpr (detail::IsStdContainer<D>::value) {
        // Elements inherit the container's member name, so the error tells which member holds the
        // bad value but not its index.
        for (const auto& element : value) requireEnumerators(element, member);
    } else if constexpr (detail::IsOptional<D>::value) {
        if (value) requireEnumerators(*value, member);
    } else if constexpr (detail::IsPairLike<D>::value) {
        // The comma fold runs left to right, so the first bad part is the one that throws.
        std::apply([&](const auto&... part) { (requireEnumerators(part, member), ...); }, value);
    } else if constexpr (detail::IsStdMap<D>::value) {
        // A key is checked before its mapped value. In an unordered_map the order of entries is
        // unspecified, so which of several bad values is reported may vary.
        for (const auto& [key, mapped] : value) {
            requireEnumerators(key, member);
            requireEnumerators(mapped, member);
        }
    } else if constexpr (detail::IsVariant_<D>::value) {
        // Only the alternative now held is checked; a variant left valueless by an exception makes
        // std::visit throw std::bad_variant_access instead.
        std::visit([&](const auto& alternative) { requireEnumerators(alternative, member); }, value);
    } else {
        // Each member's own name replaces the one passed in: a bad value in member id of a record
        // held by member bus is reported as of member id.
        forEachMember<D>([&](const auto& entry) { requireEnumerators(entry.of(value), entry.name); });
    }
}

}  // namespace trelk
