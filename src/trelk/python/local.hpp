// Local Python classes generated from reflection declarations: constructors, one
// property per member, one method per method-table entry, and the JSON state. Include
// only in binding units (src/bindings/, src/module/): it instantiates per type.
#pragma once

#include "trelk/enum.hpp"
#include "trelk/enum_check.hpp"
#include "trelk/json.hpp"
#include "trelk/python/casters.hpp"
#include "trelk/python/naming.hpp"
#include "trelk/python/record_list.hpp"
#include "trelk/python/shared_function.hpp"
#include "trelk/reflection.hpp"
#include "trelk/remote.hpp"
#include "trelk/scope_guard.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

// Members handed out as views into their owner: reflected classes.
template <class M>
constexpr bool isView() {
    return (std::is_class<M>::value && isReflected<M>()) || HandBoundView<M>::value;
}

template <class M>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

template <class M>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class M>
struct IsArray : std::false_type {};
template <class E, std::size_t N>
struct IsArray<std::array<E, N>> : std::true_type {};

template <class M>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

// Views: Python objects standing for a part of another object (a record member, a list
// item, a map value). A view keeps its owner alive and holds the path from the owner's
// object to its part, resolved again each time the view is loaded: a view whose part is
// gone raises IndexError or KeyError instead of reaching storage the owner released.
struct Path {
    using Step = void* (*)(void* object, const Path& path);
    Path(Step step, std::shared_ptr<const Path> parent) : step(step), parent(std::move(parent)) {}
    Step step;
    std::shared_ptr<const Path> parent;  // the steps before this one; none from the owner
    const void* entry = nullptr;         // a member: its table entry
    const char* memberName = nullptr;    // a member: its declared name
    std::size_t index = 0;               // a list item
    std::shared_ptr<const void> key;     // a map value: a copy of its key
};
using PathPtr = std::shared_ptr<const Path>;

// A new view of the part `path` reaches from the object of owner (of class ownerType);
// the part is now at `part`.
py::object makeView(py::handle owner, const std::type_info& ownerType, PathPtr path, void* part,
                    const std::type_info& type);
// Points a view at its part again (raising when the part is gone); leaves any other
// object alone.
void resolveView(py::handle object);
[[noreturn]] void raiseKeyError(py::object key);
// The declared name of the member that a live view of `part` stands for; null when no
// view stands for it (a value of its own) or the view is not of a member.
const char* viewedMember(const void* part);
// How many views are alive.
std::size_t liveViews();

template <class T, class Mem>
void* memberStep(void* object, const Path& path) {
    return &static_cast<const Mem*>(path.entry)->of(*static_cast<T*>(object));
}
template <class C>
void* itemStep(void* object, const Path& path) {
    auto& items = *static_cast<C*>(object);
    if (path.index >= items.size()) throw py::index_error("list index out of range");
    return &items[path.index];
}
template <class C>
void* valueStep(void* object, const Path& path) {
    auto& values = *static_cast<C*>(object);
    const auto& key = *static_cast<const typename C::key_type*>(path.key.get());
    auto found = values.find(key);
    if (found == values.end()) raiseKeyError(py::cast(key));
    return &found->second;
}

// Members whose records are handed out as views: records, and lists, arrays and maps of
// them (nested too). The lists and dicts are new on each read; their items are views.
template <class M>
struct HasViews : std::bool_constant<isView<M>()> {};
template <class E, class A>
struct HasViews<std::vector<E, A>> : HasViews<E> {};
template <class E, std::size_t N>
struct HasViews<std::array<E, N>> : HasViews<E> {};
template <class K, class V, class C, class A>
struct HasViews<std::map<K, V, C, A>> : HasViews<V> {};
template <class K, class V, class H, class E, class A>
struct HasViews<std::unordered_map<K, V, H, E, A>> : HasViews<V> {};

template <class M>
py::object viewsOf(py::handle owner, const std::type_info& ownerType, const PathPtr& path, M& part) {
    if constexpr (IsVector<M>::value || IsArray<M>::value) {
        py::list items(part.size());
        for (std::size_t i = 0; i < part.size(); ++i) {
            auto item = std::make_shared<Path>(&itemStep<M>, path);
            item->index = i;
            items[i] = viewsOf(owner, ownerType, item, part[i]);
        }
        return std::move(items);
    } else if constexpr (IsMap<M>::value) {
        py::dict values;
        for (auto& [key, value] : part) {
            auto item = std::make_shared<Path>(&valueStep<M>, path);
            item->key = std::make_shared<const typename M::key_type>(key);
            values[py::cast(key)] = viewsOf(owner, ownerType, item, value);
        }
        return std::move(values);
    } else {
        return makeView(owner, ownerType, path, &part, typeid(M));
    }
}

// Classes whose objects are loaded through resolveView: views may stand for them.
template <class T>
constexpr bool resolvedOnLoad() {
    if constexpr (std::is_enum<T>::value)
        return hasEnumTable<T>();
    else
        return std::is_class<T>::value && isReflected<T>() && !IsVariant<T>::value && !Container<T>::value;
}

template <class T>
class ViewCaster : public py::detail::type_caster_base<T> {
public:
    bool load(py::handle source, bool convert) {
        resolveView(source);
        return py::detail::type_caster_base<T>::load(source, convert);
    }
};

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

}  // namespace trelk::python

namespace pybind11::detail {
template <class T>
class type_caster<T, std::enable_if_t<trelk::python::detail::resolvedOnLoad<T>()>>
    : public trelk::python::detail::ViewCaster<T> {};
}  // namespace pybind11::detail

// A hand-bound class (opaque to the binding library's casters) that members hand out as a
// view, as reflected classes are: at global scope of its binding unit, before its
// registrations.
#define TRELK_PYTHON_HAND_BOUND_VIEW(...)                                                               \
    namespace pybind11::detail {                                                                        \
    template <>                                                                                         \
    class type_caster<__VA_ARGS__> : public ::trelk::python::detail::ViewCaster<__VA_ARGS__> {};       \
    }                                                                                                   \
    template <>                                                                                         \
    struct trelk::python::detail::HandBoundView<__VA_ARGS__> : std::true_type {}

namespace trelk::python {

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
        // Stores the int into the value it is called on (a value made by unpickling too). A
        // value that stands for a member of another object writes into that object, and
        // takes only the values that name an enumerator.
        defineEnumSetState(e, py::cpp_function(
                                  [](E& value, std::underlying_type_t<E> state) {
                                      if (!isEnumerator(E(state)))
                                          if (const char* member = detail::viewedMember(&value))
                                              throw std::invalid_argument(noEnumeratorText(E(state), member));
                                      value = E(state);
                                  },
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
                    requireEnumerators(*converted, member.name);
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
        py::class_<T, B..., std::unique_ptr<T>> cls(place, name.c_str(), py::dynamic_attr());
        if constexpr (isInlineRecord<T>()) reserveInlineRecord<T>(cls);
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
    static py::object views(void* self, const void* entry, py::handle object) {
        auto path = std::make_shared<detail::Path>(&detail::memberStep<T, Mem>, nullptr);
        path->entry = entry;
        path->memberName = static_cast<const Mem*>(entry)->name;
        return detail::viewsOf(object, typeid(T), path, static_cast<const Mem*>(entry)->of(*static_cast<T*>(self)));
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
        (requireEnumerators(args), ...);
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
                requireEnumerators(*converted, member.name);
                member.pySetter(self, *converted);
                return;
            }
        } else if constexpr (std::is_copy_constructible<M>::value) {
            if (auto converted = detail::tryCast<M>(value)) {
                requireEnumerators(*converted, member.name);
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
            else if constexpr (detail::HasViews<M>::value || (std::is_enum<M>::value && hasEnumTable<M>()))
                getter = sharedFunction(HandleSignature<M>{}, self, &member, &views<T, Mem>);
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
        (requireEnumerators(args), ...);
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
