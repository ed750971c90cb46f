/*
 * Keeps two sets of types that change how None is treated, and does the untemplated part of a
 * shared call. A dispatcher has matchSelf check the receiver's class, converts the arguments, then
 * asks resolveSelf for the pointer. Both read the class from data[0], where methodRecord put it.
 */
#include "trelk/python/shared_function.hpp"

#include "trelk/python/views.hpp"

#include <typeindex>
#include <unordered_set>

namespace trelk::python {

namespace {
// Types registered while the library loads, one set per use; read under the interpreter
// lock afterwards.
enum class TypeSet { noneIsNoValue, noneIsIncompatible };
std::unordered_set<std::type_index>& registered(TypeSet set) {
    // Never freed and built on first use, so static initializers in other units can register types
    // in whatever order they run.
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

namespace detail {

bool matchSelf(const py::detail::function_call& call) {
    const py::handle object = call.args[0];
    // A None matched here becomes null in resolveSelf, which convertThenResolve turns into a
    // reference_cast_error.
    if (object.is_none()) return call.args_convert[0];
    const auto* info = py::detail::get_type_info(*static_cast<const std::type_info*>(call.func.data[0]));
    return info != nullptr && PyObject_TypeCheck(object.ptr(), info->type);
}

void* resolveSelf(const py::detail::function_call& call) {
    if (call.args[0].is_none()) return nullptr;
    return resolveAs(call.args[0], *static_cast<const std::type_info*>(call.func.data[0]));
}

bool givesNoneForNoValue(const py::detail::function_call& call, const std::type_info* const* types, std::size_t count) {
    // types[0] pairs with args[1], as args[0] is the receiver.
    for (std::size_t i = 0; i < count && i + 1 < call.args.size(); ++i)
        if (call.args[i + 1].is_none() && registered(TypeSet::noneIsNoValue).count(*types[i]) != 0) return true;
    return false;
}

}  // namespace detail

}  // namespace trelk::python
