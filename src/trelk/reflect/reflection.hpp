// Reflection declarations: a type lists its data members and callable methods once,
// in wire order. Binary and JSON forms, Python classes, remote proxies and server
// invokers are all derived from these two compile-time tables.
//
//   namespace device {
//   struct DeviceInfo { ... };
//   TRELK_REFLECT_HERE(DeviceInfo) {
//       TRELK_MEMBERS(serial_number, usb_bus_number, usb_device_address);
//   };
//
//   class DeviceController { ... };
//   TRELK_REFLECT_HERE(DeviceController) {
//       static constexpr auto methods() {
//           return trelk::entries(trelk::method("get_unopened_devices", &T::getUnopenedDevices), ...);
//       }
//   };
//   }  // namespace device
//
// A table is made by trelk::entries (a std::tuple does not compile). Optional parts of a
// declaration: `members()`, `methods()`, `static std::string name()`
// (registered type name, default: the qualified name), `using constructors =
// trelk::Constructors<trelk::Args<...>, ...>`, `using bases = trelk::Bases<...>`,
// `static void afterLoad(T&)` (checks run after a binary or JSON load) and
// `static void check(const T&)` (the rules of a whole T, below).
//
// Rules: what an object's own calls rely on beyond its members' types (a table of fixed
// size, a map of fixed names) holds whichever way a value reaches it.
// - A member's rule, `trelk::member("rates", &T::rates).checkedBy(&checkRates)`: a
//   `void(const Type&)` that throws (std::invalid_argument, with a clear text) to refuse a
//   value. It runs before the value is written, on every path that writes the member
//   whole: a remote set, a local property or dictionary assignment, a binary or JSON load,
//   Member::assign.
// - A type's rule, `static void check(const T&)` in its declaration: run after any of those
//   paths changed a member of a T, after a dictionary wrote into a T and after a T was
//   loaded; a refusal puts back what the path changed.
// - A reference getter whose object must not change behind its owner's back names the
//   method that applies a new value, `trelk::method("getRates", &T::getRates).appliedBy<&T::writeRates>()`:
//   a remote set (or any other command but get) through the getter then works on a copy
//   of the object, which is handed to that method (which checks it and applies it to the
//   device, or throws and keeps what it held). `.checkedBy(&checkRates)` after it names the
//   applier's rule of a whole value, `void(const Type&)`: a proxy runs it (with the value
//   type's rules) before it sends a whole value, since a set is not answered.
// A proxy runs a member's rule and its type's before sending a set too; the rules of the
// object that holds the member (and a getter's of a value it changes in part) only the
// serving node can run, which logs a refusal naming the element and the member.
//
// A declaration stands right under its type: TRELK_REFLECT_HERE in the type's namespace,
// once, before anything uses the type's reflection (a misplaced or repeated one does not
// compile), or TRELK_REFLECT at global scope, naming the type in full. Every entry of
// `members()` must point to a field of the type itself: one of another type, or of a base
// beside fields of the type's own, does not compile where the table is used. A class
// template is declared by a partial specialisation of `trelk::Reflect` at global scope.
#pragma once

#include "trelk/reflect/macros.hpp"
#include "trelk/reflect/method_traits.hpp"
#include "trelk/reflect/type_name.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

// The argument by which a TRELK_REFLECT_HERE declaration is looked up: its associated
// namespaces are T's (and the global one), where the macro declares `trelkReflectionOf`.
template <class T>
struct TrelkReflected {};

namespace trelk {

namespace property {
enum class PythonAccessSpecifier : std::uint8_t { hidden = 0, readWrite = 1 };
}

struct NoSetter {};

// The rules of a whole T (its declaration's `check`), defined below.
template <class T>
void checkRules(const T& object);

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
    // The member's rule: throws to refuse a whole value; null when it has none.
    void (*rule)(const Type&) = nullptr;

    constexpr Type& of(Class& object) const { return object.*pointer; }
    constexpr const Type& of(const Class& object) const { return object.*pointer; }

    // The same entry with a rule for its whole values.
    constexpr Member checkedBy(void (*check)(const Type&)) const {
        Member checked = *this;
        checked.rule = check;
        return checked;
    }

    // Throws when value breaks the member's rule or its type's.
    void check(const Type& value) const {
        if (rule != nullptr) rule(value);
        checkRules(value);
    }

    // Writes the field, through the declared setter method when there is one; a value
    // that breaks the member's rule is refused before anything is written.
    void assign(Class& object, Type value) const {
        check(value);
        if constexpr (hasSetter)
            (object.*setter)(std::move(value));
        else
            object.*pointer = std::move(value);
    }
};

template <class... Args>
struct FunctionParams;

template <class P>
struct PointerClass;
template <class M, class C>
struct PointerClass<M C::*> {
    using type = C;
};

namespace detail {
template <class P>
struct ApplierTraits;
template <class C, class R, class V>
struct ApplierTraits<R (C::*)(V)> {
    using Class = C;
    using Value = std::remove_cv_t<std::remove_reference_t<V>>;
};
template <class C, class R, class V>
struct ApplierTraits<R (C::*)(V) noexcept> : ApplierTraits<R (C::*)(V)> {};

// Hands the value at `value` (an object of the applier's parameter type) to the applier
// A, a method of Owner or of one of its bases, on the Owner at `owner`.
template <class Owner, auto A>
void applyThrough(void* owner, void* value) {
    using Traits = ApplierTraits<decltype(A)>;
    (static_cast<Owner*>(owner)->*A)(*static_cast<typename Traits::Value*>(value));
}
}  // namespace detail

namespace detail {
// What a getter's rule takes: the object a reference getter returns (nothing else has one).
struct NoRuleValue {};
template <class R>
using RuleValueOf =
    std::conditional_t<std::is_lvalue_reference<R>::value, std::remove_cv_t<std::remove_reference_t<R>>, NoRuleValue>;
}  // namespace detail

template <class F>
struct MemberFunction {
    using Pointer = F;
    using ClassType = typename PointerClass<F>::type;
    using RuleValue = detail::RuleValueOf<typename MethodTraits<F>::Result>;
    const char* name;
    F pointer;
    // Of a reference getter: applies a changed copy of the object it returns to the owner
    // (the ClassType of the object the getter was called on, and the copy); null when
    // changes are made in place.
    void (*applier)(void* owner, void* value) = nullptr;
    // Of an applied getter: the rule of a whole new value, which throws (as the applier
    // would) to refuse it; what a proxy checks before it sends one. Null when it has none.
    void (*rule)(const RuleValue&) = nullptr;

    // The same getter, its object changed through A, a method of the owner that takes the
    // whole new value (by value or reference).
    template <auto A>
    constexpr MemberFunction appliedBy() const {
        using Result = typename MethodTraits<F>::Result;
        using Traits = detail::ApplierTraits<decltype(A)>;
        static_assert(std::is_lvalue_reference<Result>::value, "appliedBy names the applier of a reference getter");
        static_assert(std::is_same<std::remove_cv_t<std::remove_reference_t<Result>>, typename Traits::Value>::value,
                      "the applier takes the value the getter returns");
        static_assert(std::is_base_of<typename Traits::Class, ClassType>::value,
                      "the applier is a method of the getter's class or of one of its bases");
        static_assert(std::is_copy_constructible<typename Traits::Value>::value,
                      "an applied value is changed on a copy");
        MemberFunction applied = *this;
        applied.applier = &detail::applyThrough<ClassType, A>;
        return applied;
    }

    // The same applied getter with the rule of a whole new value (which the applier keeps too).
    constexpr MemberFunction checkedBy(void (*check)(const RuleValue&)) const {
        static_assert(!std::is_same<RuleValue, detail::NoRuleValue>::value, "checkedBy names the rule of a getter's value");
        MemberFunction checked = *this;
        checked.rule = check;
        return checked;
    }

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

// A table of declaration entries: a plain aggregate holding entry i in its base
// EntryAt<i, E>, so that reading an entry or walking the table takes no overload
// resolution over converting constructors.
namespace detail {
template <std::size_t I, class E>
struct EntryAt {
    E entry;
};

template <std::size_t I, class E>
constexpr const E& entryAt(const EntryAt<I, E>& slot) {
    return slot.entry;
}

template <class Indices, class... E>
struct EntryList;
template <std::size_t... I, class... E>
struct EntryList<std::index_sequence<I...>, E...> : EntryAt<I, E>... {
    // f(entry 0, entry 1, ...).
    template <class F>
    constexpr decltype(auto) apply(F&& f) const {
        return std::forward<F>(f)(static_cast<const EntryAt<I, E>&>(*this).entry...);
    }
};
}  // namespace detail

template <class... E>
struct Entries : detail::EntryList<std::index_sequence_for<E...>, E...> {
    static constexpr std::size_t size = sizeof...(E);
};

// The one way to write a member or method table: trelk::entries(trelk::member(...), ...).
template <class... E>
constexpr Entries<E...> entries(const E&... e) {
    return {{{e}...}};
}

// Entry I of a table.
template <std::size_t I, class... E>
constexpr const auto& entry(const Entries<E...>& table) {
    static_assert(I < sizeof...(E), "entry index outside the table");
    return detail::entryAt<I>(table);
}

// The type of entry I of a table type.
template <std::size_t I, class Table>
using EntryType = std::remove_cv_t<std::remove_reference_t<decltype(entry<I>(std::declval<const Table&>()))>>;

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

template <class X>
struct Declaration {
    using T = X;
};

namespace detail {
struct NoDeclaration {};

// The TRELK_REFLECT_HERE declaration of T, found by argument-dependent lookup.
template <class T, class = void>
struct DeclarationOf {
    using type = NoDeclaration;
};
template <class T>
struct DeclarationOf<T, std::void_t<decltype(trelkReflectionOf(::TrelkReflected<T>{}))>> {
    using type = decltype(trelkReflectionOf(::TrelkReflected<T>{}));
};

// True when D is the one declaration of T found from here (checked by the macros).
template <class T, class D>
constexpr bool foundAs() {
    return std::is_same<typename DeclarationOf<T>::type, D>::value;
}
}  // namespace detail

// The declaration of T: its TRELK_REFLECT_HERE (empty when there is none); TRELK_REFLECT
// and the partial specialisations for class templates specialise it.
template <class T, class Enable = void>
struct Reflect : detail::DeclarationOf<T>::type {};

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

// A member table names fields of T itself. A pointer to a field of a base or of another
// type would compile (and a base's would even read), so it is refused here; a base's field
// is T's own only where T declares no field beside the base's (a record that names its
// base's body: standard layout puts every field of such a type in one class).
template <class C, class T>
constexpr bool fieldOf() {
    if constexpr (std::is_same<C, T>::value)
        return true;
    else
        return std::is_base_of<C, T>::value && std::is_standard_layout<T>::value && !std::is_empty<C>::value;
}

template <class T, class Entry>
struct FieldOf {
    static_assert(fieldOf<typename Entry::ClassType, T>(),
                  "a reflected member must be a field of the declared type itself, not of another type, nor of a "
                  "base beside fields of its own");
    static constexpr bool value = true;
};

// A method table names methods callable on T: its own or a base's.
template <class T, class Entry>
struct MethodOf {
    static_assert(std::is_base_of<typename Entry::ClassType, T>::value,
                  "a reflected method must be a method of the declared type or of one of its bases");
    static constexpr bool value = true;
};

template <class Table>
struct IsEntries : std::false_type {};
template <class... E>
struct IsEntries<Entries<E...>> : std::true_type {};

template <class T, template <class, class> class Check, class Table>
struct CheckedTable {
    static_assert(IsEntries<Table>::value, "a member or method table is made by trelk::entries(...)");
    static constexpr bool value = false;
};
template <class T, template <class, class> class Check, class... E>
struct CheckedTable<T, Check, Entries<E...>> {
    static constexpr bool value = (true && ... && Check<T, E>::value);
};

template <class T>
constexpr auto membersOf() {
    if constexpr (HasMembers<T>::value) {
        static_cast<void>(CheckedTable<T, FieldOf, decltype(Reflect<T>::members())>::value);
        return Reflect<T>::members();
    } else {
        return Entries<>{};
    }
}

template <class T>
constexpr auto methodsOf() {
    if constexpr (HasMethods<T>::value) {
        static_cast<void>(CheckedTable<T, MethodOf, decltype(Reflect<T>::methods())>::value);
        return Reflect<T>::methods();
    } else {
        return Entries<>{};
    }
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
    return decltype(MetaHolder<T>::members)::size;
}

template <class T>
constexpr std::size_t getNumMethods() {
    return decltype(MetaFunctionHolder<T>::memberFuncs)::size;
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

namespace detail {
template <class T, class = void>
struct HasCheck : std::false_type {};
template <class T>
struct HasCheck<T, std::void_t<decltype(Reflect<T>::check(std::declval<const T&>()))>> : std::true_type {};
}  // namespace detail

// Whether T's declaration has a rule for its whole values.
template <class T>
constexpr bool hasRules() {
    return detail::HasCheck<T>::value;
}

template <class T>
void checkRules(const T& object) {
    if constexpr (detail::HasCheck<T>::value) Reflect<T>::check(object);
}

// Sets member m of object to value, keeping the rules: the member's (before anything is
// written), then the owner's; when the owner's refuses, the member's old value is put back.
template <class Class, class M>
void setMember(const M& m, Class& object, typename M::ValueType value) {
    if constexpr (hasRules<Class>() && std::is_copy_constructible<typename M::ValueType>::value) {
        typename M::ValueType old = m.of(object);
        m.assign(object, std::move(value));
        try {
            checkRules(object);
        } catch (...) {
            m.of(object) = std::move(old);
            throw;
        }
    } else {
        m.assign(object, std::move(value));
    }
}

// Calls f(member) for every entry of T's member table, in order.
template <class T, class F>
constexpr void forEachMember(F&& f) {
    MetaHolder<T>::members.apply([&](const auto&... m) { (f(m), ...); });
}

// Calls f(method) for every entry of T's method table, in order.
template <class T, class F>
constexpr void forEachMethod(F&& f) {
    MetaFunctionHolder<T>::memberFuncs.apply([&](const auto&... m) { (f(m), ...); });
}

// Throws when a member of object breaks its rule, or object its type's: what a value made
// otherwise than through the paths that keep the rules (a constructor) is checked with.
template <class T>
void checkMembersAndRules(const T& object) {
    forEachMember<T>([&](const auto& m) {
        if (m.rule != nullptr) m.rule(m.of(object));
    });
    checkRules(object);
}

namespace detail {
template <class Table, class F, std::size_t... I>
bool visitAt(const Table& table, std::size_t index, F&& f, std::index_sequence<I...>) {
    return ((index == I ? (f(entry<I>(table)), true) : false) || ...);
}
}  // namespace detail

// Runs f on entry `index` of a table; false when the index lies outside it.
template <class... E, class F>
bool visitEntry(const Entries<E...>& table, std::size_t index, F&& f) {
    return detail::visitAt(table, index, std::forward<F>(f), std::index_sequence_for<E...>{});
}

}  // namespace trelk

// At global scope, naming the type in full: TRELK_REFLECT(tarn2::event::Spike) { ... };
#define TRELK_REFLECT(...)                                                                                           \
    static_assert(::trelk::detail::foundAs<__VA_ARGS__, ::trelk::detail::NoDeclaration>(),                          \
                  "the type is declared by TRELK_REFLECT_HERE already");                                             \
    template <>                                                                                                      \
    struct trelk::Reflect<__VA_ARGS__> : ::trelk::Declaration<__VA_ARGS__>

// In the type's namespace, right under it: TRELK_REFLECT_HERE(Spike) { ... };. Declares the
// struct TrelkReflection<T> of the enclosing namespace, whose body follows the macro, and
// the function by which trelk::Reflect<T> finds it.
#define TRELK_REFLECT_HERE(...)                                                                                      \
    template <class>                                                                                                 \
    struct TrelkReflection;                                                                                          \
    template <>                                                                                                      \
    struct TrelkReflection<__VA_ARGS__>;                                                                             \
    TrelkReflection<__VA_ARGS__> trelkReflectionOf(::TrelkReflected<__VA_ARGS__>);                                   \
    static_assert(::trelk::detail::foundAs<__VA_ARGS__, TrelkReflection<__VA_ARGS__>>(),                             \
                  "TRELK_REFLECT_HERE stands in the namespace of its type, once, before the type's reflection is "   \
                  "used");                                                                                           \
    template <>                                                                                                      \
    struct TrelkReflection<__VA_ARGS__> : ::trelk::Declaration<__VA_ARGS__>

#define TRELK_MEMBER_ENTRY_(field) ::trelk::member(#field, &T::field)
#define TRELK_METHOD_ENTRY_(fn) ::trelk::method(#fn, &T::fn)

// Members (or methods) whose external names are their identifiers.
#define TRELK_MEMBERS(...) \
    static constexpr auto members() { return ::trelk::entries(TRELK_FOR_EACH(TRELK_MEMBER_ENTRY_, __VA_ARGS__)); }
#define TRELK_METHODS(...) \
    static constexpr auto methods() { return ::trelk::entries(TRELK_FOR_EACH(TRELK_METHOD_ENTRY_, __VA_ARGS__)); }
