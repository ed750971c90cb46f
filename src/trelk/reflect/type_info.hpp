// Run-time description of a parameter or result type, compared before a remote call.
#pragma once

#include "trelk/reflect/method_traits.hpp"
#include "trelk/reflect/type_name.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace trelk {

namespace traits {

namespace flags {
inline constexpr std::uint32_t isVoid = 0x2;
inline constexpr std::uint32_t integral = 0x8;
inline constexpr std::uint32_t floatingPoint = 0x10;
inline constexpr std::uint32_t enumeration = 0x40;
inline constexpr std::uint32_t classType = 0x100;
inline constexpr std::uint32_t lvalueReference = 0x400 | 0x1000;
inline constexpr std::uint32_t fundamental = 0x10000;
inline constexpr std::uint32_t arithmetic = 0x20000;
inline constexpr std::uint32_t scalar = 0x40000;
inline constexpr std::uint32_t object = 0x80000;
inline constexpr std::uint32_t compound = 0x100000;
inline constexpr std::uint32_t constReferee = 0x800000;
}  // namespace flags

template <class T>
constexpr std::uint32_t typeFlags() {
    using namespace flags;
    std::uint32_t meta = 0;
    if constexpr (std::is_void<T>::value) meta |= isVoid;
    if constexpr (std::is_integral<T>::value) meta |= integral;
    if constexpr (std::is_floating_point<T>::value) meta |= floatingPoint;
    if constexpr (std::is_enum<T>::value) meta |= enumeration;
    if constexpr (std::is_class<T>::value) meta |= classType;
    if constexpr (std::is_lvalue_reference<T>::value) meta |= lvalueReference;
    if constexpr (std::is_fundamental<T>::value) meta |= fundamental;
    if constexpr (std::is_arithmetic<T>::value) meta |= arithmetic;
    if constexpr (std::is_scalar<T>::value) meta |= scalar;
    if constexpr (std::is_object<T>::value) meta |= object;
    if constexpr (std::is_compound<T>::value) meta |= compound;
    if constexpr (std::is_reference<T>::value && std::is_const<std::remove_reference_t<T>>::value) meta |= constReferee;
    return meta;
}

struct TypeInfo {
    const std::type_info* rtti = nullptr;
    std::uint32_t meta = 0xFFFFFFFFu;
    std::string name;

    std::string operator()() const {
        return "trelk::traits::TypeInfo {name = " + name + ", meta = " + std::to_string(meta) + "}";
    }
};

// A default TypeInfo describes nothing and equals nothing, itself included.
inline bool operator==(const TypeInfo& lhs, const TypeInfo& rhs) {
    return lhs.rtti != nullptr && rhs.rtti != nullptr && *lhs.rtti == *rhs.rtti && lhs.meta == rhs.meta &&
           lhs.name == rhs.name;
}

TypeInfo describeType(const std::type_info& type, std::uint32_t meta, std::string_view name);

template <class T>
TypeInfo getTypeInfo() {
    return describeType(typeid(T), typeFlags<T>(), typeName<T>());
}

}  // namespace traits
}  // namespace trelk
