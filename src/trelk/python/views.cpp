/*
 * Makes Python objects that point at a part inside another object's value without owning it, and
 * finds that part again before it is used. makeView enters each view in a table under its address,
 * with its owner and path, and a weak-reference callback takes the entry out when the view dies.
 * resolveView walks from the owner down the path to refresh the pointer; resolveAs builds on it to
 * give a typed pointer. The table has no lock of its own, so callers must hold the interpreter
 * lock.
 */
#include "trelk/python/views.hpp"

#include "trelk/python/dictionary_assignment.hpp"

#include <Python.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace trelk::python::detail {

namespace {
struct View {
    // A strong reference: the owner outlives the view, though the part inside it may still go
    // away.
    py::object owner;
    const std::type_info* ownerType;
    PathPtr path;
    py::object watch;  // a weak reference to the view whose callback forgets it
};

// Live views by their Python object.
std::unordered_map<PyObject*, View>& views() {
    // Never destroyed, so no Python reference is dropped by static destruction after the
    // interpreter has ended.
    static auto* table = new std::unordered_map<PyObject*, View>();
    return *table;
}

// The key is the view's address as an integer, since the view itself can no longer be reached when
// the callback runs.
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

// Returns the slot itself, so assigning to it repoints the Python object.
void*& valueOf(py::handle object) {
    return reinterpret_cast<py::detail::instance*>(object.ptr())->get_value_and_holder().value_ptr();
}

// Parents step first: for a path c with parent b, whose parent is a, the steps run a, b, c, each
// starting from the previous result.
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
    // Keeps the view's deallocation from destroying a part that belongs to the owner.
    reinterpret_cast<py::detail::instance*>(view.ptr())->owned = false;
    valueOf(view) = part;
    // An address, not a reference: a callback holding the view would keep it alive forever.
    py::object key = checked(PyLong_FromVoidPtr(view.ptr()));
    py::object forget = checked(PyCFunction_New(&forgetDefinition, key.ptr()));
    py::object watch = checked(PyWeakref_NewRef(view.ptr(), forget.ptr()));
    // The weak reference must be stored too, because one that dies before its object never calls
    // back.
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
    // Cleared first, so a failure below leaves the view empty instead of pointing at a stale
    // place.
    value = nullptr;
    // The owner may itself be a view; recursion refreshes the chain from its outermost object
    // inward.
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
        // With several bound bases, one base without a value is enough to count as missing.
        for (const auto& holder : py::detail::values_and_holders(instance)) missing = missing || !holder.value_ptr();
    }
    // A view may be null after a failed resolve, which is no sign of a skipped __init__.
    if (!missing || isView(object)) return;
    const auto* info = py::detail::get_type_info(type);
    if (info == nullptr || !PyObject_TypeCheck(pointer, info->type)) return;
    throw py::type_error(std::string(Py_TYPE(pointer)->tp_name) + " object has no value: its __init__() was not called");
}

// The view is resolved first, as the later steps read the pointer it refreshes.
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
    // Strong references are gathered before resolving, so the table is not being iterated if it
    // changes meanwhile.
    for (const auto& [object, view] : views())
        if (valueOf(object) == part) candidates.push_back(py::reinterpret_borrow<py::object>(object));
    for (const auto& candidate : candidates) {
        // Looked up anew for each candidate, as resolving an earlier one may have altered the
        // table.
        const auto found = views().find(candidate.ptr());
        if (found == views().end() || found->second.path->memberName == nullptr) continue;
        const char* name = found->second.path->memberName;
        try {
            resolveView(candidate);
        } catch (const py::error_already_set&) {
            // The part is gone for this view, so the next candidate is tried.
            continue;
        } catch (const std::exception&) {
            continue;
        }
        if (valueOf(candidate) == part) return name;
    }
    return nullptr;
}

// Returns quietly for valid UTF-8 and for objects that are neither bytes nor bytearray.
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
    // Invalid bytes become lone surrogates here, 0xff turning into U+DCFF, so decoding gets past
    // them.
    text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(data, size, "surrogateescape"));
    if (!text) throw py::error_already_set();
    // The result is dropped, but an exception raised here replaces the ValueError below.
    toDict(text);
    throw py::value_error("bytes for a string must be UTF-8");
}

// Never returns normally; typeText is called just for owners registered through
// noneIsIncompatible.
void refuseNone(const std::type_info& owner, std::string_view (*typeText)()) {
    if (refusesNone(owner)) throw py::type_error("incompatible function arguments: None is no " + std::string(typeText()));
    throw std::runtime_error("");
}

void raiseKeyError(py::object key) {
    // The key object itself becomes the exception's argument, not a text made from it.
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

}  // namespace trelk::python::detail
