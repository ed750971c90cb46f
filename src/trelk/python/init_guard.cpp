/*
 * Swaps the C function behind a class's `__init__` for one that looks at the object first. An
 * object without a value goes on to the binding library's overload dispatch; for one that has a
 * value, a fresh object is built from the same arguments and its value moved across. The move
 * function comes from a table keyed by native type, which guardInitialisation fills as it installs
 * the swap.
 */
#include "trelk/python/init_guard.hpp"

#include "trelk/node/thread_end.hpp"
#include "trelk/python/views.hpp"

#include <Python.h>

#include <typeindex>
#include <unordered_map>

namespace trelk::python {

namespace {
// The binding library's dispatch of a call among a function object's overloads, reached
// from outside its class.
struct OverloadDispatch : py::cpp_function {
    static PyObject* call(PyObject* record, PyObject* args, PyObject* kwargs) { return dispatcher(record, args, kwargs); }
    static PyCFunction function() { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatcher)); }
};

// How the objects of a class with a guarded __init__ are made anew; null: they are not.
std::unordered_map<std::type_index, ResetValue>& resets() {
    static auto* table = new std::unordered_map<std::type_index, ResetValue>();
    return *table;
}

// A new value from the arguments (an object of the class made by calling it), moved into
// the object's own once every argument is converted.
PyObject* initialiseAgain(PyObject* object, const py::detail::type_info* info, PyObject* args, PyObject* kwargs) {
    const auto reset = resets().find(std::type_index(*info->cpptype));
    if (reset == resets().end() || reset->second == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s.__init__() cannot make an object that already holds a value anew",
                     info->type->tp_name);
        return nullptr;
    }
    bool made = false;
    const std::exception_ptr failure = failureOf([&] {
        const Py_ssize_t count = PyTuple_GET_SIZE(args);
        py::object rest = py::reinterpret_steal<py::object>(PyTuple_GetSlice(args, 1, count));
        if (!rest) return;
        // Calls the bound class itself, even for an object of a Python subclass. The fresh object
        // holds no value yet, so its own `__init__` takes the ordinary dispatch and does not come
        // back here.
        py::object fresh = py::reinterpret_steal<py::object>(
            PyObject_Call(reinterpret_cast<PyObject*>(info->type), rest.ptr(), kwargs));
        if (!fresh) return;
        void* source = detail::resolveAs(fresh, *info->cpptype);
        void* target = detail::resolveAs(object, *info->cpptype);
        reset->second(target, source);
        made = true;
    });
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            raiseCurrent();
        }
        return nullptr;
    }
    // The slice or the call failed and has already set the Python error.
    if (!made) return nullptr;
    Py_RETURN_NONE;
}

PyObject* guardedInit(PyObject* record, PyObject* args, PyObject* kwargs) {
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0) {
        PyObject* object = PyTuple_GET_ITEM(args, 0);
        const auto* function = py::reinterpret_borrow<py::capsule>(record).get_pointer<py::detail::function_record>();
        auto* scope = reinterpret_cast<PyTypeObject*>(function->scope.ptr());
        const auto* info = py::detail::get_type_info(scope);
        if (info != nullptr && PyObject_TypeCheck(object, scope)) {
            auto* instance = reinterpret_cast<py::detail::instance*>(object);
            const auto holder = instance->get_value_and_holder(info, false);
            // Reached when a bound base's `__init__` is called on an object of a bound derived
            // class: the type check passes, but the instance has no slot for the base.
            if (holder.inst == nullptr) {
                PyErr_Format(PyExc_TypeError, "%s.__init__() cannot make a %s object", info->type->tp_name,
                             Py_TYPE(object)->tp_name);
                return nullptr;
            }
            // During `T(1)` nothing is held yet and the call is dispatched; a later
            // `p.__init__(2)` on that object finds its value here and replaces it.
            if (holder.value_ptr() != nullptr || holder.holder_constructed() || holder.instance_registered() ||
                detail::isView(object))
                return initialiseAgain(object, info, args, kwargs);
        }
    }
    return OverloadDispatch::call(record, args, kwargs);
}
}  // namespace

void raiseCurrent() {
    // Translators rethrow the current exception, so this must run inside a catch block. The
    // module's own translators go before the shared ones.
    if (py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators))
        return;
    if (py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators)) return;
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
}

void guardInitialisation(py::handle cls, const std::type_info& type, ResetValue reset) {
    resets()[std::type_index(type)] = reset;
    // Only the class's own dictionary is searched, so an inherited `__init__` is not touched
    // through a subclass.
    PyObject* own = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, "__init__");
    if (own == nullptr) return;
    const py::handle function = py::detail::get_function(own);
    if (!function || !PyCFunction_Check(function.ptr())) return;
    PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml;
    // The overloads share this one definition, so a single swap covers them; a second call finds
    // the pointer changed and leaves it.
    if (definition->ml_meth == OverloadDispatch::function())
        definition->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guardedInit));
}

}  // namespace trelk::python
