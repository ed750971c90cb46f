#include "trelk/python/dictionary_assignment.hpp"

#include "trelk/node/thread_end.hpp"
#include "trelk/python/init_guard.hpp"
#include "trelk/python/local_table.hpp"
#include "trelk/reflect/scope_guard.hpp"

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

namespace trelk::python {

py::dict toDict(const py::handle& value) {
    if (py::isinstance<py::dict>(value)) return py::reinterpret_borrow<py::dict>(value);
    PyObject* result = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr(), nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(result);
}

bool isMapping(const py::handle& value) {
    return PyDict_Check(value.ptr()) || PyObject_HasAttrString(value.ptr(), "keys") == 1;
}

void refuseDictionary(const std::string& typeText) {
    throw py::type_error("A dictionary sets the members of a record; " + typeText + " has none.");
}

namespace {
std::string failureLine(const char* member, const std::string& typeText) {
    return "Failed reading dictionary member ' " + std::string(member) +
           " ' Value could not be casted to the expected type ( " + typeText + " )  nor to a sub-dictionary.";
}

// Raises the failure of a member's step as the Python error it stands for, of the same
// type, its text led by the member's line (the error as it was where that type cannot be
// made from a text).
[[noreturn]] void raiseNamed(const std::exception_ptr& failure, const std::string& line) {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        raiseCurrent();
    }
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    py::object kind = py::reinterpret_steal<py::object>(type), cause = py::reinterpret_steal<py::object>(value),
               traceback = py::reinterpret_steal<py::object>(trace);
    std::string text;
    if (cause) {
        py::object said = py::reinterpret_steal<py::object>(PyObject_Str(cause.ptr()));
        const char* utf8 = said ? PyUnicode_AsUTF8(said.ptr()) : nullptr;
        if (utf8 != nullptr) text = utf8;
        PyErr_Clear();
    }
    const std::string message = text.empty() ? line : line + "\n" + text;
    py::object named = py::reinterpret_steal<py::object>(PyObject_CallFunction(kind.ptr(), "s", message.c_str()));
    if (named) {
        if (cause) PyException_SetCause(named.ptr(), cause.release().ptr());
        PyErr_SetObject(kind.ptr(), named.ptr());
    } else {
        PyErr_Clear();
        PyErr_Restore(kind.release().ptr(), cause.release().ptr(), traceback.release().ptr());
    }
    throw py::error_already_set();
}

// Pairs (what dict() takes besides a mapping) stand for a dictionary only when each names a
// member: rows of numbers are no dictionary of a tensor.
void requireNamedMembers(const LocalTable& table, const py::dict& values, std::string (*typeText)()) {
    for (auto item : values) {
        bool named = false;
        if (PyUnicode_Check(item.first.ptr()))
            for (const LocalMember& member : table)
                if (PyUnicode_CompareWithASCIIString(item.first.ptr(), member.name) == 0) named = true;
        if (!named)
            throw py::value_error("Value converts neither to " + typeText() + " nor to a dictionary of its members: " +
                                  py::repr(item.first).cast<std::string>() + " names no member.");
    }
}

DictionaryWrite memberWrite(const LocalMember& member, const py::object& value, const std::type_info& owner) {
    const LocalValue& type = *member.value;
    if (auto converted = type.convert(value, owner, member.name)) return {&member, std::move(converted), {}};
    // In the form the member's property takes too (a tensor's nested lists).
    if (member.convertShown != nullptr)
        if (auto shown = member.convertShown(value, owner, member.name)) return {&member, std::move(shown), {}, true};
    if (type.table == nullptr) {
        toDict(value);
        refuseDictionary(type.dictionaryText());
    }
    return {&member, nullptr, dictionaryWrites(type.table(), value, type.dictionaryText)};
}
}  // namespace

DictionaryWrites dictionaryWrites(const LocalTable& table, const py::handle& given, std::string (*typeText)()) {
    const bool pairs = !isMapping(given);
    const py::dict values = toDict(given);
    // An empty sequence ([], ()) is no dictionary of a record: it is of the wrong type.
    if (pairs && values.empty())
        throw py::type_error("Value converts neither to " + typeText() + " nor to a dictionary of its members: " +
                             py::repr(given).cast<std::string>() + " names no member.");
    if (pairs) requireNamedMembers(table, values, typeText);
    DictionaryWrites writes;
    for (const LocalMember& member : table) {
        if (member.value->convert == nullptr) continue;
        py::str key(member.name);
        if (!values.contains(key)) continue;
        py::object value = values[key];
        const std::exception_ptr failure = failureOf([&] { writes.push_back(memberWrite(member, value, *table.type)); });
        if (failure) raiseNamed(failure, failureLine(member.name, member.value->dictionaryText()));
    }
    return writes;
}

namespace {
// A member's value before a write, put back when a later one fails.
struct Undo {
    const LocalMember* member;
    void* target;
    std::shared_ptr<void> old;
};
}  // namespace

void applyDictionary(void* target, const DictionaryWrites& writes) {
    std::vector<Undo> undo;
    OnScopeFailure restore([&undo] {
        for (auto& action : undo) {
            try {
                action.member->write(action.target, action.old.get());
            } catch (...) {
            }
        }
    });
    for (const auto& write : writes) {
        const LocalMember& member = *write.member;
        undo.push_back(Undo{&member, target, member.value->copy(member.of(target))});
        if (write.shown) {
            member.writeShown(target, member.member, write.value.get());
        } else if (write.value) {
            const std::shared_ptr<void> value = member.value->copy(write.value.get());
            member.write(target, value.get());
        } else {
            applyDictionary(member.of(target), write.inner);
        }
        if (member.check != nullptr) member.check(member.member, member.of(target));
    }
    // Every entry of a table carries its owner's rule.
    if (!writes.empty() && writes.front().member->checkOwner != nullptr) writes.front().member->checkOwner(target);
}

}  // namespace trelk::python
