/*
 * Keeps the root module and turns a registered name into the module a class belongs in and its
 * short name, walking the namespace parts from a start module and making submodules that do not
 * exist yet.
 */
#include "trelk/python/local.hpp"

#include "trelk/python/released_lock.hpp"

#include <Python.h>

#include <string>
#include <vector>

namespace trelk::python {

namespace {
py::module& rootSlot() {
    // Never deleted, so no static destructor drops a Python reference after the interpreter has
    // ended.
    static py::module* slot = new py::module();
    return *slot;
}
}  // namespace

py::module& rootModule() { return rootSlot(); }
void setRootModule(const py::module& module) { rootSlot() = module; }

std::pair<py::module, std::string> Local::bindingDetails(const std::string& registeredName, py::module start) {
    const std::vector<std::string> parts = splitNamespaceString(registeredName);
    if (parts.size() == 1) return {start, parts.front()};
    py::module current = start;
    // The last part is not walked: parts a, b, C from module velto give velto.a, then velto.a.b,
    // and the result is velto.a.b with C.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& part = parts[i];
        // A lookup or write in a module may run the program's code (its class's __getattr__,
        // __setattr__).
        if (stoppedHere([&] { return py::hasattr(current, part.c_str()); })) {
            py::object attribute = stoppedHere([&] { return py::object(current.attr(part.c_str())); });
            if (!PyModule_Check(attribute.ptr()))
                throw std::runtime_error("An invalid namespace has been bound at compile time!");
            current = py::reinterpret_borrow<py::module>(attribute);
        } else {
            const char* base = PyModule_GetName(current.ptr());
            if (base == nullptr) throw py::error_already_set();
            const std::string full = std::string(base) + "." + part;
            PyObject* created = PyImport_AddModule(full.c_str());
            if (created == nullptr) throw py::error_already_set();
            // PyImport_AddModule returns a borrowed reference; taking our own here keeps the
            // module alive while the write below may run Python code.
            py::module sub = py::reinterpret_borrow<py::module>(created);
            if (stoppedHere([&] { return PyObject_SetAttrString(current.ptr(), part.c_str(), created); }) != 0)
                throw py::error_already_set();
            current = sub;
        }
    }
    return {current, parts.back()};
}

}  // namespace trelk::python
