// Local Python classes generated from reflection declarations: constructors, one
// property per member, one method per method-table entry, and the JSON state. Include
// only in binding units (src/bindings/, src/module/): it instantiates per type.
#pragma once

#include "trelk/reflect/enum.hpp"
#include "trelk/reflect/enum_check.hpp"
#include "trelk/archive/json.hpp"
#include "trelk/python/casters.hpp"
#include "trelk/python/dictionary_assignment.hpp"
#include "trelk/python/enum_class.hpp"
#include "trelk/python/init_guard.hpp"
#include "trelk/python/local_table.hpp"
#include "trelk/reflect/naming.hpp"
#include "trelk/python/record_list.hpp"
#include "trelk/python/shared_function.hpp"
#include "trelk/python/variant_caster.hpp"
#include "trelk/python/views.hpp"
#include "trelk/reflect/method_traits.hpp"
#include "trelk/reflect/reflection.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/reflect/scope_guard.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace trelk::python {

namespace py = pybind11;

// The module the entry created; classes bound on demand land under it.
py::module& rootModule();
void setRootModule(const py::module& module);

template <class T>
bool isBound() {
    return py::detail::get_type_info(typeid(T)) != nullptr;
}

// Methods a binding unit adds to the Python class of T beyond its reflected tables
// (specialise with `template <class Cls> static void define(Cls&)`). They are bound
// first, so one of them takes precedence over a reflected method of the same name. A
// specialisation may also have `defineAfter(Cls&)`: methods bound after the reflected
// ones, which come first in the class.
template <class T, class Enable = void>
struct PythonExtras {
    template <class Cls>
    static void define(Cls&) {}
};

namespace detail {
template <class Extras, class Cls, class = void>
struct HasDefineAfter : std::false_type {};
template <class Extras, class Cls>
struct HasDefineAfter<Extras, Cls, std::void_t<decltype(Extras::defineAfter(std::declval<Cls&>()))>>
    : std::true_type {};
}  // namespace detail

// The local-type binding function of a registration; out of line, so that a unit that
// only reaches a type bound by another unit can leave it uninstanced
// (TRELK_PYTHON_BOUND_ELSEWHERE).
template <class T>
void bindLocalType(py::module& module);

struct Local {
    // The submodule of start that a registered name's namespace parts name (created on
    // demand) and the name's last part.
    static std::pair<py::module, std::string> bindingDetails(const std::string& registeredName, py::module start);

    template <class T>
    static void validateTypeName() {
        if (RegisterImplementation<T>::registerName().empty()) refuseEmptyName(typeName<T>());
    }

    template <class T>
    static void bindClass(py::module& module) {
        if (isBound<T>()) return;
        auto details = bindingDetails(RegisterImplementation<T>::registerName(), module);
        defineClass<T>(module, details.first, details.second, BasesOf<T>{});
    }

    template <class E>
    static void addType(py::module& module) {
        static_assert(std::is_enum<E>::value, "addType binds enumerations");
        if (isBound<E>()) return;
        validateTypeName<E>();
        auto details = bindingDetails(RegisterImplementation<E>::registerName(), module);
        defineEnumClass<E>(details.first, details.second.c_str());
    }

    // Binds what a member, parameter or result of type M needs to reach Python.
    template <class M>
    static void ensureBound(py::module& module) {
        using D = std::remove_cv_t<std::remove_reference_t<M>>;
        if constexpr (std::is_enum<D>::value) {
            if constexpr (hasEnumTable<D>()) addType<D>(module);
        } else if constexpr (detail::IsVariant<D>::value) {
            bindVariant<D>(module);
        } else if constexpr (detail::Container<D>::value) {
            ensureBound<typename D::value_type>(module);
        } else if constexpr (std::is_class<D>::value && isReflected<D>()) {
            if (!isBound<D>()) bindLocalType<D>(module);
        }
    }


    // The alternatives of a variant in order, then the variant's own class when it has a
    // registered name of its own.
    template <class V>
    static void bindVariant(py::module& module) {
        bindAlternatives<V>(module, std::make_index_sequence<std::variant_size<V>::value>{});
        if constexpr (::trelk::detail::HasName<V>::value) bindVariantClass<V>(module, RegisterImplementation<V>::registerName());
    }

    template <class V>
    static void bindVariantClass(py::module& module, const std::string& registeredName) {
        if (isBound<V>()) return;
        bindAlternatives<V>(module, std::make_index_sequence<std::variant_size<V>::value>{});
        if (registeredName.empty()) refuseEmptyName(typeName<V>());
        auto details = bindingDetails(registeredName, module);
        py::class_<V> cls(details.first, details.second.c_str());
        cls.def(py::init<>());
        guardInitialisation(cls, typeid(V), resetValue<V>());
    }

    // The classes its signature names are made first, so that its signature text shows them.
    template <class R, class... A>
    static void addFunction(py::module& module, R (*function)(A...), const std::string& qualifiedName) {
        (ensureBound<A>(module), ...);
        ensureBound<R>(module);
        auto details = bindingDetails(qualifiedName, module);
        if constexpr ((containsEnum<A>() || ...))
            details.first.def(snakeCase(details.second).c_str(), [function](A... args) -> R {
                (requireEnumerators(args), ...);
                return function(std::forward<A>(args)...);
            });
        else
            details.first.def(snakeCase(details.second).c_str(), function);
    }

private:
    template <class V, std::size_t... I>
    static void bindAlternatives(py::module& module, std::index_sequence<I...>) {
        (ensureBound<std::variant_alternative_t<I, V>>(module), ...);
    }

    template <class T, class... B>
    static void defineClass(py::module& root, py::module& place, const std::string& name, Bases<B...>) {
        (ensureBound<B>(root), ...);
        using Cls = py::class_<T, B..., std::unique_ptr<T>>;
        auto cls = py::reinterpret_steal<Cls>(makeClass(place, name.c_str(), BoundClass<T, B...>::layout).release());
        if constexpr (isInlineRecord<T>()) reserveInlineRecord<T>(cls);
        defineConstructors<T>(cls, ConstructorsOf<T>{});
        PythonExtras<T>::define(cls);
        defineProperties(root, cls, localTable<T>());
        forEachMethod<T>([&](const auto& method) { defineMethod<T>(root, cls, method); });
        if constexpr (detail::HasDefineAfter<PythonExtras<T>, decltype(cls)>::value) PythonExtras<T>::defineAfter(cls);
        if constexpr (getNumMembers<T>() > 0) defineJsonState(cls, typeid(T), &toJson<T>, &fromJson<T>);
        guardInitialisation(cls, typeid(T), resetValue<T>());
    }

    // The JSON state's accessors: self is a T.
    template <class T>
    static std::string toJson(void* self, const void*) {
        return saveStateToJSON(*static_cast<const T*>(self));
    }
    // The text is read where the argument holds it, with no copy.
    template <class T>
    static void fromJson(void* self, const void*, std::string_view& text) {
        loadStateFromJSON(*static_cast<T*>(self), text);
    }

    template <class T, class Cls, class... Lists>
    static void defineConstructors(Cls& cls, Constructors<Lists...>) {
        (defineInit<T>(cls, Lists{}), ...);
    }

    template <class T, class Cls, class... A>
    static void defineInit(Cls& cls, Args<A...>) {
        defineSharedInit(cls, &construct<T, Cls, A...>);
    }

    template <class T, class Cls, class... A>
    static void construct(py::detail::value_and_holder& holder, A&... args) {
        (requireEnumerators(args), ...);
        std::unique_ptr<T> object;
        if constexpr (std::is_constructible<T, A...>::value)
            object = std::make_unique<T>(std::move(args)...);
        else
            object.reset(new T{std::move(args)...});
        if constexpr (sizeof...(A) > 0) checkMembersAndRules(*object);
        py::detail::initimpl::construct<Cls>(holder, std::move(object), Py_TYPE(holder.inst) != holder.type->type);
    }

    template <class T, class Cls, class F>
    static void defineMethod(py::module& root, Cls& cls, const F& method) {
        using S = MethodTraits<typename F::Pointer>;
        ensureBound<typename S::Result>(root);
        defineMethodWith<T, typename S::Result>(root, cls, method, typename S::Params{});
    }

    template <class T, class R, class Cls, class F, class... A>
    static void defineMethodWith(py::module& root, Cls& cls, const F& method, FunctionParams<A...>) {
        (ensureBound<A>(root), ...);
        const std::string name = snakeCase(method.name);
        using D = std::remove_cv_t<std::remove_reference_t<R>>;
        // Results are copies. Only an object that cannot be copied is handed out as a view
        // (keeping its owner alive): it calls the method again whenever it is used, so
        // that a result the owner no longer holds (a graph's removed node) raises the
        // method's error instead of reaching freed storage.
        if constexpr (std::is_lvalue_reference<R>::value && detail::isView<D>() && !std::is_copy_constructible<D>::value)
            defineShared(cls, name.c_str(), HandleSignature<D, std::decay_t<A>...>{}, typeid(T), &method,
                         &viewOfResult<T, F, D, std::decay_t<A>...>);
        else {
            using Result = std::conditional_t<std::is_void<R>::value, void, D>;
            defineShared(cls, name.c_str(), Signature<Result, std::decay_t<A>...>{}, typeid(T), &method,
                         &callMethod<T, F, Result, std::decay_t<A>...>);
        }
    }

    template <class T, class F, class D, class... A>
    static py::object viewOfResult(void* self, const void* entry, py::handle object, A&... args) {
        auto call = std::make_shared<detail::ResultCall<A...>>();
        call->args = std::tuple<A...>(args...);
        D& result = (static_cast<T*>(self)->*(static_cast<const F*>(entry)->pointer))(args...);
        const auto part = detail::mostDerived(result);
        call->type = part.second;
        auto path = std::make_shared<detail::Path>(&detail::resultStep<T, F, D, A...>, nullptr);
        path->entry = entry;
        path->key = std::move(call);
        return detail::makeView(object, typeid(T), std::move(path), part.first, *part.second);
    }

    template <class T, class F, class Result, class... A>
    static Result callMethod(void* self, const void* entry, A&... args) {
        (requireEnumerators(args), ...);
        return (static_cast<T*>(self)->*(static_cast<const F*>(entry)->pointer))(args...);
    }
};

namespace detail {
// The table entry of one member: its accessors, and for a shown member its property's.
template <class T, class Mem>
constexpr LocalMember localMember(const Mem& member) {
    using M = typename Mem::ValueType;
    LocalMember entry;
    entry.name = member.name;
    entry.member = &member;
    entry.owner = &typeid(T);
    entry.field = &fieldOf<T, Mem>;
    if constexpr (Mem::hasSetter) entry.assign = &assignThrough<T, Mem>;
    entry.value = &localValue<M>;
    if (member.rule != nullptr || hasRules<M>()) entry.check = &checkMemberValue<Mem>;
    if constexpr (hasRules<T>()) entry.checkOwner = &checkOwnerRules<T>;
    if constexpr (Mem::access == property::PythonAccessSpecifier::readWrite) {
        entry.ensureBound = &Local::ensureBound<M>;
        if constexpr (Mem::hasConversion) {
            entry.getterResult = &spellingOf<typename Mem::PyGet>;
            entry.get = &convertedValue<T, Mem>;
            entry.set = &setConverted<T, Mem>;
            entry.convertShown = &convertValue<typename Mem::PySet>;
            entry.writeShown = &writeShownValue<T, Mem>;
        } else {
            entry.getterResult = &spellingOf<M>;
            if constexpr (HasViews<M>::value || (std::is_enum<M>::value && hasEnumTable<M>()))
                entry.get = &viewsOfMember<M>;
            else
                entry.get = &copyOf<M>;
            entry.set = &setValue<M>;
        }
    }
    return entry;
}

// The entries of T's members, made when the program is compiled.
template <class T, std::size_t... I>
constexpr std::array<LocalMember, sizeof...(I)> localMembers(std::index_sequence<I...>) {
    return {{localMember<T>(trelk::entry<I>(MetaHolder<T>::members))...}};
}
template <class T>
inline constexpr auto localEntries = localMembers<T>(std::make_index_sequence<getNumMembers<T>()>{});
}  // namespace detail

template <class T>
const LocalTable& localTable() {
    static constexpr LocalTable table{&typeid(T), detail::localEntries<T>.data(), detail::localEntries<T>.size()};
    return table;
}

template <class T>
void bindLocalType(py::module& module) {
    if (isBound<T>()) return;
    Local::validateTypeName<T>();
    Local::bindClass<T>(module);
}

// A variant of events under an alias name: constructible without arguments (its first
// alternative), nothing else, and no further attributes on its instances.
template <class V>
void bindVariantAlias(py::module& module, const std::string& registeredName) {
    Local::bindVariantClass<V>(module, registeredName);
}

// A variant under its registered name, its alternatives first.
template <class V>
void bindVariantType(py::module& module) {
    Local::bindVariant<V>(module);
}

template <class E>
void bindEnumType(py::module& module) {
    Local::addType<E>(module);
}

}  // namespace trelk::python
