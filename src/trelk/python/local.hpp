// Local Python classes generated from reflection declarations: constructors, one
// property per member, one method per method-table entry, and the JSON state. Include
// only in binding units (src/bindings/, src/module/): it instantiates per type.
#pragma once

#include "trelk/enum.hpp"
#include "trelk/json.hpp"
#include "trelk/python/casters.hpp"
#include "trelk/python/naming.hpp"
#include "trelk/python/shared_function.hpp"
#include "trelk/reflection.hpp"
#include "trelk/remote.hpp"
#include "trelk/scope_guard.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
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

// dict(value), as Python's dict constructor does it; raises its error.
py::dict toDict(const py::handle& value);
// Sets `__setstate__` on an enumeration class as an ordinary method: the binding library
// takes any function of that name for a constructor, which leaves an existing value as it is.
void defineEnumSetState(py::object& cls, const py::cpp_function& setState);
// One failure line of a dictionary assignment; never throws.
void printDictionaryFailure(const char* member, const std::string& typeText);

namespace detail {
template <class T>
struct Container : std::false_type {};
template <class E, class A>
struct Container<std::vector<E, A>> : std::true_type {};
template <class E, std::size_t N>
struct Container<std::array<E, N>> : std::true_type {};

// A hand-bound class (made opaque to the casters) that members hand out as a view, as
// reflected classes are; a binding unit specialises it before its registrations.
template <class M>
struct HandBoundView : std::false_type {};

// Members handed out as views into their owner: reflected classes. Containers are
// handed out as copies, so that no view can outlive storage a later write reallocates.
template <class M>
constexpr bool isView() {
    return (std::is_class<M>::value && isReflected<M>()) || HandBoundView<M>::value;
}

// Fixed arrays of reflected records are read as new lists of views, one per element:
// their storage lives in the owner and never moves.
template <class M>
struct ViewArray : std::false_type {};
template <class E, std::size_t N>
struct ViewArray<std::array<E, N>> : std::bool_constant<isView<E>()> {};

template <class M>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

template <class M>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

// Empty when the value does not convert. None for a record or enumeration is no value at
// all: a RuntimeError with an empty text (the binding library would take its own error
// for a failed overload match).
template <class M>
std::optional<M> tryCast(const py::handle& value) {
    try {
        return value.cast<M>();
    } catch (const py::reference_cast_error&) {
        throw std::runtime_error("");
    } catch (const py::cast_error&) {
        return std::nullopt;
    }
}
}  // namespace detail

// The type's name in a failed dictionary line: registered name of reflected types, the
// compiler's long spelling otherwise (vectors with their allocator, whatever the compiler
// leaves out).
template <class M>
std::string dictionaryTypeText() {
    if constexpr (isReflected<M>()) {
        return RegisterImplementation<M>::registerName();
    } else if constexpr (detail::IsVector<M>::value) {
        const std::string element = dictionaryTypeText<typename M::value_type>();
        return "std::vector<" + element + ", std::allocator<" + element + "> >";
    } else {
        return std::string(typeName<M>());
    }
}

// Methods a binding unit adds to the Python class of T beyond its reflected tables
// (specialise with `template <class Cls> static void define(Cls&)`). They are bound
// first, so one of them takes precedence over a reflected method of the same name.
template <class T, class Enable = void>
struct PythonExtras {
    template <class Cls>
    static void define(Cls&) {}
};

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
        if (RegisterImplementation<T>::registerName().empty())
            throw std::invalid_argument("The type T = " + std::string(typeName<T>()) +
                                        " is registered with an empty name!" +
                                        " Ensure that the correct trelk bindings are included in the module source." +
                                        " Verify the class registration and recompile the module!");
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
        py::enum_<E> e(details.first, details.second.c_str());
        for (const auto& entry : enumEntries<E>()) e.value(entry.name, entry.value);
        // Stores the int into the value it is called on (a value made by unpickling too).
        defineEnumSetState(e, py::cpp_function([](E& value, std::underlying_type_t<E> state) { value = E(state); },
                                               py::name("__setstate__"), py::is_method(e), py::arg("state")));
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

    // Assigns members of target from the dict's entries keyed by declared member names;
    // on failure every member already assigned is put back.
    template <class T>
    static void memberValueFromDictionary(T& target, const py::dict& values) {
        std::vector<std::function<void()>> undo;
        OnScopeFailure restore([&undo] {
            for (auto& action : undo) {
                try {
                    action();
                } catch (...) {
                }
            }
        });
        forEachMember<T>([&](const auto& member) {
            using Mem = std::decay_t<decltype(member)>;
            using M = typename Mem::ValueType;
            if constexpr (std::is_copy_constructible<M>::value) {
                py::str key(member.name);
                if (!values.contains(key)) return;
                undo.push_back([&target, member, old = M(member.of(target))]() { member.assign(target, old); });
                OnScopeFailure line([&member] { printDictionaryFailure(member.name, dictionaryTypeText<M>()); });
                py::object value = values[key];
                if (auto converted = detail::tryCast<M>(value)) {
                    member.assign(target, std::move(*converted));
                    return;
                }
                py::dict nested = toDict(value);
                if constexpr (std::is_class<M>::value && isReflected<M>())
                    memberValueFromDictionary<M>(member.of(target), nested);
            }
        });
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
        if (registeredName.empty())
            throw std::invalid_argument("The type T = " + std::string(typeName<V>()) +
                                        " is registered with an empty name!" +
                                        " Ensure that the correct trelk bindings are included in the module source." +
                                        " Verify the class registration and recompile the module!");
        auto details = bindingDetails(registeredName, module);
        py::class_<V>(details.first, details.second.c_str()).def(py::init<>());
    }

    // The classes its signature names are made first, so that its signature text shows them.
    template <class R, class... A>
    static void addFunction(py::module& module, R (*function)(A...), const std::string& qualifiedName) {
        (ensureBound<A>(module), ...);
        ensureBound<R>(module);
        auto details = bindingDetails(qualifiedName, module);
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
        py::class_<T, B..., std::unique_ptr<T>> cls(place, name.c_str(), py::dynamic_attr());
        defineConstructors<T>(cls, ConstructorsOf<T>{});
        PythonExtras<T>::define(cls);
        forEachMember<T>([&](const auto& member) { defineProperty<T>(root, cls, member); });
        forEachMethod<T>([&](const auto& method) { defineMethod<T>(root, cls, method); });
        if constexpr (getNumMembers<T>() > 0) {
            defineShared(cls, "to_json", Signature<std::string>{}, typeid(T), nullptr, &toJson<T>);
            defineShared(cls, "from_json", Signature<void, const std::string&>{}, typeid(T), nullptr, &fromJson<T>);
        }
    }

    // Accessors of shared functions: self is a T, entry the table entry the function reaches.
    template <class T>
    static std::string toJson(void* self, const void*) {
        return saveStateToJSON(*static_cast<const T*>(self));
    }
    template <class T>
    static void fromJson(void* self, const void*, const std::string& text) {
        loadStateFromJSON(*static_cast<T*>(self), text);
    }
    template <class T, class Mem>
    static typename Mem::PyGet convertedValue(void* self, const void* entry) {
        return static_cast<const Mem*>(entry)->pyGetter(*static_cast<const T*>(self));
    }
    template <class T, class Mem>
    static typename Mem::ValueType& field(void* self, const void* entry) {
        return static_cast<const Mem*>(entry)->of(*static_cast<T*>(self));
    }
    template <class T, class Mem>
    static typename Mem::ValueType fieldCopy(void* self, const void* entry) {
        return static_cast<const Mem*>(entry)->of(*static_cast<const T*>(self));
    }
    template <class T, class Mem>
    static void assignField(void* self, const void* entry, py::object& value) {
        assignProperty<T>(*static_cast<T*>(self), *static_cast<const Mem*>(entry), value);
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
        std::unique_ptr<T> object;
        if constexpr (std::is_constructible<T, A...>::value)
            object = std::make_unique<T>(std::move(args)...);
        else
            object.reset(new T{std::move(args)...});
        py::detail::initimpl::construct<Cls>(holder, std::move(object), Py_TYPE(holder.inst) != holder.type->type);
    }

    template <class T, class Mem>
    static void assignProperty(T& self, const Mem& member, const py::handle& value) {
        using M = typename Mem::ValueType;
        if constexpr (Mem::hasConversion) {
            if (auto converted = detail::tryCast<typename Mem::PySet>(value)) {
                member.pySetter(self, *converted);
                return;
            }
        } else if constexpr (std::is_copy_constructible<M>::value) {
            if (auto converted = detail::tryCast<M>(value)) {
                member.assign(self, std::move(*converted));
                return;
            }
        }
        py::dict values = toDict(value);
        if constexpr (std::is_class<M>::value && isReflected<M>()) memberValueFromDictionary<M>(member.of(self), values);
    }

    template <class T, class Cls, class Mem>
    static void defineProperty(py::module& root, Cls& cls, const Mem& member) {
        if constexpr (Mem::access == property::PythonAccessSpecifier::readWrite) {
            using M = typename Mem::ValueType;
            ensureBound<M>(root);
            const std::type_info& self = typeid(T);
            py::cpp_function getter;
            if constexpr (Mem::hasConversion)
                getter = sharedFunction(Signature<typename Mem::PyGet>{}, self, &member, &convertedValue<T, Mem>);
            else if constexpr (detail::isView<M>() || (std::is_enum<M>::value && hasEnumTable<M>()))
                getter = sharedFunction(Signature<M&>{}, self, &member, &field<T, Mem>,
                                        py::return_value_policy::reference_internal);
            else if constexpr (detail::ViewArray<M>::value)
                getter = py::cpp_function([&member](py::object self) {
                    py::list views;
                    for (auto& element : member.of(self.cast<T&>()))
                        views.append(py::cast(&element, py::return_value_policy::reference_internal, self));
                    return views;
                });
            else
                getter = sharedFunction(Signature<M>{}, self, &member, &fieldCopy<T, Mem>);
            py::cpp_function setter = sharedFunction(Signature<void, py::object>{}, self, &member, &assignField<T, Mem>);
            cls.def_property(snakeCase(member.name).c_str(), getter, setter);
        }
    }

    template <class T, class Cls, class F>
    static void defineMethod(py::module& root, Cls& cls, const F& method) {
        using S = MethodSignature<typename F::Pointer>;
        ensureBound<typename S::Result>(root);
        defineMethodWith<T, typename S::Result>(root, cls, method, typename S::Params{});
    }

    template <class T, class R, class Cls, class F, class... A>
    static void defineMethodWith(py::module& root, Cls& cls, const F& method, FunctionParams<A...>) {
        (ensureBound<A>(root), ...);
        const std::string name = snakeCase(method.name);
        using D = std::remove_cv_t<std::remove_reference_t<R>>;
        // Results are copies. Only an object that cannot be copied is handed out as a view
        // (kept alive with its owner): a copy cannot outlive storage the owner reallocates.
        if constexpr (std::is_lvalue_reference<R>::value && detail::isView<D>() && !std::is_copy_constructible<D>::value)
            defineShared(cls, name.c_str(), Signature<R, std::decay_t<A>...>{}, typeid(T), &method,
                         &callMethod<T, F, R, std::decay_t<A>...>, py::return_value_policy::reference_internal);
        else {
            using Result = std::conditional_t<std::is_void<R>::value, void, D>;
            defineShared(cls, name.c_str(), Signature<Result, std::decay_t<A>...>{}, typeid(T), &method,
                         &callMethod<T, F, Result, std::decay_t<A>...>);
        }
    }

    template <class T, class F, class Result, class... A>
    static Result callMethod(void* self, const void* entry, A&... args) {
        return (static_cast<T*>(self)->*(static_cast<const F*>(entry)->pointer))(args...);
    }
};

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
