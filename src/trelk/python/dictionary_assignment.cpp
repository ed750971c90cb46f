#include "trelk/python/dictionary_assignment.hpp"

#include "trelk/node/thread_end.hpp"
#include "trelk/python/init_guard.hpp"
#include "trelk/python/local_table.hpp"
#include "trelk/reflect/scope_guard.hpp"

#include <Python.h>

#include <cstring>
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
// type, its text led by the member's line and followed by `tail`, where given (the error as
// it was where that type cannot be made from a text).
[[noreturn]] void raiseNamed(const std::exception_ptr& failure, const std::string& line, const std::string& tail = {}) {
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
    std::string message = line;
    for (const std::string* part : {static_cast<const std::string*>(&text), &tail})
        if (!part->empty()) message += (message.empty() ? "" : "\n") + *part;
    py::object named = py::reinterpret_steal<py::object>(PyObject_CallFunction(kind.ptr(), "s", message.c_str()));
    if (named) {
        if (cause && !line.empty()) PyException_SetCause(named.ptr(), cause.release().ptr());  // else its words are all there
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

// Whether two values that the json module reads have the same lists of the same lengths and
// the same dicts of the same keys, whatever their other values.
bool sameShape(const py::handle& given, const py::handle& written) {
    PyObject *const a = given.ptr(), *const b = written.ptr();
    if (PyDict_Check(a) || PyDict_Check(b)) {
        if (!PyDict_Check(a) || !PyDict_Check(b) || PyDict_Size(a) != PyDict_Size(b)) return false;
        for (auto item : py::reinterpret_borrow<py::dict>(a)) {
            PyObject* const other = PyDict_GetItemWithError(b, item.first.ptr());
            if (other == nullptr) {
                if (PyErr_Occurred() != nullptr) throw py::error_already_set();
                return false;
            }
            if (!sameShape(item.second, other)) return false;
        }
        return true;
    }
    if (PyList_Check(a) || PyList_Check(b)) {
        if (!PyList_Check(a) || !PyList_Check(b) || PyList_Size(a) != PyList_Size(b)) return false;
        for (Py_ssize_t i = 0; i < PyList_Size(a); ++i)
            if (!sameShape(PyList_GetItem(a, i), PyList_GetItem(b, i))) return false;
        return true;
    }
    return true;
}

enum class Shape { scalar, list, dict };
Shape shapeOf(const py::handle& value) {
    return PyDict_Check(value.ptr()) ? Shape::dict : PyList_Check(value.ptr()) ? Shape::list : Shape::scalar;
}

// A value of the member's type read from `value` in the form to_json writes it, exactly
// that form (from_json's reader passes over what it does not read); else null, with the
// line that names the form in `form`.
std::shared_ptr<void> fromJsonForm(const LocalValue& type, const py::handle& value, const char* member,
                                   std::string& form) {
    const py::module_ json = py::module_::import("json");
    py::object given;
    std::string readerSaid;
    const auto refused = [&]() -> std::shared_ptr<void> {
        const py::object sample = json.attr("loads")(type.jsonForm(nullptr))["value0"];
        std::string shown = py::str(json.attr("dumps")(sample)).cast<std::string>();
        if (shown.size() > 120) shown = shown.substr(0, 100) + " ...";
        form = "A dictionary gives it as its property takes it or in the form to_json writes, such as " + shown;
        // What the reader said, where the value looks like that form.
        if (!readerSaid.empty() && shapeOf(given) == shapeOf(sample)) form += " (" + readerSaid + ")";
        return nullptr;
    };
    py::object text;
    try {
        text = json.attr("dumps")(value);
        given = json.attr("loads")(text);
    } catch (py::error_already_set& error) {
        // Not a value of JSON's (a record object, a value nested too deep).
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError) && !error.matches(PyExc_RecursionError))
            throw;
        return refused();
    }
    std::shared_ptr<void> read;
    try {
        read = type.readJsonForm("{\"value0\": " + text.cast<std::string>() + "}", member);
    } catch (const std::exception& error) {
        // Its checks' words (a range, an enumerator, a name not found), not the parser's own.
        if (std::strstr(error.what(), "internal") == nullptr) readerSaid = error.what();
        return refused();
    }
    if (!sameShape(given, json.attr("loads")(type.jsonForm(read.get()))["value0"])) return refused();
    return read;
}

DictionaryWrite memberWrite(const LocalMember& member, const py::object& value, const std::type_info& owner) {
    const LocalValue& type = *member.value;
    if (auto converted = type.convert(value, owner, member.name)) return {&member, std::move(converted), {}};
    // In the form the member's property takes too (a tensor's nested lists).
    if (member.convertShown != nullptr)
        if (auto shown = member.convertShown(value, owner, member.name)) return {&member, std::move(shown), {}, true};
    if (type.table == nullptr) {
        std::string form;
        if (type.readJsonForm != nullptr)
            if (auto read = fromJsonForm(type, value, member.name, form)) return {&member, std::move(read), {}};
        const std::exception_ptr refused = failureOf([&] {
            toDict(value);
            refuseDictionary(type.dictionaryText());
        });
        if (form.empty()) std::rethrow_exception(refused);
        raiseNamed(refused, "", form);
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
