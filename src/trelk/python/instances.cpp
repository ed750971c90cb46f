#include "trelk/python/instances.hpp"

#include <pybind11/pybind11.h>

#include <Python.h>

namespace trelk::python {

namespace py = pybind11;

namespace {
newfunc baseNew = nullptr;
destructor baseDealloc = nullptr;

// The binding library's dealloc clears the weak references while the collector still tracks
// the instance: a collection in one of their callbacks would find it unreachable and free it
// a second time. Untracked first, as the interpreter's own types do.
void deallocUntracked(PyObject* object) {
    if (PyObject_IS_GC(object)) PyObject_GC_UnTrack(object);
    baseDealloc(object);
}

int refuseClassChange(PyObject* object, PyObject* name, PyObject* value) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__class__") == 0) {
        PyErr_Format(PyExc_TypeError, "__class__ assignment is not supported for '%.200s' objects",
                     Py_TYPE(object)->tp_name);
        return -1;
    }
    return PyObject_GenericSetAttr(object, name, value);
}

// The binding library fails with a C++ exception for a class that has no bound type among
// its bases (the base itself), which would end the process here.
PyObject* newInstance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (py::detail::all_type_info(type).empty()) {
        // The reduction of pickle protocols 0 and 1 calls the base with the object.
        if (args != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1)
            PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(PyTuple_GET_ITEM(args, 0))->tp_name);
        else
            PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances", type->tp_name);
        return nullptr;
    }
    return baseNew(type, args, kwargs);
}

void protectClass(PyTypeObject* type) {
    if (type->tp_setattro == PyObject_GenericSetAttr) type->tp_setattro = &refuseClassChange;
    if (type->tp_dealloc == baseDealloc) type->tp_dealloc = &deallocUntracked;
    py::object subclasses = py::reinterpret_steal<py::object>(PyObject_CallMethod(reinterpret_cast<PyObject*>(type), "__subclasses__", nullptr));
    if (!subclasses) throw py::error_already_set();
    for (py::handle subclass : subclasses) protectClass(reinterpret_cast<PyTypeObject*>(subclass.ptr()));
}
}  // namespace

void protectInstances() {
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (base->tp_new != &newInstance) {
        baseNew = base->tp_new;
        base->tp_new = &newInstance;
        baseDealloc = base->tp_dealloc;
    }
    protectClass(base);
}

}  // namespace trelk::python
