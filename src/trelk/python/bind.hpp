// Registration of Python bindings, one line per type or function, at namespace scope
// of a binding unit (a source file compiled into the velto module):
//
//   TRELK_PYTHON_CLASS(pelmo::configuration::InputConfig);   // local class + remote rule
//   OSKEL2_RECORDS(TRELK_PYTHON_CLASS_X)                      // the same, a family's list
//   TRELK_PYTHON_LOCAL(util::Vec2<int>);                      // local class only
//   TRELK_PYTHON_REMOTE(device::DeviceController);            // remote rule only
//   TRELK_PYTHON_ENUM(oskel2::BusId);                         // enumeration (TRELK_ENUM'd)
//   TRELK_PYTHON_FUNCTION(flasher::flash_firmware);           // free function
//   TRELK_PYTHON_FUNCTION_AS("tarnEncodeInputInterfaceEvent",  // under another name; a
//                            tarn::event::encodeInputInterfaceEvent);  // quoted name keys as
//                                                              // ' "\"name\""', a bare one as is
//   TRELK_PYTHON_HAND_WRITTEN(oskel2::Oskel2DvsFilterPyClass);  // after all registrations
//   TRELK_PYTHON_VARIANT("tarn::OutputEvent", tarn::OutputEvent);  // variant alias
//   TRELK_PYTHON_REMOTE_KEYED("gui::Plot", proxy::Plot);      // remote rule, other key text
//   TRELK_PYTHON_BOUND_ELSEWHERE(tarn2::event::Spike);        // registered by another unit
//   TRELK_PYTHON_REMOTE_BOUND_ELSEWHERE(tarn::TarnDevKitWrapper);  // proxy class, the same
//   TRELK_PYTHON_NONE_IS_NO_VALUE(device::DeviceInfo);        // None for it: empty RuntimeError
//   TARN2_CONFIGURATION_RECORDS(TRELK_PYTHON_NONE_IS_INCOMPATIBLE_X)  // None for their record
//                                                              // members: TypeError
//
// Registrations fill the registry while the library loads; the module entry runs them
// at import, free functions first, then local classes, then remote rules.
#pragma once

#include "trelk/python/binder.hpp"
#include "trelk/python/local.hpp"
#include "trelk/python/released_lock.hpp"
#include "trelk/python/remote_binding.hpp"

namespace trelk::python {
// One overload of a free function: overload<int(int)>(f).
template <class Signature>
constexpr Signature* overload(Signature* function) {
    return function;
}

// A free function that runs without the interpreter lock, so that other Python threads go
// on while it blocks (on a device, on sleeps): withoutGil<&f> or withoutGil<overload<...>(f)>.
// Its arguments are converted before the lock is given up, its result after it is taken back.
template <auto Function>
struct WithoutGil;
template <class R, class... A, R (*Function)(A...)>
struct WithoutGil<Function> {
    static R call(A... arguments) {
        return runGuarded([&]() -> R { return Function(std::forward<A>(arguments)...); });
    }
};
template <auto Function>
constexpr auto withoutGil = &WithoutGil<Function>::call;
}  // namespace trelk::python

#define TRELK_PY_CAT2_(a, b) a##b
#define TRELK_PY_CAT_(a, b) TRELK_PY_CAT2_(a, b)
#define TRELK_PY_STATIC_(line) \
    TRELK_PY_CAT_(TRELK_PY_CAT_(TRELK_PY_CAT_(trelk_pybind11_binding_function_, __COUNTER__), _), line)

#define TRELK_PY_REGISTER_(prefix, text, ...) \
    [[maybe_unused]] static const bool TRELK_PY_STATIC_(__LINE__) = ::trelk::python::fileBinding(prefix, text, __VA_ARGS__)

#define TRELK_PYTHON_LOCAL(...) \
    TRELK_PY_REGISTER_("trelk_bind_local_type_", #__VA_ARGS__, &::trelk::python::bindLocalType<__VA_ARGS__>)
// A class that another binding unit reaches too (through a member, a parameter, a
// result): its binding compiled once, here, at global scope ...
#define TRELK_PYTHON_BOUND_HERE(...) \
    template void ::trelk::python::bindLocalType<__VA_ARGS__>(::pybind11::module&);
// ... and called, not compiled again, by a unit whose types or functions reach it.
#define TRELK_PYTHON_BOUND_ELSEWHERE(...) \
    extern template void ::trelk::python::bindLocalType<__VA_ARGS__>(::pybind11::module&);
// The same for the proxy class of a type that several units reach (the reference result
// of a method of another type's proxy).
#define TRELK_PYTHON_REMOTE_BOUND_HERE(...) \
    template void ::trelk::python::bindRemoteClass<__VA_ARGS__>(::pybind11::module&);
#define TRELK_PYTHON_REMOTE_BOUND_ELSEWHERE(...) \
    extern template void ::trelk::python::bindRemoteClass<__VA_ARGS__>(::pybind11::module&);
#define TRELK_PYTHON_REMOTE(...) \
    TRELK_PY_REGISTER_("trelk_bind_remote_type_", #__VA_ARGS__, &::trelk::python::bindRemoteType<__VA_ARGS__>)
#define TRELK_PYTHON_CLASS(...) \
    TRELK_PYTHON_LOCAL(__VA_ARGS__); \
    TRELK_PYTHON_REMOTE(__VA_ARGS__)
// The same for every record of a family's list (trelk/archive/forms.hpp), one statement each:
//   TARN2_CONFIGURATION_RECORDS(TRELK_PYTHON_CLASS_X)
// The keys are the record texts of the list, as one TRELK_PYTHON_CLASS line per record gives.
#define TRELK_PYTHON_CLASS_X(...) TRELK_PYTHON_CLASS(__VA_ARGS__);
#define TRELK_PYTHON_ENUM(...) \
    TRELK_PY_REGISTER_("trelk_bind_local_type_", #__VA_ARGS__, &::trelk::python::bindEnumType<__VA_ARGS__>)
#define TRELK_PYTHON_FUNCTION(fn)                                       \
    TRELK_PY_REGISTER_("trelk_bind_free_function_", #fn, [](pybind11::module& m) { \
        ::trelk::python::Local::addFunction(m, &fn, #fn);               \
    })
#define TRELK_PYTHON_FUNCTION_AS(name, fn)                                                         \
    TRELK_PY_REGISTER_("trelk_bind_free_function_", ::trelk::python::functionKeyText(#name),            \
                       [](pybind11::module& m) {                                                        \
                           ::trelk::python::Local::addFunction(m, fn, ::trelk::python::functionName(#name)); \
                       })
// A variant under its registered name (declared in its reflection), alternatives first.
#define TRELK_PYTHON_VARIANT_TYPE(...) \
    TRELK_PY_REGISTER_("trelk_bind_local_type_", #__VA_ARGS__, &::trelk::python::bindVariantType<__VA_ARGS__>)
// The remote rule of a type keyed by another type text (a proxy-side declaration of a
// type that lives in another module).
#define TRELK_PYTHON_REMOTE_KEYED(keyText, ...) \
    TRELK_PY_REGISTER_("trelk_bind_remote_type_", keyText, &::trelk::python::bindRemoteType<__VA_ARGS__>)
// None given for an argument of this type, to a method of a local class or a proxy, raises
// a RuntimeError with an empty text instead of the incompatible-arguments TypeError.
#define TRELK_PYTHON_NONE_IS_NO_VALUE(...) \
    [[maybe_unused]] static const bool TRELK_PY_STATIC_(__LINE__) = ::trelk::python::noneIsNoValue(typeid(__VA_ARGS__))
// None written to a record or enumeration member of this record type, locally, in a
// dictionary or through a proxy, raises the incompatible-arguments TypeError instead of an
// empty RuntimeError.
#define TRELK_PYTHON_NONE_IS_INCOMPATIBLE(...)                      \
    [[maybe_unused]] static const bool TRELK_PY_STATIC_(__LINE__) = \
        ::trelk::python::noneIsIncompatible(typeid(__VA_ARGS__))
#define TRELK_PYTHON_NONE_IS_INCOMPATIBLE_X(...) TRELK_PYTHON_NONE_IS_INCOMPATIBLE(__VA_ARGS__);
// A hand-written class binder (void(pybind11::module&)), run with the root module once
// every registration has run.
#define TRELK_PYTHON_HAND_WRITTEN(fn)                                                        \
    [[maybe_unused]] static const bool TRELK_PY_STATIC_(__LINE__) =                          \
        ::trelk::python::Binder::getInstance().addHandWrittenClass(::trelk::python::BindingFunction(&fn))
#define TRELK_PYTHON_VARIANT(name, ...)                                                         \
    TRELK_PY_REGISTER_("trelk_bind_local_type_", name, [](pybind11::module& m) {                \
        ::trelk::python::bindVariantAlias<__VA_ARGS__>(m, name);                                \
    })
