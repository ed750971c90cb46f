// Remote proxy classes and the rules that turn a remote store's elements into proxies.
// Include only in binding units: it instantiates per type.
#pragma once

#include "trelk/node/invoker.hpp"
#include "trelk/python/local.hpp"
#include "trelk/python/released_lock.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/node/store.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace trelk::python {

// The remote form of a stored whole value (an enumeration, a vector of numbers).
template <class T>
struct Property {
    remote::Member member;
};

template <class T>
void bindRemoteClass(py::module& module);

namespace detail {

// Accessors of the shared proxy functions: self is a remote::Class<T>, entry the
// reflected name of the member or method.
template <class T>
const remote::Member& memberHandle(void* self, const void* name) {
    return static_cast<const remote::Class<T>*>(self)->members.at(static_cast<const char*>(name));
}

template <class T>
const remote::MemberFunction& methodHandle(void* self, const void* name) {
    return static_cast<const remote::Class<T>*>(self)->memberFuncs.at(static_cast<const char*>(name));
}

template <class T, class M>
M getRemoteMember(void* self, const void* name) {
    const remote::Member& handle = memberHandle<T>(self, name);
    return runGuarded([&] { return handle.template get<M>(); });
}

template <class T, class M>
void setRemoteMember(void* self, const void* name, const M& value) {
    requireEnumerators(value, static_cast<const char*>(name));
    memberHandle<T>(self, name).template set<M>(value);
}

// A method returning a reference: a handle of the sub-object it reaches.
template <class T, class R, class Handle, class Params, class... A>
Handle remoteSubObject(void* self, const void* name, A&... args) {
    using D = std::remove_cv_t<std::remove_reference_t<R>>;
    (requireEnumerators(args), ...);
    const remote::MemberFunction& handle = methodHandle<T>(self, name);
    handle.template rtcheck<R, Params>();
    remote::Element child(*static_cast<const remote::Class<T>*>(self), handle.id(), std::make_tuple(args...));
    if constexpr (is_property_v<D>)
        return Property<D>{remote::Member(child, traits::getTypeInfo<D>(), noId)};
    else
        return remote::Class<D>(child);
}

template <class T, class D, class... P, class... A>
D invokeRemote(void* self, const void* name, FunctionParams<P...>, A&... args) {
    (requireEnumerators(args), ...);
    return methodHandle<T>(self, name).template invoke<D, P...>(args...);
}

template <class T, class D, class Params, class... A>
D invokeRemoteMethod(void* self, const void* name, A&... args) {
    return invokeRemote<T, D>(self, name, Params{}, args...);
}

template <class T>
std::tuple<std::uint64_t, std::uint64_t> storeReference(void* self, const void*) {
    const StoreRef ref = static_cast<const remote::Class<T>*>(self)->getReference();
    return std::make_tuple(ref.storeId, ref.objId);
}

template <class T, class Cls, class Mem>
void defineRemoteProperty(Cls& cls, const Mem& member) {
    using M = typename Mem::ValueType;
    Local::ensureBound<M>(rootModule());
    const std::type_info& self = typeid(remote::Class<T>);
    py::cpp_function getter = sharedFunction(Signature<M>{}, self, member.name, &getRemoteMember<T, M>);
    // None is no value for a member: an empty RuntimeError, as the local setters raise,
    // unless T refuses None with the incompatible-arguments TypeError.
    py::cpp_function setter =
        refusesNone(typeid(T))
            ? sharedFunction(Signature<void, const M&>{}, self, member.name, &setRemoteMember<T, M>)
            : sharedFunction(Signature<void, const M&>{}, self, member.name, &setRemoteMember<T, M>, NoneIsNoValue{});
    cls.def_property(snakeCase(member.name).c_str(), getter, setter);
}

template <class T, class R, class Cls, class... A>
void defineRemoteMethodWith(py::module& module, Cls& cls, const char* reflectedName, FunctionParams<A...>) {
    using D = std::remove_cv_t<std::remove_reference_t<R>>;
    (Local::ensureBound<A>(rootModule()), ...);
    const std::string pythonName = snakeCase(reflectedName);
    const std::type_info& self = typeid(remote::Class<T>);
    if constexpr (std::is_lvalue_reference<R>::value && (is_property_v<D> || std::is_class<D>::value)) {
        bindRemoteClass<D>(module);
        using Handle = std::conditional_t<is_property_v<D>, Property<D>, remote::Class<D>>;
        defineShared(cls, pythonName.c_str(), Signature<Handle, std::decay_t<A>...>{}, self, reflectedName,
                     &remoteSubObject<T, R, Handle, FunctionParams<A...>, std::decay_t<A>...>);
    } else {
        Local::ensureBound<D>(rootModule());
        defineShared(cls, pythonName.c_str(), Signature<D, std::decay_t<A>...>{}, self, reflectedName,
                     &invokeRemoteMethod<T, D, FunctionParams<A...>, std::decay_t<A>...>,
                     py::call_guard<ReleasedLock>());
    }
}

template <class T, class Cls, class F>
void defineRemoteMethod(py::module& module, Cls& cls, const F& method) {
    using S = MethodSignature<typename F::Pointer>;
    defineRemoteMethodWith<T, typename S::Result>(module, cls, method.name, typename S::Params{});
}

}  // namespace detail

template <class T>
void bindRemoteClass(py::module& module) {
    if constexpr (is_property_v<T>) {
        if (isBound<Property<T>>()) return;
        Local::ensureBound<T>(rootModule());
        const std::string name = "__Remote__Property__" + snakeCase(std::string(typeName<T>())) + "__";
        py::class_<Property<T>>(module, name.c_str(), py::dynamic_attr())
            .def("get",
                 [](const Property<T>& self) -> T {
                     return runGuarded([&] { return self.member.template get<T>(); });
                 })
            .def("set", [](const Property<T>& self, const T& value) {
                requireEnumerators(value);
                self.member.template set<T>(value);
            });
    } else {
        if (isBound<remote::Class<T>>()) return;
        const std::string name = "__Remote__" + RegisterImplementation<T>::registerName() + "__";
        py::class_<remote::Class<T>> cls(module, name.c_str(), py::dynamic_attr());
        forEachMember<T>([&](const auto& member) { detail::defineRemoteProperty<T>(cls, member); });
        forEachMethod<T>([&](const auto& method) { detail::defineRemoteMethod<T>(module, cls, method); });
        defineShared(cls, "get_store_reference", Signature<std::tuple<std::uint64_t, std::uint64_t>>{},
                     typeid(remote::Class<T>), nullptr, &detail::storeReference<T>);
        cls.attr("__trelk_proxy_object__") = true;
    }
}

struct Remote {
    using Rule = std::function<void(py::module&, const remote::ChannelRef&, ElementDescription)>;

    static std::unordered_map<std::string, Rule>& rules();
    // Rules are filed into (and looked up in) that table from now on.
    static void share(std::unordered_map<std::string, Rule>& table);

    template <class T>
    static void addType() {
        addRule(RegisterImplementation<T>::registerName(), typeName<T>(), &bindElement<T>);
    }

    static void executeBindingRule(py::module& module, const remote::ChannelRef& channel, ElementDescription element);

private:
    using RuleFunction = void (*)(py::module&, const remote::ChannelRef&, ElementDescription);
    // Files the rule under the registered name unless one is filed there already; the
    // table's code is compiled once here rather than in every binding unit.
    static void addRule(const std::string& name, std::string_view typeText, RuleFunction rule);

    // The rule of T: its proxy class, then the element's proxy as an attribute of module.
    template <class T>
    static void bindElement(py::module& module, const remote::ChannelRef& channel, ElementDescription element) {
        bindRemoteClass<T>(module);
        py::object proxy;
        if constexpr (is_property_v<T>)
            proxy = py::cast(Property<T>{remote::Member(channel, element.ref, traits::getTypeInfo<T>(), noId)});
        else
            proxy = py::cast(remote::Class<T>(channel, element.ref));
        if (PyObject_SetAttrString(module.ptr(), element.name.c_str(), proxy.ptr()) != 0)
            throw py::error_already_set();
    }
};

template <class T>
void bindRemoteType(py::module&) {
    Remote::addType<T>();
}

}  // namespace trelk::python
