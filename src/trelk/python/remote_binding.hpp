// Remote proxy classes and the rules that turn a remote store's elements into proxies.
// Include only in binding units: it instantiates per type.
#pragma once

#include "trelk/invoker.hpp"
#include "trelk/python/local.hpp"
#include "trelk/remote.hpp"
#include "trelk/store.hpp"

#include <functional>
#include <string>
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

template <class T, class Cls, class Mem>
void defineRemoteProperty(Cls& cls, const Mem& member) {
    using M = typename Mem::ValueType;
    Local::ensureBound<M>(rootModule());
    const std::string name = member.name;
    py::cpp_function getter([name](const remote::Class<T>& self) -> M {
        const remote::Member& handle = self.members.at(name);
        py::gil_scoped_release release;
        return handle.template get<M>();
    });
    py::cpp_function setter(
        [name](const remote::Class<T>& self, const M& value) { self.members.at(name).template set<M>(value); });
    cls.def_property(snakeCase(member.name).c_str(), getter, setter);
}

template <class T, class R, class Cls, class... A>
void defineRemoteMethodWith(py::module& module, Cls& cls, const std::string& reflectedName, FunctionParams<A...>) {
    using D = std::remove_cv_t<std::remove_reference_t<R>>;
    (Local::ensureBound<A>(rootModule()), ...);
    const std::string pythonName = snakeCase(reflectedName);
    if constexpr (std::is_lvalue_reference<R>::value && is_property_v<D>) {
        bindRemoteClass<D>(module);
        cls.def(pythonName.c_str(), [reflectedName](const remote::Class<T>& self, std::decay_t<A>... args) {
            const remote::MemberFunction& handle = self.memberFuncs.at(reflectedName);
            handle.template rtcheck<R, FunctionParams<A...>>();
            remote::Element child(self, handle.id(), std::make_tuple(args...));
            return Property<D>{remote::Member(child, traits::getTypeInfo<D>(), noId)};
        });
    } else if constexpr (std::is_lvalue_reference<R>::value && std::is_class<D>::value) {
        bindRemoteClass<D>(module);
        cls.def(pythonName.c_str(), [reflectedName](const remote::Class<T>& self, std::decay_t<A>... args) {
            const remote::MemberFunction& handle = self.memberFuncs.at(reflectedName);
            handle.template rtcheck<R, FunctionParams<A...>>();
            remote::Element child(self, handle.id(), std::make_tuple(args...));
            return remote::Class<D>(child);
        });
    } else {
        Local::ensureBound<D>(rootModule());
        cls.def(
            pythonName.c_str(),
            [reflectedName](const remote::Class<T>& self, std::decay_t<A>... args) -> D {
                return self.memberFuncs.at(reflectedName).template invoke<D, A...>(args...);
            },
            py::call_guard<py::gil_scoped_release>());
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
                     py::gil_scoped_release release;
                     return self.member.template get<T>();
                 })
            .def("set", [](const Property<T>& self, const T& value) { self.member.template set<T>(value); });
    } else {
        if (isBound<remote::Class<T>>()) return;
        const std::string name = "__Remote__" + RegisterImplementation<T>::registerName() + "__";
        py::class_<remote::Class<T>> cls(module, name.c_str(), py::dynamic_attr());
        forEachMember<T>([&](const auto& member) { detail::defineRemoteProperty<T>(cls, member); });
        forEachMethod<T>([&](const auto& method) { detail::defineRemoteMethod<T>(module, cls, method); });
        cls.def("get_store_reference", [](const remote::Class<T>& self) {
            const StoreRef ref = self.getReference();
            return std::make_tuple(ref.storeId, ref.objId);
        });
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
        const std::string name = RegisterImplementation<T>::registerName();
        if (name.empty())
            throw std::runtime_error("Type = " + std::string(typeName<T>()) + " registered with empty name!");
        if (rules().count(name)) return;
        rules().emplace(name, [](py::module& module, const remote::ChannelRef& channel, ElementDescription element) {
            bindRemoteClass<T>(module);
            py::object proxy;
            if constexpr (is_property_v<T>)
                proxy = py::cast(Property<T>{remote::Member(channel, element.ref, traits::getTypeInfo<T>(), noId)});
            else
                proxy = py::cast(remote::Class<T>(channel, element.ref));
            if (PyObject_SetAttrString(module.ptr(), element.name.c_str(), proxy.ptr()) != 0)
                throw py::error_already_set();
        });
    }

    static void executeBindingRule(py::module& module, const remote::ChannelRef& channel, ElementDescription element);
};

template <class T>
void bindRemoteType(py::module&) {
    Remote::addType<T>();
}

}  // namespace trelk::python
