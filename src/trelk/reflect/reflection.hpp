// Reflection declarations: a type lists its data members and callable methods once,
// in wire order. Binary and JSON forms, Python classes, remote proxies and server
// invokers are all derived from these two compile-time tables.
//
//   TRELK_REFLECT(device::DeviceInfo) {
//       TRELK_MEMBERS(serial_number, usb_bus_number, usb_device_address);
//   };
//
//   TRELK_REFLECT(device::DeviceController) {
//       static constexpr auto methods() {
//           return std::make_tuple(trelk::method("get_unopened_devices", &T::getUnopenedDevices), ...);
//       }
//   };
//
// Optional parts of a declaration: `members()`, `methods()`, `static std::string name()`
// (registered type name, default: the qualified name), `using constructors =
// trelk::Constructors<trelk::Args<...>, ...>`, `using bases = trelk::Bases<...>` and
// `static void afterLoad(T&)` (checks run after a binary or JSON load).
// Declarations live at global scope, next to the type they describe.
#pragma once

#include "trelk/reflect/macros.hpp"
#include "trelk/reflect/type_name.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace trelk {

namespace property {
enum class PythonAccessSpecifier : std::uint8_t { hidden = 0, readWrite = 1 };
}

struct NoSetter {};

// One reflected data member. A member with a Python conversion pair (PyGetType differs
// from Type) is shown to local Python classes through pyGetter/pySetter; every other
// path (binary, JSON, remote) carries the field itself.
template <class Class, class Type, class Setter = NoSetter, class PyGetType = Type, class PySetType = Type,
          property::PythonAccessSpecifier Access = property::PythonAccessSpecifier::readWrite>
struct Member {
    using ClassType = Class;
    using ValueType = Type;
    using PyGet = PyGetType;
    using PySet = PySetType;
    static constexpr property::PythonAccessSpecifier access = Access;
    static constexpr bool hasSetter = !std::is_same<Setter, NoSetter>::value;
    static constexpr bool hasConversion = !std::is_same<PyGetType, Type>::value;

    const char* name;
    Type Class::*pointer;
    Setter setter{};
    PyGetType (*pyGetter)(const Class&) = nullptr;
    void (*pySetter)(Class&, const PySetType&) = nullptr;

    constexpr Type& of(Class& object) const { return object.*pointer; }
    constexpr const Type& of(const Class& object) const { return object.*pointer; }

    // Writes the field, through the declared setter method when there is one.
    void assign(Class& object, Type value) const {
        if constexpr (hasSetter)
            (object.*setter)(std::move(value));
        else
            object.*pointer = std::move(value);
    }
};

template <class... Args>
struct FunctionParams;

template <class F>
struct MemberFunction {
    using Pointer = F;
    const char* name;
    F pointer;

    // The method as a callable over an object of T (its class or one derived from it) and
    // the parameters A, returning the method's result: it holds a copy of the pointer, so
    // a virtual method runs the override of the object's dynamic type.
    template <class T, class... A>
    constexpr auto makeInvoker(FunctionParams<A...>) const {
        return [pointer = pointer](T& object, A... args) -> decltype(auto) {
            return (object.*pointer)(std::forward<A>(args)...);
        };
    }
};

template <class... Ts>
struct Args {};
template <class... Lists>
struct Constructors {};
template <class... Ts>
struct Bases {};

// Declaration entries.
template <class C, class T>
constexpr auto member(const char* name, T C::*pointer) {
    return Member<C, T>{name, pointer};
}

// A member that local Python classes do not show (still binary, JSON and remote).
template <class C, class T>
constexpr auto hiddenMember(const char* name, T C::*pointer) {
    return Member<C, T, NoSetter, T, T, property::PythonAccessSpecifier::hidden>{name, pointer};
}

template <class C, class T, class S>
constexpr auto memberWithSetter(const char* name, T C::*pointer, S setter) {
    return Member<C, T, S>{name, pointer, setter};
}

template <class C, class T, class G, class P>
constexpr auto convertedMember(const char* name, T C::*pointer, G (*getter)(const C&), void (*setter)(C&, const P&)) {
    return Member<C, T, NoSetter, G, P>{name, pointer, NoSetter{}, getter, setter};
}

template <class F>
constexpr auto method(const char* name, F pointer) {
    static_assert(std::is_member_function_pointer<F>::value, "a reflected method needs a member-function pointer");
    return MemberFunction<F>{name, pointer};
}

// Picks one overload: select<int(int) const>(&T::f).
template <class Sig, class C>
constexpr auto select(Sig C::*pointer) {
    return pointer;
}

// Primary: not reflected. Declarations specialise it (TRELK_REFLECT).
template <class T, class Enable = void>
struct Reflect {};

template <class X>
struct Declaration {
    using T = X;
};

namespace detail {
template <class T, class = void>
struct HasMembers : std::false_type {};
template <class T>
struct HasMembers<T, std::void_t<decltype(Reflect<T>::members())>> : std::true_type {};

template <class T, class = void>
struct HasMethods : std::false_type {};
template <class T>
struct HasMethods<T, std::void_t<decltype(Reflect<T>::methods())>> : std::true_type {};

template <class T, class = void>
struct HasName : std::false_type {};
template <class T>
struct HasName<T, std::void_t<decltype(Reflect<T>::name())>> : std::true_type {};

template <class T, class = void>
struct HasAfterLoad : std::false_type {};
template <class T>
struct HasAfterLoad<T, std::void_t<decltype(Reflect<T>::afterLoad(std::declval<T&>()))>> : std::true_type {};

template <class T, class = void>
struct ConstructorsOf {
    using type = Constructors<>;
};
template <class T>
struct ConstructorsOf<T, std::void_t<typename Reflect<T>::constructors>> {
    using type = typename Reflect<T>::constructors;
};

template <class T, class = void>
struct BasesOf {
    using type = Bases<>;
};
template <class T>
struct BasesOf<T, std::void_t<typename Reflect<T>::bases>> {
    using type = typename Reflect<T>::bases;
};

template <class T>
constexpr auto membersOf() {
    if constexpr (HasMembers<T>::value)
        return Reflect<T>::members();
    else
        return std::tuple<>{};
}

template <class T>
constexpr auto methodsOf() {
    if constexpr (HasMethods<T>::value)
        return Reflect<T>::methods();
    else
        return std::tuple<>{};
}
}  // namespace detail

template <class T>
struct MetaHolder {
    static constexpr auto members = detail::membersOf<T>();
};

template <class T>
struct MetaFunctionHolder {
    static constexpr auto memberFuncs = detail::methodsOf<T>();
};

template <class T>
constexpr std::size_t getNumMembers() {
    return std::tuple_size<std::remove_cv_t<decltype(MetaHolder<T>::members)>>::value;
}

template <class T>
constexpr std::size_t getNumMethods() {
    return std::tuple_size<std::remove_cv_t<decltype(MetaFunctionHolder<T>::memberFuncs)>>::value;
}

template <class T>
constexpr bool isReflected() {
    return detail::HasMembers<T>::value || detail::HasMethods<T>::value;
}

template <class T>
using ConstructorsOf = typename detail::ConstructorsOf<T>::type;
template <class T>
using BasesOf = typename detail::BasesOf<T>::type;

// The name under which a type is known across the system and both modules.
template <class T>
struct RegisterImplementation {
    static std::string registerName() {
        if constexpr (detail::HasName<T>::value)
            return std::string(Reflect<T>::name());
        else
            return std::string(typeName<T>());
    }
};

template <class T>
void afterLoad(T& object) {
    if constexpr (detail::HasAfterLoad<T>::value) Reflect<T>::afterLoad(object);
}

// Calls f(member) for every entry of T's member table, in order.
template <class T, class F>
constexpr void forEachMember(F&& f) {
    std::apply([&](const auto&... m) { (f(m), ...); }, MetaHolder<T>::members);
}

// Calls f(method) for every entry of T's method table, in order.
template <class T, class F>
constexpr void forEachMethod(F&& f) {
    std::apply([&](const auto&... m) { (f(m), ...); }, MetaFunctionHolder<T>::memberFuncs);
}

namespace detail {
template <class Tuple, class F, std::size_t... I>
bool visitAt(const Tuple& table, std::size_t index, F&& f, std::index_sequence<I...>) {
    return ((index == I ? (f(std::get<I>(table)), true) : false) || ...);
}
}  // namespace detail

// Runs f on entry `index` of a table; false when the index lies outside it.
template <class Tuple, class F>
bool visitEntry(const Tuple& table, std::size_t index, F&& f) {
    constexpr auto size = std::tuple_size<std::remove_cv_t<Tuple>>::value;
    if constexpr (size == 0)
        return false;
    else
        return detail::visitAt(table, index, std::forward<F>(f), std::make_index_sequence<size>{});
}

}  // namespace trelk

#define TRELK_REFLECT(...) template <> struct trelk::Reflect<__VA_ARGS__> : ::trelk::Declaration<__VA_ARGS__>

#define TRELK_MEMBER_ENTRY_(field) ::trelk::member(#field, &T::field)
#define TRELK_METHOD_ENTRY_(fn) ::trelk::method(#fn, &T::fn)

// Members (or methods) whose external names are their identifiers.
#define TRELK_MEMBERS(...) \
    static constexpr auto members() { return std::make_tuple(TRELK_FOR_EACH(TRELK_MEMBER_ENTRY_, __VA_ARGS__)); }
#define TRELK_METHODS(...) \
    static constexpr auto methods() { return std::make_tuple(TRELK_FOR_EACH(TRELK_METHOD_ENTRY_, __VA_ARGS__)); }
