// Guarded `__init__` of generated classes: calling it on an object that already holds a
// value makes a new value from the arguments and moves it into the object's own.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <typeinfo>
#include <utility>

namespace trelk::python {

namespace py = pybind11;

// Moves the value at source (a T) into the one at target (a T).
using ResetValue = void (*)(void* target, void* source);
// Makes `__init__` of the class (of the native type `type`) safe to call on an object that
// already holds a value (a view, an object of a list made in one pass, any object made
// before): the arguments build a new value first, which then replaces the object's own
// in place (a view's part in its owner) with `reset`; without `reset` such a call raises
// TypeError. Call once the class's constructors are defined.
void guardInitialisation(py::handle cls, const std::type_info& type, ResetValue reset);

// Sets the Python error of the exception being handled, as the binding library does.
void raiseCurrent();

template <class T>
ResetValue resetValue() {
    if constexpr (std::is_move_assignable<T>::value)
        return [](void* target, void* source) { *static_cast<T*>(target) = std::move(*static_cast<T*>(source)); };
    else
        return nullptr;
}

}  // namespace trelk::python
