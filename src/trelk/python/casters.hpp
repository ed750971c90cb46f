// Conversions the binding library lacks or gets wrong. An appending inserter parameter (a
// function that writes its results through std::back_inserter) takes a Python list: what
// the function appends is added to that list when the call ends. A fixed-size array is
// converted from a snapshot of the sequence, a vector with the sequence's length asked
// once. A vector of 64-bit words becomes its list of ints without a conversion per word.
// Every unit that binds includes this header.
#pragma once

#include "trelk/python/record_list.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace pybind11::detail {

template <class T, class A>
class type_caster<std::back_insert_iterator<std::vector<T, A>>> {
public:
    using Inserter = std::back_insert_iterator<std::vector<T, A>>;
    static constexpr auto name = const_name("List[") + make_caster<T>::name + const_name("]");

    type_caster() = default;
    type_caster(const type_caster&) = delete;
    type_caster& operator=(const type_caster&) = delete;
    // Runs after the call, with the interpreter lock held; a failed append ends it.
    ~type_caster() {
        if (!target_) return;
        for (const T& item : collected_) {
            object value = reinterpret_steal<object>(make_caster<T>::cast(item, return_value_policy::copy, handle()));
            if (!value || PyList_Append(target_.ptr(), value.ptr()) != 0) {
                PyErr_Clear();
                return;
            }
        }
    }

    bool load(handle source, bool) {
        if (!source || !PyList_Check(source.ptr())) return false;
        target_ = reinterpret_borrow<list>(source);
        return true;
    }

    template <class>
    using cast_op_type = Inserter;
    operator Inserter() { return std::back_inserter(collected_); }

private:
    list target_ = reinterpret_steal<list>(handle());
    std::vector<T, A> collected_;
};

// The list of a container's items, each converted by Conv; null when one fails.
template <class Conv, class Source>
handle listOf(Source&& source, return_value_policy policy, handle parent) {
    list items(source.size());
    ssize_t index = 0;
    for (auto&& item : source) {
        auto converted = reinterpret_steal<object>(Conv::cast(forward_like<Source>(item), policy, parent));
        if (!converted) return handle();
        PyList_SET_ITEM(items.ptr(), index++, converted.release().ptr());
    }
    return items.release();
}

// A fixed-size array from any sequence, as the binding library takes it. The library's own
// conversion asks the length once and then iterates, so a sequence whose length grows on
// the way writes past the array. Here the sequence is copied into a tuple first, and what
// is converted is what the tuple holds.
template <class Type, std::size_t Size>
struct array_caster<std::array<Type, Size>, Type, false, Size> {
    using value_conv = make_caster<Type>;
    using ArrayType = std::array<Type, Size>;

    bool load(handle source, bool convert) {
        if (!isinstance<sequence>(source)) return false;
        const tuple items = reinterpret_steal<tuple>(PySequence_Tuple(source.ptr()));
        if (!items) throw error_already_set();
        if (items.size() != Size) return false;
        for (std::size_t i = 0; i < Size; ++i) {
            value_conv item;
            if (!item.load(PyTuple_GET_ITEM(items.ptr(), static_cast<ssize_t>(i)), convert)) return false;
            value[i] = cast_op<Type&&>(std::move(item));
        }
        return true;
    }

    template <class T>
    static handle cast(T&& source, return_value_policy policy, handle parent) {
        return listOf<value_conv>(std::forward<T>(source), policy, parent);
    }

    PYBIND11_TYPE_CASTER(ArrayType,
                         const_name("List[") + value_conv::name + const_name("[") + const_name<Size>() +
                             const_name("]") + const_name("]"));
};

// A vector from any sequence but text and bytes, as the binding library takes it, with its
// length asked once. The library asks again for the end of its loop and leaves a failure
// of that second answer set while it looks up the first item, which then fails with a
// SystemError in place of the sequence's own error.
template <class Type, class Alloc>
struct list_caster<std::vector<Type, Alloc>, Type> {
    using value_conv = make_caster<Type>;
    using Vector = std::vector<Type, Alloc>;

    bool load(handle source, bool convert) {
        if (!isinstance<sequence>(source) || isinstance<bytes>(source) || isinstance<str>(source)) return false;
        const ssize_t size = PySequence_Size(source.ptr());
        if (size < 0) throw error_already_set();
        value.clear();
        value.reserve(static_cast<std::size_t>(size));
        for (ssize_t i = 0; i < size; ++i) {
            const object item = reinterpret_steal<object>(PySequence_GetItem(source.ptr(), i));
            if (!item) throw error_already_set();
            value_conv conv;
            if (!conv.load(item, convert)) return false;
            value.push_back(cast_op<Type&&>(std::move(conv)));
        }
        return true;
    }

    template <class T>
    static handle cast(T&& source, return_value_policy policy, handle parent) {
        if (!std::is_lvalue_reference<T>::value) policy = return_value_policy_override<Type>::policy(policy);
        return listOf<value_conv>(std::forward<T>(source), policy, parent);
    }

    PYBIND11_TYPE_CASTER(Vector, const_name("List[") + value_conv::name + const_name("]"));
};

template <>
struct type_caster<std::vector<std::uint64_t>> : list_caster<std::vector<std::uint64_t>, std::uint64_t> {
    template <class T>
    static handle cast(T&& source, return_value_policy, handle) {
        return trelk::python::unsignedIntList(source.data(), source.size()).release();
    }
};

}  // namespace pybind11::detail
