// Local Python classes generated from reflection declarations: constructors, one
// property per member, one method per method-table entry, and the JSON state. Include
// only in binding units (src/bindings/, src/module/): it instantiates per type.
#pragma once

#include "trelk/reflect/enum.hpp"
#include "trelk/reflect/enum_check.hpp"
#include "trelk/archive/json.hpp"
#include "trelk/python/casters.hpp"
#include "trelk/reflect/naming.hpp"
#include "trelk/python/record_list.hpp"
#include "trelk/python/shared_function.hpp"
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

// dict(value), as Python's dict constructor does it; raises its error.
py::dict toDict(const py::handle& value);
// Sets `__setstate__` on an enumeration class as an ordinary method: the binding library
// takes any function of that name for a constructor, which leaves an existing value as it is.
void defineEnumSetState(py::object& cls, const py::cpp_function& setState);
// One failure line of a dictionary assignment; never throws.
void printDictionaryFailure(const char* member, const std::string& typeText);

// Moves the value at source (a T) into the one at target (a T).
using ResetValue = void (*)(void* target, void* source);
// Makes `__init__` of the class (of the native type `type`) safe to call on an object that
// already holds a value (a view, an object of a list made in one pass, any object made
// before): the arguments build a new value first, which then replaces the object's own
// in place (a view's part in its owner) with `reset`; without `reset` such a call raises
// TypeError. Call once the class's constructors are defined.
void guardInitialisation(py::handle cls, const std::type_info& type, ResetValue reset);

template <class T>
ResetValue resetValue() {
    if constexpr (std::is_move_assignable<T>::value)
        return [](void* target, void* source) { *static_cast<T*>(target) = std::move(*static_cast<T*>(source)); };
    else
        return nullptr;
}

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
bool isView(py::handle object);
// Raises TypeError for an object of type's class whose value was never made (made by
// __new__ alone): the binding library would hand out raw memory for it.
void requireValue(py::handle object, const std::type_info& type);
// The object as its class `type`, a view pointed at its part anew: what a function that
// converts values itself writes to once they are converted.
void* resolveAs(py::handle object, const std::type_info& type);
template <class T>
T& resolved(py::handle object) {
    return *static_cast<T*>(resolveAs(object, typeid(T)));
}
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
// A method's reference result: the method is called again, with copies of its arguments,
// each time the view is resolved (so that a result that is gone raises the method's own
// error); the object must still be of the class the view was made with.
template <class... A>
struct ResultCall {
    std::tuple<A...> args;
    const std::type_info* type = nullptr;
};

// The part a reference to D stands for, as its most derived class that has a Python class.
template <class D>
std::pair<void*, const std::type_info*> mostDerived(D& value) {
    const std::type_info* dynamic = nullptr;
    const void* part = py::polymorphic_type_hook<D>::get(&value, dynamic);
    if (dynamic != nullptr && !py::detail::same_type(typeid(D), *dynamic) && py::detail::get_type_info(*dynamic))
        return {const_cast<void*>(part), dynamic};
    return {static_cast<void*>(&value), &typeid(D)};
}

template <class T, class F, class D, class... A>
void* resultStep(void* object, const Path& path) {
    const auto& call = *static_cast<const ResultCall<A...>*>(path.key.get());
    std::tuple<A...> args = call.args;
    D& result = std::apply(
        [&](A&... a) -> D& { return (static_cast<T*>(object)->*(static_cast<const F*>(path.entry)->pointer))(a...); },
        args);
    const auto part = mostDerived(result);
    if (!py::detail::same_type(*part.second, *call.type))
        throw py::type_error("the object this view stood for was replaced by one of another class");
    return part.first;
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

// Loads views (pointed at their parts) and refuses records without a value (an
// enumeration value made by unpickling gets its state stored into the room the binding
// library gives it). A view is pointed at its part again when the call takes it, after
// every argument is converted: converting a later one may run Python code that reshapes
// the view's owner.
template <class T>
class ViewCaster : public py::detail::type_caster_base<T> {
    using Base = py::detail::type_caster_base<T>;

public:
    bool load(py::handle source, bool convert) {
        resolveView(source);
        if constexpr (!std::is_enum<T>::value) requireValue(source, typeid(T));
        if (!Base::load(source, convert)) return false;
        source_ = source;
        return true;
    }
    operator T*() {
        refresh();
        return Base::operator T*();
    }
    operator T&() {
        refresh();
        return Base::operator T&();
    }

private:
    void refresh() {
        if (!source_ || !PyGILState_Check() || !isView(source_)) return;
        resolveView(source_);
        this->value = nullptr;
        Base::load(source_, false);
    }
    py::handle source_;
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
        // The values of an enumeration are constants: none is made anew in place.
        guardInitialisation(e, typeid(E), nullptr);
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
        applyDictionary(target, dictionaryWrites<T>(values));
    }

    // The writes a dict's entries make to a T, every value converted (reading the dict
    // and converting its values may run Python code); nothing is written yet.
    template <class T>
    using DictionaryWrites = std::vector<std::function<void(T& target, std::vector<std::function<void()>>& undo)>>;

    template <class T>
    static DictionaryWrites<T> dictionaryWrites(const py::dict& values) {
        DictionaryWrites<T> writes;
        forEachMember<T>([&](const auto& member) {
            using Mem = std::decay_t<decltype(member)>;
            using M = typename Mem::ValueType;
            if constexpr (std::is_copy_constructible<M>::value) {
                py::str key(member.name);
                if (!values.contains(key)) return;
                OnScopeFailure line([&member] { printDictionaryFailure(member.name, dictionaryTypeText<M>()); });
                py::object value = values[key];
                if (auto converted = detail::tryCast<M>(value)) {
                    requireEnumerators(*converted, member.name);
                    writes.push_back([member, converted = std::move(*converted)](T& target, auto& undo) {
                        undo.push_back([&target, member, old = M(member.of(target))]() { member.assign(target, old); });
                        member.assign(target, converted);
                    });
                    return;
                }
                py::dict nested = toDict(value);
                if constexpr (std::is_class<M>::value && isReflected<M>()) {
                    writes.push_back([member, inner = dictionaryWrites<M>(nested)](T& target, auto& undo) {
                        undo.push_back([&target, member, old = M(member.of(target))]() { member.assign(target, old); });
                        applyDictionary(member.of(target), inner);
                    });
                }
            }
        });
        return writes;
    }

    // Makes the writes, with no Python code in between (a failure line is printed only
    // while converting); on failure every member already assigned is put back.
    template <class T>
    static void applyDictionary(T& target, const DictionaryWrites<T>& writes) {
        std::vector<std::function<void()>> undo;
        OnScopeFailure restore([&undo] {
            for (auto& action : undo) {
                try {
                    action();
                } catch (...) {
                }
            }
        });
        for (const auto& write : writes) write(target, undo);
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
        guardInitialisation(cls, typeid(T), resetValue<T>());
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
        // A collection started while the views are made could run finalizers that
        // reshape the member being walked.
        const detail::CollectorPause pause;
        path->memberName = static_cast<const Mem*>(entry)->name;
        return detail::viewsOf(object, typeid(T), path, static_cast<const Mem*>(entry)->of(*static_cast<T*>(self)));
    }
    template <class T, class Mem>
    static typename Mem::ValueType fieldCopy(void* self, const void* entry) {
        return static_cast<const Mem*>(entry)->of(*static_cast<const T*>(self));
    }
    // The value is converted first (which may run Python code, reshaping the owner of a
    // view), then the object is looked up again and written. A plain scalar written to a
    // plain scalar member goes to self, which the dispatcher has just resolved.
    template <class T, class Mem>
    static py::object assignField(void* self, const void* entry, py::handle object, py::object& value) {
        const Mem& member = *static_cast<const Mem*>(entry);
        if (!assignPlainScalar<T>(*static_cast<T*>(self), member, value)) assignProperty<T>(object, member, value);
        return py::none();
    }

    // Builtin scalar members with no conversion of their own: an exact int, float or bool
    // (a number), or an exact str (a string), converts without running Python code or
    // allocating anything the collector tracks, so nothing can reshape the owner on the
    // way. False when the value is of another type or does not convert: nothing is written.
    template <class M>
    static constexpr bool isPlainScalar() {
        using C = std::remove_cv_t<M>;
        return (std::is_arithmetic<C>::value && !std::is_same<C, char>::value && !std::is_same<C, wchar_t>::value &&
                !std::is_same<C, char16_t>::value && !std::is_same<C, char32_t>::value) ||
               std::is_same<C, std::string>::value;
    }

    template <class T, class Mem>
    static bool assignPlainScalar(T& target, const Mem& member, const py::handle& value) {
        using M = typename Mem::ValueType;
        if constexpr (!Mem::hasConversion && isPlainScalar<M>()) {
            PyObject* const source = value.ptr();
            if constexpr (std::is_same<M, std::string>::value) {
                if (!PyUnicode_CheckExact(source)) return false;
            } else {
                if (!PyLong_CheckExact(source) && !PyFloat_CheckExact(source) && !PyBool_Check(source)) return false;
            }
            py::detail::make_caster<M> caster;
            if (!caster.load(value, true)) return false;
            member.assign(target, py::detail::cast_op<M&&>(std::move(caster)));
            return true;
        } else {
            (void)target;
            (void)member;
            (void)value;
            return false;
        }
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
    static void assignProperty(py::handle self, const Mem& member, const py::handle& value) {
        using M = typename Mem::ValueType;
        if constexpr (Mem::hasConversion) {
            if (auto converted = detail::tryCast<typename Mem::PySet>(value)) {
                requireEnumerators(*converted, member.name);
                member.pySetter(detail::resolved<T>(self), *converted);
                return;
            }
        } else if constexpr (std::is_copy_constructible<M>::value) {
            if (auto converted = detail::tryCast<M>(value)) {
                requireEnumerators(*converted, member.name);
                member.assign(detail::resolved<T>(self), std::move(*converted));
                return;
            }
        }
        py::dict values = toDict(value);
        if constexpr (std::is_class<M>::value && isReflected<M>()) {
            const auto writes = dictionaryWrites<M>(values);
            applyDictionary(member.of(detail::resolved<T>(self)), writes);
        }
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
            py::cpp_function setter =
                sharedFunction(HandleSignature<void, py::object>{}, self, &member, &assignField<T, Mem>);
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
