#include "trelk/python/local.hpp"

#include <Python.h>

#include <string>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>

namespace trelk::python {

namespace {
py::module& rootSlot() {
    static py::module* slot = new py::module();
    return *slot;
}

// Types registered while the library loads, one set per use; read under the interpreter
// lock afterwards.
enum class TypeSet { noneIsNoValue, noneIsIncompatible };
std::unordered_set<std::type_index>& registered(TypeSet set) {
    static auto* sets = new std::unordered_set<std::type_index>[2];
    return sets[static_cast<int>(set)];
}
}  // namespace

bool noneIsNoValue(const std::type_info& type) {
    registered(TypeSet::noneIsNoValue).insert(type);
    return true;
}

bool noneIsIncompatible(const std::type_info& owner) {
    registered(TypeSet::noneIsIncompatible).insert(owner);
    return true;
}

bool refusesNone(const std::type_info& owner) { return registered(TypeSet::noneIsIncompatible).count(owner) != 0; }

py::module& rootModule() { return rootSlot(); }
void setRootModule(const py::module& module) { rootSlot() = module; }

py::dict toDict(const py::handle& value) {
    if (py::isinstance<py::dict>(value)) return py::reinterpret_borrow<py::dict>(value);
    PyObject* result = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr(), nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(result);
}

namespace {
// The values of the enumerations' entries, by address; they live as long as their classes.
std::unordered_map<const void*, std::string>& constants() {
    static auto* values = new std::unordered_map<const void*, std::string>();
    return *values;
}
}  // namespace

void defineEnumSetState(py::object& cls, const py::cpp_function& setState) {
    const py::handle function = py::detail::get_function(setState);
    auto record = py::reinterpret_borrow<py::capsule>(PyCFunction_GET_SELF(function.ptr()));
    record.get_pointer<py::detail::function_record>()->is_constructor = false;
    py::setattr(cls, "__setstate__", setState);
    const auto* info = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    const std::string text = std::string(info->type->tp_name) + ".__setstate__() cannot change a constant";
    for (auto entry : py::reinterpret_borrow<py::dict>(cls.attr("__entries")))
        constants()[detail::resolveAs(py::reinterpret_borrow<py::tuple>(entry.second)[0], *info->cpptype)] = text;
}

void refuseConstantState(const void* value) {
    const auto found = constants().find(value);
    if (found != constants().end()) throw py::type_error(found->second);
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

namespace {
struct View {
    py::object owner;
    const std::type_info* ownerType;
    PathPtr path;
    py::object watch;  // a weak reference to the view whose callback forgets it
};

// Live views by their Python object.
std::unordered_map<PyObject*, View>& views() {
    static auto* table = new std::unordered_map<PyObject*, View>();
    return *table;
}

PyObject* forgetView(PyObject* key, PyObject*) {
    auto& table = views();
    auto found = table.find(static_cast<PyObject*>(PyLong_AsVoidPtr(key)));
    if (found == table.end()) Py_RETURN_NONE;
    // Released once out of the table: the owner may go with it, and views it holds.
    View gone = std::move(found->second);
    table.erase(found);
    Py_RETURN_NONE;
}

PyMethodDef forgetDefinition{"forget_view", &forgetView, METH_O, nullptr};

void*& valueOf(py::handle object) {
    return reinterpret_cast<py::detail::instance*>(object.ptr())->get_value_and_holder().value_ptr();
}

void* locate(void* object, const Path& path) {
    if (path.parent) object = locate(object, *path.parent);
    return path.step(object, path);
}

py::object checked(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}
}  // namespace

py::object makeView(py::handle owner, const std::type_info& ownerType, PathPtr path, void* part,
                    const std::type_info& type) {
    auto* info = py::detail::get_type_info(type, true);
    py::object view = checked(py::detail::make_new_instance(info->type));
    reinterpret_cast<py::detail::instance*>(view.ptr())->owned = false;
    valueOf(view) = part;
    py::object key = checked(PyLong_FromVoidPtr(view.ptr()));
    py::object forget = checked(PyCFunction_New(&forgetDefinition, key.ptr()));
    py::object watch = checked(PyWeakref_NewRef(view.ptr(), forget.ptr()));
    views()[view.ptr()] = View{py::reinterpret_borrow<py::object>(owner), &ownerType, std::move(path), std::move(watch)};
    return view;
}

void resolveView(py::handle object) {
    auto& table = views();
    if (table.empty()) return;
    auto found = table.find(object.ptr());
    if (found == table.end()) return;
    py::handle owner = found->second.owner;
    const std::type_info& ownerType = *found->second.ownerType;
    const PathPtr path = found->second.path;
    void*& value = valueOf(object);
    value = nullptr;
    resolveView(owner);
    py::detail::type_caster_generic caster(ownerType);
    if (!caster.load(owner, false) || caster.value == nullptr) throw py::reference_cast_error();
    value = locate(caster.value, *path);
}

std::size_t liveViews() { return views().size(); }

bool isView(py::handle object) {
    const auto& table = views();
    return !table.empty() && table.count(object.ptr()) != 0;
}

void requireValue(py::handle object, const std::type_info& type) {
    PyObject* const pointer = object.ptr();
    if (!PyObject_TypeCheck(pointer, reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base)))
        return;
    auto* instance = reinterpret_cast<py::detail::instance*>(pointer);
    bool missing = false;
    if (instance->simple_layout) {
        missing = instance->simple_value_holder[0] == nullptr;
    } else {
        for (const auto& holder : py::detail::values_and_holders(instance)) missing = missing || !holder.value_ptr();
    }
    if (!missing || isView(object)) return;
    const auto* info = py::detail::get_type_info(type);
    if (info == nullptr || !PyObject_TypeCheck(pointer, info->type)) return;
    throw py::type_error(std::string(Py_TYPE(pointer)->tp_name) + " object has no value: its __init__() was not called");
}

void* resolveAs(py::handle object, const std::type_info& type) {
    resolveView(object);
    requireValue(object, type);
    py::detail::type_caster_generic caster(type);
    if (!caster.load(object, false) || caster.value == nullptr) throw py::reference_cast_error();
    return caster.value;
}

const char* viewedMember(const void* part) {
    // A view of a part that went away may still point where another value now lives: a
    // candidate counts only when it resolves to that place again.
    std::vector<py::object> candidates;
    for (const auto& [object, view] : views())
        if (valueOf(object) == part) candidates.push_back(py::reinterpret_borrow<py::object>(object));
    for (const auto& candidate : candidates) {
        const auto found = views().find(candidate.ptr());
        if (found == views().end() || found->second.path->memberName == nullptr) continue;
        const char* name = found->second.path->memberName;
        try {
            resolveView(candidate);
        } catch (const py::error_already_set&) {
            continue;
        } catch (const std::exception&) {
            continue;
        }
        if (valueOf(candidate) == part) return name;
    }
    return nullptr;
}

void refuseNonUtf8(const py::handle& value) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(value.ptr()))
        data = PyBytes_AS_STRING(value.ptr()), size = PyBytes_GET_SIZE(value.ptr());
    else if (PyByteArray_Check(value.ptr()))
        data = PyByteArray_AS_STRING(value.ptr()), size = PyByteArray_GET_SIZE(value.ptr());
    else
        return;
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(data, size, nullptr));
    if (text) return;
    PyErr_Clear();
    text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(data, size, "surrogateescape"));
    if (!text) throw py::error_already_set();
    toDict(text);
    throw py::value_error("bytes for a string must be UTF-8");
}

void refuseNone(const std::type_info& owner, std::string_view (*typeText)()) {
    if (refusesNone(owner)) throw py::type_error("incompatible function arguments: None is no " + std::string(typeText()));
    throw std::runtime_error("");
}

void raiseKeyError(py::object key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

bool matchSelf(const py::detail::function_call& call) {
    const py::handle object = call.args[0];
    if (object.is_none()) return call.args_convert[0];
    const auto* info = py::detail::get_type_info(*static_cast<const std::type_info*>(call.func.data[0]));
    return info != nullptr && PyObject_TypeCheck(object.ptr(), info->type);
}

void* resolveSelf(const py::detail::function_call& call) {
    if (call.args[0].is_none()) return nullptr;
    return resolveAs(call.args[0], *static_cast<const std::type_info*>(call.func.data[0]));
}

bool givesNoneForNoValue(const py::detail::function_call& call, const std::type_info* const* types, std::size_t count) {
    for (std::size_t i = 0; i < count && i + 1 < call.args.size(); ++i)
        if (call.args[i + 1].is_none() && registered(TypeSet::noneIsNoValue).count(*types[i]) != 0) return true;
    return false;
}
}  // namespace detail

namespace {
// The binding library's call of a function object, reached from outside its class.
struct Dispatcher : py::cpp_function {
    static PyObject* call(PyObject* record, PyObject* args, PyObject* kwargs) { return dispatcher(record, args, kwargs); }
    static PyCFunction function() { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatcher)); }
};

// How the objects of a class with a guarded __init__ are made anew; null: they are not.
std::unordered_map<std::type_index, ResetValue>& resets() {
    static auto* table = new std::unordered_map<std::type_index, ResetValue>();
    return *table;
}

// Sets the Python error of the exception being handled, as the binding library does.
void raiseCurrent() {
    if (py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators))
        return;
    if (py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators)) return;
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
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
    try {
        const Py_ssize_t count = PyTuple_GET_SIZE(args);
        py::object rest = py::reinterpret_steal<py::object>(PyTuple_GetSlice(args, 1, count));
        if (!rest) return nullptr;
        py::object fresh = py::reinterpret_steal<py::object>(
            PyObject_Call(reinterpret_cast<PyObject*>(info->type), rest.ptr(), kwargs));
        if (!fresh) return nullptr;
        void* source = detail::resolveAs(fresh, *info->cpptype);
        void* target = detail::resolveAs(object, *info->cpptype);
        reset->second(target, source);
    } catch (...) {
        raiseCurrent();
        return nullptr;
    }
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
            if (holder.inst == nullptr) {
                PyErr_Format(PyExc_TypeError, "%s.__init__() cannot make a %s object", info->type->tp_name,
                             Py_TYPE(object)->tp_name);
                return nullptr;
            }
            if (holder.value_ptr() != nullptr || holder.holder_constructed() || holder.instance_registered() ||
                detail::isView(object))
                return initialiseAgain(object, info, args, kwargs);
        }
    }
    return Dispatcher::call(record, args, kwargs);
}
}  // namespace

void guardInitialisation(py::handle cls, const std::type_info& type, ResetValue reset) {
    resets()[std::type_index(type)] = reset;
    PyObject* own = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, "__init__");
    if (own == nullptr) return;
    const py::handle function = py::detail::get_function(own);
    if (!function || !PyCFunction_Check(function.ptr())) return;
    PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml;
    if (definition->ml_meth == Dispatcher::function())
        definition->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guardedInit));
}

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
