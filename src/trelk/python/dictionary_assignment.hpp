// Dictionary assignment: a record member set from a dict keyed by declared member names,
// nested records from nested dicts. Every value is converted first, then the writes are
// made; a failure raises with one line per level naming the member, outermost first, and
// puts back every member already assigned.
#pragma once

#include "trelk/python/views.hpp"
#include "trelk/reflect/reflection.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace trelk::python {

namespace py = pybind11;

// dict(value), as Python's dict constructor does it; raises its error.
py::dict toDict(const py::handle& value);
// Whether dict(value) takes value as a mapping (a dict, or an object with keys()), not as a
// sequence of pairs.
bool isMapping(const py::handle& value);
// Refuses a dictionary for a member of a type with no members of its own (TypeError).
[[noreturn]] void refuseDictionary(const std::string& typeText);

// The type's name in a failed dictionary line: registered name of reflected types, the
// compiler's long spelling otherwise (vectors with their allocator, whatever the compiler
// leaves out).
template <class M>
std::string dictionaryTypeText() {
    if constexpr (isReflected<M>()) {
        return RegisterImplementation<M>::registerName();
    } else if constexpr (detail::IsVector<M>::value) {
        const std::string element = dictionaryTypeText<typename M::value_type>();
        return "std::vector<" + element + ", std::allocator<" + element + "> >";
    } else {
        return std::string(typeName<M>());
    }
}

struct LocalTable;
struct LocalMember;

// The writes a dict's entries make to an object of a table's type, every value converted
// (reading the dict and converting its values may run Python code); nothing is written yet.
struct DictionaryWrite {
    const LocalMember* member;
    std::shared_ptr<void> value;         // the converted value, or
    std::vector<DictionaryWrite> inner;  // the writes into a record member
    bool shown = false;                  // value is of the member's Python setter
};
using DictionaryWrites = std::vector<DictionaryWrite>;

// The writes of the dict made of `given`: a mapping's keys that name no member are left
// alone; pairs (what else dict() takes) must each name a member of the table's type, whose
// name typeText gives, and an empty sequence of them raises TypeError.
DictionaryWrites dictionaryWrites(const LocalTable& table, const py::handle& given, std::string (*typeText)());

// Makes the writes to target, with no Python code in between (a failure line is printed
// only while converting), keeping the rules of each member written and of target; on
// failure (a refusal too) every member already assigned is put back.
void applyDictionary(void* target, const DictionaryWrites& writes);

}  // namespace trelk::python
