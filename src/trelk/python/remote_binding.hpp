// Remote proxy classes and the rules that turn a remote store's elements into proxies.
// Include only in binding units: it instantiates per type.
#pragma once

#include "trelk/node/invoker.hpp"
#include "trelk/python/local.hpp"
#include "trelk/python/released_lock.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/node/store.hpp"
#include "trelk/reflect/method_traits.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace trelk::python {

// The handle of a remote member a proxy's method reaches; the Python object of a
// Property<T> (its class made by bindRemoteClass<T>).
struct PropertyHandle {
    remote::Member member;
    // The rule of the getter that reached the value (MemberFunction::rule, of this value's
    // type), which a set runs before sending; null when it has none.
    const void* rule = nullptr;
};

// The remote form of a stored whole value (an enumeration, a vector of numbers).
template <class T>
struct Property : PropertyHandle {};

template <class T>
void bindRemoteClass(py::module& module);

namespace detail {

// Proxy classes made under a module, which it is given once they are all made and filed.
using MadeClasses = std::vector<std::pair<std::string, py::object>>;

// The two steps that make the proxy class of a type and those its methods' results need:
// binding the local classes they name (which may run Python code), then making and filing
// the classes themselves, running no Python code of the program (the collector paused:
// what such code does meanwhile, an opening that needs the same classes included, finds
// each whole or not at all).
struct ProxyClassSteps {
    // `seen`: the classes prepared in this binding (a type whose method returns itself).
    void (*prepare)(std::vector<const std::type_info*>& seen);
    void (*make)(py::module& module, MadeClasses& made);
};

template <class T>
void prepareRemoteClass(std::vector<const std::type_info*>& seen);
template <class T>
void makeRemoteClass(py::module& module, MadeClasses& made);
template <class T>
inline constexpr ProxyClassSteps proxyClassSteps{&prepareRemoteClass<T>, &makeRemoteClass<T>};

// A Python value converted for a remote set or call, held until every argument is
// converted (converting one may run Python code that reshapes another's owner).
class ProxyArgument {
public:
    virtual ~ProxyArgument() = default;
    // Copies the value out of its conversion (a view pointed at its part anew); throws
    // py::reference_cast_error for a None given for a record.
    virtual void take() = 0;
    virtual void requireEnumerators(const char* member) const = 0;
    // Runs the rule at `rule` (the address of a `void (*)(const M&)` slot of a member's or a
    // getter's declaration, or null) and the value's type's rules: what a set checks
    // before it is sent, as a local set would (std::invalid_argument refuses the value).
    virtual void checkRules(const void* rule) const = 0;
    virtual void save(cereal::ComposablePortableBinaryOutputArchive& archive) const = 0;
};

}  // namespace detail

// How proxies pass the values of one type: its signature text, its conversions from and
// to Python and its binary form. One for each type (valueType<M>()), which every member,
// parameter and result of that type shares; the proxies' functions are compiled once
// (remote_binding.cpp) and reach the type only through it.
struct ValueType {
    const std::type_info* type = nullptr;  // the C++ type, as a None-is-no-value argument names it
    const char* text = "";                 // the signature text, as the binding library spells it
    const std::type_info* const* textTypes = nullptr;  // what its '%' stand for, in order
    std::size_t textTypeCount = 0;
    // The converted value; null when the Python value does not convert.
    std::unique_ptr<detail::ProxyArgument> (*load)(py::handle value, bool convert) = nullptr;
    remote::ValueDecoder decode = nullptr;  // null: the result of a void method
    // The decoded value, moved into a Python object.
    py::handle (*toPython)(std::shared_ptr<void>& value, py::return_value_policy policy, py::handle parent) = nullptr;
};

// What follows is instanced per type in the binding units and runs while proxy classes are
// made, or around a call that waits for its peer: compiled unoptimised (clang), a few per
// cent less compile time for those units at no cost a remote call can measure. Only the
// functions defined here are, in whichever unit instances them, so every copy the linker
// can keep is alike; what they call from elsewhere is compiled as its unit is.
#if defined(__clang__)
#pragma clang optimize off
#endif

namespace detail {

template <class M>
class ProxyArgumentOf final : public ProxyArgument {
public:
    bool load(py::handle value, bool convert) { return caster_.load(value, convert); }
    void take() override { value_.emplace(py::detail::cast_op<M>(std::move(caster_))); }
    void requireEnumerators(const char* member) const override { trelk::requireEnumerators(*value_, member); }
    void checkRules(const void* rule) const override {
        using Rule = void (*)(const M&);
        if (rule != nullptr && *static_cast<const Rule*>(rule) != nullptr) (*static_cast<const Rule*>(rule))(*value_);
        trelk::checkRules(*value_);
    }
    // Written as a record member is, without the archive's search for a serializer (its
    // lists of events event by event, optimised: a remote call's events pass through it).
    void save(cereal::ComposablePortableBinaryOutputArchive& archive) const override {
        ::trelk::detail::writeValue(archive, *value_);
    }

private:
    py::detail::make_caster<M> caster_;
    std::optional<M> value_;
};

template <class M>
std::unique_ptr<ProxyArgument> loadArgument(py::handle value, bool convert) {
    auto* const made = new ProxyArgumentOf<M>;
    std::unique_ptr<ProxyArgument> argument(made);
    if (!made->load(value, convert)) return nullptr;
    return argument;
}

template <class M>
py::handle valueToPython(std::shared_ptr<void>& value, py::return_value_policy policy, py::handle parent) {
    return py::detail::make_caster<M>::cast(std::move(*static_cast<M*>(value.get())),
                                            py::detail::return_value_policy_override<M>::policy(policy), parent);
}

struct ProxyClass;

// What a proxy's function reaches: a member, a method or the store reference of a
// remote::Class<T> (or the member of a Property<T>), and the types it passes.
struct ProxyEntry {
    enum class Kind { get, set, call, subObject, storeReference, propertyGet, propertySet };
    Kind kind;
    const char* name;  // the reflected name the handle is filed under
    std::vector<const ValueType*> params;
    const ValueType* result = nullptr;  // get, call, propertyGet
    // subObject: the handle of the sub-object a reference result stands for (given the
    // getter's rule), and its class.
    py::object (*handle)(const remote::Element& child, const void* rule) = nullptr;
    const std::type_info* handleType = nullptr;
    const ProxyClass* owner = nullptr;
    // set: the member's rule; subObject: the getter's (see ProxyArgument::checkRules).
    const void* rule = nullptr;
};

// The functions of one proxy class: how they reach the handles of an object of it, and
// their entries in the order they are defined.
struct ProxyClass {
    const std::type_info* type = nullptr;
    const remote::Member& (*member)(void* self, const char* name) = nullptr;
    const remote::MemberFunction& (*method)(void* self, const char* name) = nullptr;
    const remote::Element& (*element)(void* self) = nullptr;
    std::deque<ProxyEntry> entries;
    bool refusesNone = false;  // None given to a member's setter: the failed overload match
    // Of a whole value's class: the rule its object carries (PropertyHandle::rule).
    const void* (*valueRule)(void* self) = nullptr;

    ProxyEntry& add(ProxyEntry::Kind kind, const char* name) {
        entries.push_back(ProxyEntry{kind, name, {}, nullptr, nullptr, nullptr, this, nullptr});
        return entries.back();
    }
};

// Defines the entries' functions on cls: a property for each get and set pair, a method
// for each other entry, `get` and `set` for a property's, then `__trelk_proxy_object__`
// on the proxy class of an object.
void defineProxyFunctions(py::handle cls, const ProxyClass& table);
const ValueType& voidValueType();

template <class T>
const remote::Member& proxyMember(void* self, const char* name) {
    return static_cast<const remote::Class<T>*>(self)->members.at(name);
}
template <class T>
const remote::MemberFunction& proxyMethod(void* self, const char* name) {
    return static_cast<const remote::Class<T>*>(self)->memberFuncs.at(name);
}
template <class T>
const remote::Element& proxyElement(void* self) {
    return *static_cast<const remote::Class<T>*>(self);
}
template <class T>
const remote::Member& propertyMember(void* self, const char*) {
    return static_cast<const Property<T>*>(self)->member;
}
template <class T>
const void* propertyRule(void* self) {
    return static_cast<const Property<T>*>(self)->rule;
}

// The object of a new value of a bound class (type), which the object then owns;
// drop frees the value when no object can be made.
py::object ownedObject(void* value, const std::type_info& type, void (*drop)(void*));

template <class V, class... A>
py::object newObject(A&&... arguments) {
    return ownedObject(new V(std::forward<A>(arguments)...), typeid(V),
                       [](void* value) { delete static_cast<V*>(value); });
}

// A record's proxy checks its members' rules only: the rule of the whole (`rule`) needs
// the whole value, which only the serving node holds.
template <class D>
py::object subObjectHandle(const remote::Element& child, const void* rule) {
    if constexpr (is_property_v<D>)
        return newObject<Property<D>>(Property<D>{{remote::Member(child, traits::getTypeInfo<D>(), noId), rule}});
    else
        return newObject<remote::Class<D>>(child);
}

template <class D>
inline constexpr ValueType valueTypeOf{&typeid(D),
                                       py::detail::make_caster<D>::name.text,
                                       SpelledTypes<D>::value.data(),
                                       SpelledTypes<D>::value.size() - 1,
                                       &loadArgument<D>,
                                       &remote::decodeBoxed<D>,
                                       &valueToPython<D>};

extern const ValueType voidValue;

// One constant entry of a proxy class's table: a member (its getter and setter), a method,
// or a method whose reference result is a sub-object's proxy.
struct ProxyEntryPlan {
    ProxyEntry::Kind kind;  // get (a member), call or subObject
    const char* name;
    const ValueType* const* params;
    std::size_t paramCount;
    const ValueType* result;  // a member's type, a call's result
    void (*ensureBound)(py::module& root);  // the classes its types need, first
    // subObject: the proxy class of the result (made under the module of this one), the
    // handle of a sub-object and the handle's type.
    const ProxyClassSteps* resultClass;
    py::object (*handle)(const remote::Element& child, const void* rule);
    const std::type_info* handleType;
    // A member's rule, a getter's (the address of its `rule` slot, null for none).
    const void* rule;
};

// The constant table of the proxy class of a reflected type.
struct ProxyClassPlan {
    const std::type_info* type;   // remote::Class<T>
    const std::type_info* owner;  // T, whose setters may refuse None
    const ClassLayout* layout;
    std::string (*registerName)();
    const remote::Member& (*member)(void* self, const char* name);
    const remote::MemberFunction& (*method)(void* self, const char* name);
    const remote::Element& (*element)(void* self);
    const ProxyEntryPlan* entries;  // members, then methods, in their order
    std::size_t count;
};

// What the name of every proxy class begins with.
inline constexpr char proxyClassPrefix[] = "__Remote__";

// What the proxy class of plan needs, bound (which may run Python code).
void prepareProxyClass(const ProxyClassPlan& plan, std::vector<const std::type_info*>& seen);
// Makes the class of plan under module unless it is bound, "__Remote__<registered name>__",
// with its entries in order, then get_store_reference, and those its entries' results need.
void makeProxyClass(py::module& module, const ProxyClassPlan& plan, MadeClasses& made);
// Makes the class of layout's type unless it is bound, with the functions of the table that
// `table` makes. The class, and its table, stay for the process, also when the program lets
// that module go (a proxy class is made once, whichever submodule needs it later). The class
// of a whole value (Property<T>) carries no proxy marker: isProxy knows it from the list
// this files it in, one for every module's copy of this layer.
void makeProxyClass(py::module& module, const std::string& name, const ClassLayout& layout, bool wholeValue,
                    const std::function<ProxyClass*()>& table, MadeClasses& made);
// Runs make (the proxy classes a type's proxies need made) with the collector paused, then
// binds each class it made under module, which runs the module class's __setattr__: that
// may close and reopen what is being bound, and finds the classes whole.
void makeAndPublish(py::module& module, void (*make)(py::module& module, MadeClasses& made));

template <class... X>
void ensureBoundAll(py::module& root) {
    (Local::ensureBound<X>(root), ...);
}

template <class... D>
inline constexpr const ValueType* valueTypesOf[sizeof...(D) + 1] = {&valueTypeOf<D>..., nullptr};

template <class Mem>
constexpr ProxyEntryPlan memberEntry(const Mem& member) {
    using D = typename Mem::ValueType;
    return {ProxyEntry::Kind::get, member.name, nullptr, 0, &valueTypeOf<D>, &ensureBoundAll<D>,
            nullptr, nullptr, nullptr, &member.rule};
}

template <class R, class... A>
constexpr ProxyEntryPlan methodEntry(const char* name, FunctionParams<A...>, const void* rule) {
    using D = std::remove_cv_t<std::remove_reference_t<R>>;
    const ValueType* const* params = valueTypesOf<std::remove_cv_t<std::remove_reference_t<A>>...>;
    if constexpr (std::is_lvalue_reference<R>::value && (is_property_v<D> || std::is_class<D>::value)) {
        const std::type_info* handleType = nullptr;
        if constexpr (is_property_v<D>)
            handleType = &typeid(Property<D>);
        else
            handleType = &typeid(remote::Class<D>);
        return {ProxyEntry::Kind::subObject, name, params, sizeof...(A), nullptr, &ensureBoundAll<A...>,
                &proxyClassSteps<D>, &subObjectHandle<D>, handleType, rule};
    } else {
        const ValueType* result = nullptr;
        if constexpr (std::is_void<D>::value)
            result = &voidValue;
        else
            result = &valueTypeOf<D>;
        return {ProxyEntry::Kind::call, name, params, sizeof...(A), result, &ensureBoundAll<A..., D>,
                nullptr, nullptr, nullptr, nullptr};
    }
}

template <class F>
constexpr ProxyEntryPlan methodEntry(const F& method) {
    using S = MethodTraits<typename F::Pointer>;
    return methodEntry<typename S::Result>(method.name, typename S::Params{}, &method.rule);
}

template <class T, std::size_t... M, std::size_t... F>
constexpr std::array<ProxyEntryPlan, sizeof...(M) + sizeof...(F)> proxyEntries(std::index_sequence<M...>,
                                                                               std::index_sequence<F...>) {
    return {{memberEntry(trelk::entry<M>(MetaHolder<T>::members))...,
             methodEntry(trelk::entry<F>(MetaFunctionHolder<T>::memberFuncs))...}};
}

template <class T>
inline constexpr auto proxyEntryPlans =
    proxyEntries<T>(std::make_index_sequence<getNumMembers<T>()>{}, std::make_index_sequence<getNumMethods<T>()>{});

template <class T>
inline constexpr ProxyClassPlan proxyClassPlan{&typeid(remote::Class<T>),
                                               &typeid(T),
                                               &BoundClass<remote::Class<T>>::layout,
                                               &RegisterImplementation<T>::registerName,
                                               &proxyMember<T>,
                                               &proxyMethod<T>,
                                               &proxyElement<T>,
                                               proxyEntryPlans<T>.data(),
                                               proxyEntryPlans<T>.size()};

}  // namespace detail

// The description of M every proxy shares.
template <class M>
const ValueType& valueType() {
    return detail::valueTypeOf<std::remove_cv_t<std::remove_reference_t<M>>>;
}

// The proxy class of T from its reflected tables: one property for each member, one method
// for each method, in their order (wire indices), and get_store_reference; of a whole
// value (is_property_v), a class with get and set. What its entries need comes first.
template <class T>
void bindRemoteClass(py::module& module) {
    if constexpr (is_property_v<T>) {
        if (isBound<Property<T>>()) return;
    } else {
        if (isBound<remote::Class<T>>()) return;
    }
    std::vector<const std::type_info*> seen;
    detail::prepareRemoteClass<T>(seen);
    detail::makeAndPublish(module, &detail::makeRemoteClass<T>);
}

namespace detail {

template <class T>
void prepareRemoteClass(std::vector<const std::type_info*>& seen) {
    if constexpr (is_property_v<T>)
        Local::ensureBound<T>(rootModule());
    else
        prepareProxyClass(proxyClassPlan<T>, seen);
}

template <class T>
void makeRemoteClass(py::module& module, MadeClasses& made) {
    if constexpr (is_property_v<T>) {
        const std::string name =
            std::string(proxyClassPrefix) + "Property__" + snakeCase(std::string(typeName<T>())) + "__";
        makeProxyClass(module, name, BoundClass<Property<T>>::layout, true, [] {
            auto* table = new ProxyClass{&typeid(Property<T>), &propertyMember<T>, nullptr, nullptr, {}};
            table->valueRule = &propertyRule<T>;
            table->add(ProxyEntry::Kind::propertyGet, nullptr).result = &valueType<T>();
            table->add(ProxyEntry::Kind::propertySet, nullptr).params = {&valueType<T>()};
            return table;
        }, made);
    } else {
        makeProxyClass(module, proxyClassPlan<T>, made);
    }
}

}  // namespace detail

struct Remote {
    using Rule = std::function<py::object(py::module&, const remote::ChannelRef&, const ElementDescription&)>;

    static std::unordered_map<std::string, Rule>& rules();
    // Rules are filed into (and looked up in) that table from now on.
    static void share(std::unordered_map<std::string, Rule>& table);

    template <class T>
    static void addType() {
        addRule(RegisterImplementation<T>::registerName(), typeName<T>(), &proxyOf<T>);
    }

    // The proxy of the element, its class made under module first if it is not bound yet;
    // the caller binds it under the element's name. Making it may run Python code.
    static py::object makeProxy(py::module& module, const remote::ChannelRef& channel, const ElementDescription& element);

private:
    using RuleFunction = py::object (*)(py::module&, const remote::ChannelRef&, const ElementDescription&);
    // Files the rule under the registered name unless one is filed there already; the
    // table's code is compiled once here rather than in every binding unit.
    static void addRule(const std::string& name, std::string_view typeText, RuleFunction rule);

    // The rule of T: its proxy class, then the element's proxy.
    template <class T>
    static py::object proxyOf(py::module& module, const remote::ChannelRef& channel, const ElementDescription& element) {
        bindRemoteClass<T>(module);
        if constexpr (is_property_v<T>)
            return detail::newObject<Property<T>>(
                Property<T>{{remote::Member(channel, element.ref, traits::getTypeInfo<T>(), noId)}});
        else
            return detail::newObject<remote::Class<T>>(channel, element.ref);
    }
};

// Whether `value` is the proxy of an element or of a sub-object, of whichever module's proxy
// classes: an object's class carries the marker `__trelk_proxy_object__`, a whole value's is
// one that publishProxyClass made as one. Runs no Python code.
bool isProxy(PyObject* value);

template <class T>
void bindRemoteType(py::module&) {
    Remote::addType<T>();
}

#if defined(__clang__)
#pragma clang optimize on
#endif

}  // namespace trelk::python
