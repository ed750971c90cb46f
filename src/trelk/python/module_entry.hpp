// The entry of each of velto's Python modules. Imported first in a sub-interpreter, a module
// refuses with ImportError before the binding library starts (its start-up there waits for
// the interpreter lock its own thread holds), and its objects would be that one's, gone with it.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

namespace trelk::python {

// False, with ImportError set, outside the main interpreter.
inline bool importedInMainInterpreter(const char* module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_Format(PyExc_ImportError,
                 "%s is imported in the main interpreter first: the binding library does not support its modules in "
                 "sub-interpreters",
                 module);
    return false;
}

}  // namespace trelk::python

// PYBIND11_MODULE, refused first outside the main interpreter.
#define VELTO_MODULE(name, variable)                                                                 \
    static ::pybind11::module_::module_def velto_module_def_##name;                                 \
    static void velto_module_init_##name(::pybind11::module_&);                                     \
    PYBIND11_PLUGIN_IMPL(name) {                                                                     \
        PYBIND11_CHECK_PYTHON_VERSION                                                                \
        if (!::trelk::python::importedInMainInterpreter(#name)) return nullptr;                      \
        PYBIND11_ENSURE_INTERNALS_READY                                                              \
        auto m = ::pybind11::module_::create_extension_module(#name, nullptr, &velto_module_def_##name); \
        try {                                                                                        \
            velto_module_init_##name(m);                                                             \
            return m.ptr();                                                                          \
        }                                                                                            \
        PYBIND11_CATCH_INIT_EXCEPTIONS                                                               \
    }                                                                                                \
    void velto_module_init_##name(::pybind11::module_&(variable))
