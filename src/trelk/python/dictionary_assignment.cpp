#include "trelk/python/dictionary_assignment.hpp"

#include "trelk/node/thread_end.hpp"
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

void printDictionaryFailure(const char* member, const std::string& typeText) {
    // A failure to print is no failure of the write; the end of the thread passes.
    (void)failureOf([&] {
        py::print("Failed reading dictionary member '", member, "'", "Value could not be casted to the expected type",
                  "(", typeText, ")", " nor to a sub-dictionary.");
    });
}

DictionaryWrites dictionaryWrites(const LocalTable& table, const py::dict& values) {
    DictionaryWrites writes;
    for (const LocalMember& member : table) {
        const LocalValue& type = *member.value;
        if (type.convert == nullptr) continue;
        py::str key(member.name);
        if (!values.contains(key)) continue;
        OnScopeFailure line([&member, &type] { printDictionaryFailure(member.name, type.dictionaryText()); });
        py::object value = values[key];
        if (auto converted = type.convert(value, *table.type, member.name)) {
            writes.push_back(DictionaryWrite{&member, std::move(converted), {}});
            continue;
        }
        py::dict nested = toDict(value);
        if (type.table != nullptr)
            writes.push_back(DictionaryWrite{&member, nullptr, dictionaryWrites(type.table(), nested)});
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
        if (write.value) {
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
