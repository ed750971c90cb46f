// Views: Python objects standing for a part of another object (a record member, a list
// item, a map value), the traits of the members handed out as views, and the casters that
// point a view at its part again when a call takes it.
#pragma once

#include "trelk/python/shared_function.hpp"
#include "trelk/reflect/enum.hpp"
#include "trelk/reflect/reflection.hpp"
#include "trelk/reflect/type_name.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace trelk::python {

namespace py = pybind11;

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
        if (!source_ || !holdsInterpreterLock() || !isView(source_)) return;
        resolveView(source_);
        this->value = nullptr;
        Base::load(source_, false);
    }
    py::handle source_;
};

// Empty when the value does not convert. None for a record or enumeration is no value at
// all: a RuntimeError with an empty text (the binding library would take its own error
// for a failed overload match), or, for a member of an owner that refuses None, the
// incompatible-arguments TypeError.
// Bytes given for a string member must be UTF-8: any other bytes are refused as a str
// that does not encode (one with a lone surrogate), taken as that str.
void refuseNonUtf8(const py::handle& value);
// The error of None given for a value of the type typeText names.
[[noreturn]] void refuseNone(const std::type_info& owner, std::string_view (*typeText)());

template <class M>
std::optional<M> tryCast(const py::handle& value, const std::type_info& owner) {
    if constexpr (std::is_same<M, std::string>::value) refuseNonUtf8(value);
    try {
        return value.cast<M>();
    } catch (const py::reference_cast_error&) {
        refuseNone(owner, &typeName<M>);
    } catch (const py::cast_error&) {
    }
    return std::nullopt;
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

