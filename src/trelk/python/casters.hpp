// Conversions the binding library lacks. An appending inserter parameter (a function
// that writes its results through std::back_inserter) takes a Python list: what the
// function appends is added to that list when the call ends.
#pragma once

#include <pybind11/pybind11.h>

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

}  // namespace pybind11::detail
