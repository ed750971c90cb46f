#include "trelk/python/local.hpp"

#include <Python.h>

#include <typeindex>
#include <unordered_set>

namespace trelk::python {

namespace {
py::module& rootSlot() {
    static py::module* slot = new py::module();
    return *slot;
}

// Filled while the library loads, read under the interpreter lock afterwards.
std::unordered_set<std::type_index>& noneIsNoValueTypes() {
    static auto* types = new std::unordered_set<std::type_index>();
    return *types;
}
}  // namespace

bool noneIsNoValue(const std::type_info& type) {
    noneIsNoValueTypes().insert(type);
    return true;
}

py::module& rootModule() { return rootSlot(); }
void setRootModule(const py::module& module) { rootSlot() = module; }

py::dict toDict(const py::handle& value) {
    if (py::isinstance<py::dict>(value)) return py::reinterpret_borrow<py::dict>(value);
    PyObject* result = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr(), nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(result);
}

void defineEnumSetState(py::object& cls, const py::cpp_function& setState) {
    const py::handle function = py::detail::get_function(setState);
    auto record = py::reinterpret_borrow<py::capsule>(PyCFunction_GET_SELF(function.ptr()));
    record.get_pointer<py::detail::function_record>()->is_constructor = false;
    py::setattr(cls, "__setstate__", setState);
}

void printDictionaryFailure(const char* member, const std::string& typeText) {
    try {
        py::print("Failed reading dictionary member '", member, "'", "Value could not be casted to the expected type",
                  "(", typeText, ")", " nor to a sub-dictionary.");
    } catch (const py::error_already_set&) {
    } catch (...) {
    }
}

namespace detail {
bool loadSelf(py::detail::function_call& call, void*& self) {
    py::detail::type_caster_generic caster(*static_cast<const std::type_info*>(call.func.data[0]));
    if (!caster.load(call.args[0], call.args_convert[0])) return false;
    self = caster.value;
    return true;
}

bool givesNoneForNoValue(const py::detail::function_call& call, const std::type_info* const* types, std::size_t count) {
    for (std::size_t i = 0; i < count && i + 1 < call.args.size(); ++i)
        if (call.args[i + 1].is_none() && noneIsNoValueTypes().count(*types[i]) != 0) return true;
    return false;
}
}  // namespace detail

std::pair<py::module, std::string> Local::bindingDetails(const std::string& registeredName, py::module start) {
    const std::vector<std::string> parts = splitNamespaceString(registeredName);
    if (parts.size() == 1) return {start, parts.front()};
    py::module current = start;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (py::hasattr(current, part.c_str())) {
            py::object attribute = current.attr(part.c_str());
            if (!PyModule_Check(attribute.ptr()))
                throw std::runtime_error("An invalid namespace has been bound at compile time!");
            current = py::reinterpret_borrow<py::module>(attribute);
        } else {
            const char* base = PyModule_GetName(current.ptr());
            if (base == nullptr) throw py::error_already_set();
            const std::string full = std::string(base) + "." + part;
            PyObject* created = PyImport_AddModule(full.c_str());
            if (created == nullptr) throw py::error_already_set();
            py::module sub = py::reinterpret_borrow<py::module>(created);
            if (PyObject_SetAttrString(current.ptr(), part.c_str(), created) != 0) throw py::error_already_set();
            current = sub;
        }
    }
    return {current, parts.back()};
}

}  // namespace trelk::python
