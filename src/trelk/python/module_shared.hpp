// What the Python modules of a process (velto, velto_sim, veltogui) share although each
// holds its own copy of trelk: the object of the module loaded first, which pybind11's data
// shared by every module of the interpreter keeps under a key.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>

namespace trelk::python {

// The object filed under `key` by the module loaded first; `own`, filed there, when this
// module is the first.
template <class T>
T& firstLoaded(const char* key, T& own) {
    if (void* first = pybind11::get_shared_data(key)) return *static_cast<T*>(first);
    pybind11::set_shared_data(key, const_cast<std::remove_const_t<T>*>(&own));
    return own;
}

}  // namespace trelk::python
