// Variants whose alternatives are all reflected classes are converted by the object's exact
// class: one look-up among the alternatives' classes, then that alternative's conversion
// alone, with no failed attempt (and no error made and dropped) for the others. An object
// of any other class (a Python subclass of an alternative, say) goes through the binding
// library's way, each alternative in turn, so that what is accepted, and the error of what
// is not, stay as they were. A list of such variants converts each item so with casters
// made once per list. A list of them made for Python from a vector given by value is made
// as buffer sinks make theirs, each object with its value inside.
#pragma once

#include "trelk/python/record_list.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace trelk::python::detail {

template <class T>
class ViewCaster;
std::size_t liveViews();

// The bound classes of the alternatives A..., in order, looked up once all are bound.
template <class... A>
class AlternativeClasses {
public:
    static constexpr std::size_t none = sizeof...(A);

    // The alternative the ordered conversion would pick for an object whose class is
    // exactly `type`, when that class is an alternative's own; else `none`.
    static std::size_t find(PyTypeObject* type) {
        static AlternativeClasses table;
        if (!table.ready_ && !table.lookUp()) return none;
        for (std::size_t i = 0; i < sizeof...(A); ++i)
            if (table.types_[i] == type) return table.takesFirst_[i] ? i : none;
        return none;
    }

private:
    bool lookUp() {
        const std::type_info* ids[] = {&typeid(A)...};
        for (std::size_t i = 0; i < sizeof...(A); ++i) {
            const pybind11::detail::type_info* info = pybind11::detail::get_type_info(*ids[i]);
            if (info == nullptr) return false;  // not bound yet: looked up again next time
            types_[i] = info->type;
        }
        // An alternative whose class derives from an earlier one's is taken by that one.
        for (std::size_t j = 0; j < sizeof...(A); ++j) {
            takesFirst_[j] = true;
            for (std::size_t i = 0; i < j; ++i)
                if (PyType_IsSubtype(types_[j], types_[i])) takesFirst_[j] = false;
        }
        ready_ = true;
        return true;
    }

    std::array<PyTypeObject*, sizeof...(A)> types_{};
    std::array<bool, sizeof...(A)> takesFirst_{};
    bool ready_ = false;
};

}  // namespace trelk::python::detail

namespace pybind11::detail {

template <class... A>
struct variant_caster<std::variant<A...>> {
    static_assert(sizeof...(A) > 0, "Variant must consist of at least one alternative.");

    bool load(handle src, bool convert) {
        if constexpr ((std::is_base_of<trelk::python::detail::ViewCaster<A>, make_caster<A>>::value && ...)) {
            if (src) {
                const std::size_t index = trelk::python::detail::AlternativeClasses<A...>::find(Py_TYPE(src.ptr()));
                if (index != sizeof...(A) && loadExact(index, src, convert, std::index_sequence_for<A...>{}))
                    return true;
            }
        }
        // A first pass without conversions, as the binding library does it.
        if (convert && loadAlternative(src, false, type_list<A...>{})) return true;
        return loadAlternative(src, convert, type_list<A...>{});
    }

    template <class Variant>
    static handle cast(Variant&& src, return_value_policy policy, handle parent) {
        return visit_helper<std::variant>::call(variant_caster_visitor{policy, parent}, std::forward<Variant>(src));
    }

    using Type = std::variant<A...>;
    PYBIND11_TYPE_CASTER(Type, const_name("Union[") + detail::concat(make_caster<A>::name...) + const_name("]"));

private:
    template <class U>
    bool loadOne(handle src, bool convert) {
        auto caster = make_caster<U>();
        if (!caster.load(src, convert)) return false;
        value = cast_op<U>(std::move(caster));
        return true;
    }

    template <std::size_t... I>
    bool loadExact(std::size_t index, handle src, bool convert, std::index_sequence<I...>) {
        bool loaded = false;
        (void)((index == I && ((loaded = loadOne<A>(src, convert)), true)) || ...);
        return loaded;
    }

    template <class U, class... Us>
    bool loadAlternative(handle src, bool convert, type_list<U, Us...>) {
        return loadOne<U>(src, convert) || loadAlternative(src, convert, type_list<Us...>{});
    }
    bool loadAlternative(handle, bool, type_list<>) { return false; }
};

template <class... A, class Alloc>
struct list_caster<std::vector<std::variant<A...>, Alloc>, std::variant<A...>> {
    using Value = std::variant<A...>;
    using Type = std::vector<Value, Alloc>;
    using value_conv = make_caster<Value>;

    // As the binding library loads a list. An item whose class is exactly an alternative's
    // is converted as the variant's conversion would, by a caster of that alternative made
    // once per list, not once per item.
    bool load(handle src, bool convert) {
        if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) return false;
        auto s = reinterpret_borrow<sequence>(src);
        value.clear();
        const ssize_t size = static_cast<ssize_t>(s.size());
        value.reserve(static_cast<std::size_t>(size));
        ExactLoads exact;
        // A list of its own class is read without a call per item. Its length is read
        // again for each item, as a conversion that runs Python code may shorten it; the
        // items past its end are then asked for as the binding library asks, with its error.
        const bool plainList = PyList_CheckExact(src.ptr());
        for (ssize_t i = 0; i < size; ++i) {
            const bool inList = plainList && i < PyList_GET_SIZE(src.ptr());
            object item = inList ? reinterpret_borrow<object>(PyList_GET_ITEM(src.ptr(), i))
                                 : reinterpret_steal<object>(PySequence_GetItem(src.ptr(), i));
            if (!item) throw error_already_set();
            if (!inList) exact.otherCodeMayHaveRun();  // a sequence's own item lookup
            if (exact.append(item, convert, value)) continue;
            exact.otherCodeMayHaveRun();
            value_conv conv;
            if (!conv.load(item, convert)) return false;
            value.push_back(cast_op<Value&&>(std::move(conv)));
        }
        return true;
    }
    template <class T>
    static handle cast(T&& src, return_value_policy policy, handle parent) {
        if constexpr (!std::is_lvalue_reference<T>::value) {
            // Copies either way: a vector given by value lends its events to no object.
            (void)policy;
            (void)parent;
            trelk::python::RecordListMaker<Value> maker(src.size());
            maker.append(src.data(), src.size());
            return std::move(maker).take().release();
        } else {
            list l(src.size());
            ssize_t index = 0;
            for (auto&& item : src) {
                auto object = reinterpret_steal<pybind11::object>(value_conv::cast(item, policy, parent));
                if (!object) return handle();
                PyList_SET_ITEM(l.ptr(), index++, object.release().ptr());
            }
            return l.release();
        }
    }

    PYBIND11_TYPE_CASTER(Type, const_name("List[") + value_conv::name + const_name("]"));

private:
    // The casters of the alternatives, each made when an item first needs it.
    class ExactLoads {
    public:
        // Appends the item when its class is exactly an alternative's; false otherwise.
        bool append(handle item, bool convert, Type& out) {
            if constexpr ((std::is_base_of<trelk::python::detail::ViewCaster<A>, make_caster<A>>::value && ...)) {
                // Lists hold runs of one class: the last class found is asked first.
                PyTypeObject* const type = Py_TYPE(item.ptr());
                if (type != lastType_) {
                    const std::size_t index = trelk::python::detail::AlternativeClasses<A...>::find(type);
                    if (index == sizeof...(A)) return false;
                    lastType_ = type;  // an alternative's bound class, which lives on
                    lastIndex_ = index;
                }
                return appendAt(lastIndex_, item, convert, out, std::index_sequence_for<A...>{});
            } else {
                return false;
            }
        }

        // After a conversion by other means, which may have run Python code.
        void otherCodeMayHaveRun() { viewsChecked_ = false; }

    private:
        template <std::size_t... I>
        bool appendAt(std::size_t index, handle item, bool convert, Type& out, std::index_sequence<I...>) {
            bool appended = false;
            (void)((index == I && ((appended = appendAs<I>(item, convert, out)), true)) || ...);
            return appended;
        }

        template <std::size_t I>
        bool appendAs(handle item, bool convert, Type& out) {
            using U = std::variant_alternative_t<I, Value>;
            // An object holding its value while no view lives: the value the caster reaches.
            // Views are made by Python code only, so their count is read again only after
            // a conversion that may have run some.
            const auto* object = reinterpret_cast<const instance*>(item.ptr());
            if (!viewsChecked_) {
                noViews_ = trelk::python::detail::liveViews() == 0;
                viewsChecked_ = true;
            }
            if (object->simple_layout && object->simple_value_holder[0] != nullptr && noViews_) {
                out.emplace_back(std::in_place_index<I>, *static_cast<const U*>(object->simple_value_holder[0]));
                return true;
            }
            auto& caster = std::get<I>(casters_);
            if (!caster) caster.emplace();
            viewsChecked_ = false;
            if (!caster->load(item, convert)) return false;
            out.emplace_back(std::in_place_index<I>, cast_op<U>(std::move(*caster)));
            return true;
        }

        std::tuple<std::optional<make_caster<A>>...> casters_;
        PyTypeObject* lastType_ = nullptr;
        std::size_t lastIndex_ = 0;
        bool viewsChecked_ = false;
        bool noViews_ = false;
    };
};

}  // namespace pybind11::detail
