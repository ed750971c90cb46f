// Functions of bound classes whose argument and result conversions are instanced once per
// signature instead of once per class and member: the class, the table entry the function
// reaches (a member or method of a reflected table, which lives as long as the program) and
// a small accessor for that entry are data of each function object. The signature text and
// the error of a failed call are those of a function taking the class itself.
// Include only in binding units.
#pragma once

#include "trelk/python/released_lock.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

namespace trelk::python {

// The receiving object in a shared signature: it stands for the class the function
// belongs to, which the dispatcher checks when the function is called.
struct AnySelf {};

// Attribute of a shared function: None for any record argument is no value at all and
// raises a RuntimeError with an empty text (the proxy property setters take it).
struct NoneIsNoValue {};

// None given for an argument of type `type` raises a RuntimeError with an empty text
// instead of the binding library's incompatible-arguments TypeError. Registered before
// import (TRELK_PYTHON_NONE_IS_NO_VALUE); always true.
bool noneIsNoValue(const std::type_info& type);

// None written to a member of a record of type `owner` that takes no None (a record, an
// enumeration), locally, in a dictionary or through a proxy, raises the incompatible-
// arguments TypeError instead of the empty RuntimeError. Registered before import
// (TRELK_PYTHON_NONE_IS_INCOMPATIBLE); always true.
bool noneIsIncompatible(const std::type_info& owner);
// Whether `owner` was so registered.
bool refusesNone(const std::type_info& owner);

}  // namespace trelk::python

namespace pybind11::detail {
template <>
struct process_attribute<trelk::python::NoneIsNoValue> : process_attribute_default<trelk::python::NoneIsNoValue> {};
}  // namespace pybind11::detail

namespace pybind11::detail {
template <>
class type_caster<trelk::python::AnySelf> {
public:
    static constexpr auto name = const_name<trelk::python::AnySelf>();
    bool load(handle, bool) { return true; }
    template <class>
    using cast_op_type = trelk::python::AnySelf;
    operator trelk::python::AnySelf() { return {}; }
};
}  // namespace pybind11::detail

namespace trelk::python {

namespace py = pybind11;

// A function's signature: its result and the arguments after the receiving object.
template <class Return, class... Args>
struct Signature {
    // Instanced per class and entry; it receives the object as `self` and the function's
    // entry.
    using Access = Return (*)(void* self, const void* entry, Args&... args);
};

// A function that receives the object's Python handle too (to hand out views into it, or
// to look the object up again after converting a value itself); Result only names the
// signature's result.
template <class Result, class... Args>
struct HandleSignature {
    using Access = py::object (*)(void* self, const void* entry, py::handle object, Args&... args);
};

namespace detail {
// Whether call.args[0] is an object of the function's class (or a None the conversion pass
// accepts), without reaching its value: the arguments are converted before the receiver
// is looked up, since converting them may run Python code that reshapes its owner.
bool matchSelf(const py::detail::function_call& call);
// The receiver of a matched call, a view pointed at its part anew (raising when the part
// is gone); null for a None.
void* resolveSelf(const py::detail::function_call& call);
// Whether one of the arguments after the receiving object is a None given for a type
// registered by noneIsNoValue; types holds the argument types in order.
bool givesNoneForNoValue(const py::detail::function_call& call, const std::type_info* const* types, std::size_t count);

// Converts the arguments of a call on an object of the function's class, then looks the
// receiver up into self; false when the call is not this overload's.
template <class Loader>
bool convertThenResolve(py::detail::function_call& call, Loader& loader, void*& self) {
    if (!matchSelf(call) || !loader.load_args(call)) return false;
    self = resolveSelf(call);
    if (self == nullptr) throw py::reference_cast_error();
    return true;
}

template <class... Args>
py::handle dispatchWithHandle(py::detail::function_call& call) {
    using namespace py::detail;
    argument_loader<AnySelf, Args...> loader;
    void* self = nullptr;
    if (!convertThenResolve(call, loader, self)) return PYBIND11_TRY_NEXT_OVERLOAD;
    auto access = reinterpret_cast<typename HandleSignature<void, Args...>::Access>(call.func.data[2]);
    return std::move(loader)
        .template call<py::object, void_type>(
            [&](AnySelf, Args... args) { return access(self, call.func.data[1], call.args[0], args...); })
        .release();
}

template <class Return, class Guard, bool AnyNoneIsNoValue, class... Args>
py::handle dispatchShared(py::detail::function_call& call) {
    using namespace py::detail;
    argument_loader<AnySelf, Args...> loader;
    void* self = nullptr;
    if (!convertThenResolve(call, loader, self)) return PYBIND11_TRY_NEXT_OVERLOAD;
    const void* entry = call.func.data[1];
    auto access = reinterpret_cast<typename Signature<Return, Args...>::Access>(call.func.data[2]);
    using Out = make_caster<std::conditional_t<std::is_void<Return>::value, void_type, Return>>;
    try {
        // The guard (releasing the interpreter lock, say) is taken once the arguments are
        // in hand: views among them are pointed at their parts with the lock held.
        return Out::cast(std::move(loader).template call<Return, void_type>([&](AnySelf, Args... args) -> Return {
            if constexpr (std::is_same<Guard, void_type>::value)
                return access(self, entry, args...);
            else
                return runGuarded<Guard>([&]() -> Return { return access(self, entry, args...); });
        }),
                         return_value_policy_override<Return>::policy(call.func.policy), call.parent);
    } catch (const py::reference_cast_error&) {
        // None for a record argument: the failed overload match the binding library
        // reports, unless the function or the argument's type takes None for no value at
        // all, which raises a RuntimeError with an empty text.
        static const std::array<const std::type_info*, sizeof...(Args)> types{{&typeid(std::decay_t<Args>)...}};
        if (AnyNoneIsNoValue || givesNoneForNoValue(call, types.data(), types.size())) throw std::runtime_error("");
        throw;
    }
}

// Constructors: the holder of the new instance comes first, as the binding library's
// constructors take it.

template <class... Args>
py::handle dispatchInit(py::detail::function_call& call) {
    using namespace py::detail;
    argument_loader<value_and_holder&, Args...> loader;
    if (!loader.load_args(call)) return PYBIND11_TRY_NEXT_OVERLOAD;
    auto construct = reinterpret_cast<void (*)(value_and_holder&, Args&...)>(call.func.data[2]);
    std::move(loader).template call<void, void_type>(
        [&](value_and_holder& holder, Args... args) { construct(holder, args...); });
    return py::none().release();
}
}  // namespace detail

class SharedFunction : public py::cpp_function {
public:
    // A constructor taking Args: construct makes the object in the instance's holder.
    template <class... Args, class... Extra>
    SharedFunction(void (*construct)(py::detail::value_and_holder&, Args&...), const Extra&... extra) {
        using namespace py::detail;
        auto record = make_function_record();
        function_record* rec = record.get();
        rec->data[2] = reinterpret_cast<void*>(construct);
        rec->impl = &detail::dispatchInit<Args...>;
        rec->nargs_pos = static_cast<std::uint16_t>(sizeof...(Args) + 1);
        process_attributes<Extra...>::init(extra..., rec);
        using In = argument_loader<value_and_holder&, Args...>;
        static constexpr auto text = const_name("(") + In::arg_names + const_name(") -> ") + make_caster<void_type>::name;
        PYBIND11_DESCR_CONSTEXPR auto types = decltype(text)::types();
        initialize_generic(std::move(record), text.text, types.data(), sizeof...(Args) + 1);
    }

    // A function of the class `self` that reaches `entry` through `access`.
    template <class Return, class... Args, class... Extra>
    SharedFunction(Signature<Return, Args...>, const std::type_info& self, const void* entry,
                   typename Signature<Return, Args...>::Access access, const Extra&... extra) {
        using namespace py::detail;
        auto record = methodRecord(self, entry, reinterpret_cast<void*>(access));
        function_record* rec = record.get();
        constexpr bool anyNoneIsNoValue = std::disjunction<std::is_same<Extra, NoneIsNoValue>...>::value;
        rec->impl = &detail::dispatchShared<Return, extract_guard_t<Extra...>, anyNoneIsNoValue, Args...>;
        rec->nargs_pos = static_cast<std::uint16_t>(sizeof...(Args) + 1);
        process_attributes<Extra...>::init(extra..., rec);
        using In = argument_loader<AnySelf, Args...>;
        using Out = make_caster<std::conditional_t<std::is_void<Return>::value, void_type, Return>>;
        static constexpr auto text = const_name("(") + In::arg_names + const_name(") -> ") + Out::name;
        auto types = decltype(text)::types();
        for (auto& type : types)
            if (type == &typeid(AnySelf)) type = &self;
        initialize_generic(std::move(record), text.text, types.data(), sizeof...(Args) + 1);
    }

    template <class Result, class... Args, class... Extra>
    SharedFunction(HandleSignature<Result, Args...>, const std::type_info& self, const void* entry,
                   typename HandleSignature<Result, Args...>::Access access, const Extra&... extra) {
        using namespace py::detail;
        auto record = methodRecord(self, entry, reinterpret_cast<void*>(access));
        function_record* rec = record.get();
        rec->impl = &detail::dispatchWithHandle<Args...>;
        rec->nargs_pos = static_cast<std::uint16_t>(sizeof...(Args) + 1);
        process_attributes<Extra...>::init(extra..., rec);
        using In = argument_loader<AnySelf, Args...>;
        using Out = make_caster<std::conditional_t<std::is_void<Result>::value, void_type, Result>>;
        static constexpr auto text = const_name("(") + In::arg_names + const_name(") -> ") + Out::name;
        auto types = decltype(text)::types();
        for (auto& type : types)
            if (type == &typeid(AnySelf)) type = &self;
        initialize_generic(std::move(record), text.text, types.data(), sizeof...(Args) + 1);
    }

private:
    // A record naming the class, the entry and the access that the dispatchers read back.
    unique_function_record methodRecord(const std::type_info& self, const void* entry, void* access) {
        auto record = make_function_record();
        record->data[0] = const_cast<std::type_info*>(&self);
        record->data[1] = const_cast<void*>(entry);
        record->data[2] = access;
        return record;
    }
};

// A shared function as a plain function object (the binding library's templates take
// any other class for a callable to wrap).
template <class Return, class... Args, class... Extra>
py::cpp_function sharedFunction(Signature<Return, Args...> signature, const std::type_info& self, const void* entry,
                                typename Signature<Return, Args...>::Access access, const Extra&... extra) {
    SharedFunction function(signature, self, entry, access, extra...);
    return std::move(static_cast<py::cpp_function&>(function));
}

template <class Result, class... Args, class... Extra>
py::cpp_function sharedFunction(HandleSignature<Result, Args...> signature, const std::type_info& self,
                                const void* entry, typename HandleSignature<Result, Args...>::Access access,
                                const Extra&... extra) {
    SharedFunction function(signature, self, entry, access, extra...);
    return std::move(static_cast<py::cpp_function&>(function));
}

// Adds a constructor to a class, as class_::def(py::init(factory), extra...) does.
template <class... Args, class... Extra>
void defineSharedInit(py::object& cls, void (*construct)(py::detail::value_and_holder&, Args&...),
                      const Extra&... extra) {
    SharedFunction function(construct, py::name("__init__"), py::is_method(cls),
                            py::sibling(py::getattr(cls, "__init__", py::none())),
                            py::detail::is_new_style_constructor(), extra...);
    py::detail::add_class_method(cls, "__init__", function);
}

// Adds a shared function to a class as `name`, as class_::def does, but by setting the
// attribute alone: an `__eq__` leaves `__hash__` alone, so instances keep identity hashing.
template <class Return, class... Args, class... Extra>
void defineShared(py::object& cls, const char* name, Signature<Return, Args...> signature, const std::type_info& self,
                  const void* entry, typename Signature<Return, Args...>::Access access, const Extra&... extra) {
    SharedFunction function(signature, self, entry, access, py::name(name), py::is_method(cls),
                            py::sibling(py::getattr(cls, name, py::none())), extra...);
    py::setattr(cls, name, function);
}

template <class Result, class... Args, class... Extra>
void defineShared(py::object& cls, const char* name, HandleSignature<Result, Args...> signature,
                  const std::type_info& self, const void* entry,
                  typename HandleSignature<Result, Args...>::Access access, const Extra&... extra) {
    SharedFunction function(signature, self, entry, access, py::name(name), py::is_method(cls),
                            py::sibling(py::getattr(cls, name, py::none())), extra...);
    py::setattr(cls, name, function);
}

}  // namespace trelk::python
