// Dictionary assignment: a record member set from a dict keyed by declared member names,
// nested records from nested dicts. Every value is converted first, then the writes are
// made; a failure prints one line per level and puts back every member already assigned.
#pragma once

#include "trelk/python/views.hpp"
#include "trelk/reflect/enum_check.hpp"
#include "trelk/reflect/naming.hpp"
#include "trelk/reflect/reflection.hpp"
#include "trelk/reflect/scope_guard.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace trelk::python {

namespace py = pybind11;

// dict(value), as Python's dict constructor does it; raises its error.
py::dict toDict(const py::handle& value);
// One failure line of a dictionary assignment; never throws.
void printDictionaryFailure(const char* member, const std::string& typeText);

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

// The writes a dict's entries make to a T, every value converted (reading the dict
// and converting its values may run Python code); nothing is written yet.
template <class T>
using DictionaryWrites = std::vector<std::function<void(T& target, std::vector<std::function<void()>>& undo)>>;

// Makes the writes, with no Python code in between (a failure line is printed only
// while converting); on failure every member already assigned is put back.
template <class T>
void applyDictionary(T& target, const DictionaryWrites<T>& writes) {
    std::vector<std::function<void()>> undo;
    OnScopeFailure restore([&undo] {
        for (auto& action : undo) {
            try {
                action();
            } catch (...) {
            }
        }
    });
    for (const auto& write : writes) write(target, undo);
}

template <class T>
DictionaryWrites<T> dictionaryWrites(const py::dict& values) {
    DictionaryWrites<T> writes;
    forEachMember<T>([&](const auto& member) {
        using Mem = std::decay_t<decltype(member)>;
        using M = typename Mem::ValueType;
        if constexpr (std::is_copy_constructible<M>::value) {
            py::str key(member.name);
            if (!values.contains(key)) return;
            OnScopeFailure line([&member] { printDictionaryFailure(member.name, dictionaryTypeText<M>()); });
            py::object value = values[key];
            if (auto converted = detail::tryCast<M>(value, typeid(T))) {
                requireEnumerators(*converted, member.name);
                writes.push_back([member, converted = std::move(*converted)](T& target, auto& undo) {
                    undo.push_back([&target, member, old = M(member.of(target))]() { member.assign(target, old); });
                    member.assign(target, converted);
                });
                return;
            }
            py::dict nested = toDict(value);
            if constexpr (std::is_class<M>::value && isReflected<M>()) {
                writes.push_back([member, inner = dictionaryWrites<M>(nested)](T& target, auto& undo) {
                    undo.push_back([&target, member, old = M(member.of(target))]() { member.assign(target, old); });
                    applyDictionary(member.of(target), inner);
                });
            }
        }
    });
    return writes;
}

// Assigns members of target from the dict's entries keyed by declared member names;
// on failure every member already assigned is put back.
template <class T>
void memberValueFromDictionary(T& target, const py::dict& values) {
    applyDictionary(target, dictionaryWrites<T>(values));
}

}  // namespace trelk::python
