// Serving side of remote invocation: how a command addressed to a stored object, or to
// an object reached from it through getters, is carried out. Everything here is derived
// from a class's one reflection declaration: its method table gives the invoker table
// that serves call (MethodInvokerHolder) and the steps of internal, its member table the
// tables that serve get, set and directSet (MemberHolder) and connect
// (MemberSignalConnectorHolder). The tables are filled while the module loads, each once,
// and only read afterwards. Include this header only in the few translation units that
// serve classes (see trelk/node/store_holder.hpp).
#pragma once

#include "trelk/archive/serialization.hpp"
#include "trelk/node/message_channel.hpp"
#include "trelk/node/message_types.hpp"
#include "trelk/node/replies.hpp"
#include "trelk/node/serving_trail.hpp"
#include "trelk/node/store_command.hpp"
#include "trelk/node/store_holder.hpp"
#include "trelk/reflect/method_traits.hpp"
#include "trelk/reflect/reflection.hpp"
#include "trelk/reflect/type_info.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace trelk {

namespace detail {
template <class T>
struct IsPlainVector : std::false_type {};
template <class E, class A>
struct IsPlainVector<std::vector<E, A>> : std::bool_constant<std::is_arithmetic<E>::value> {};

template <class Method>
using ResultOf = typename MethodTraits<typename Method::Pointer>::Result;

// A sub-object getter: a method whose result is an lvalue reference.
template <class Method>
constexpr bool isGetter() {
    return std::is_lvalue_reference<ResultOf<Method>>::value;
}

std::runtime_error indexOutOfRange(const char* kind, std::uint64_t index, std::size_t size, const std::string& type);
std::runtime_error notAGetter(const char* method, const std::string& type);

// Calls a method's invoker with the decoded arguments as its parameters take them: moved
// into by-value and rvalue-reference parameters, as lvalues into lvalue references (so
// what a method changes in a non-const reference parameter stays in the tuple).
template <class F, class Invoker, class T, class Tuple, std::size_t... I>
decltype(auto) callWithArguments(const Invoker& invoker, T& object, Tuple& args, std::index_sequence<I...>) {
    using Params = typename MethodTraits<F>::ParamTuple;
    return invoker(object, std::forward<std::tuple_element_t<I, Params>>(std::get<I>(args))...);
}
template <class F, class Invoker, class T, class Tuple>
decltype(auto) callWithArguments(const Invoker& invoker, T& object, Tuple& args) {
    return callWithArguments<F>(invoker, object, args, std::make_index_sequence<std::tuple_size<Tuple>::value>());
}
}  // namespace detail

// Whole values: served by get and set of the value itself, not by member tables.
template <class T>
inline constexpr bool is_property_v = !isReflected<T>() && (std::is_enum<T>::value || std::is_arithmetic<T>::value ||
                                                            std::is_same<T, std::string>::value ||
                                                            detail::IsPlainVector<T>::value);

namespace messages {
// The argument tuple of a parameter list, then the reply address.
template <class... A>
std::tuple<std::tuple<std::remove_cv_t<std::remove_reference_t<A>>...>, std::uint64_t, std::string>
deserializePayload(FunctionParams<A...>, std::istream& payload) {
    auto args = deserializeElement<std::tuple<std::remove_cv_t<std::remove_reference_t<A>>...>>(payload);
    ReplyAddress reply = deserializeDestinationAndUUID(payload);
    return {std::move(args), reply.destination, std::move(reply.correlationId)};
}
}  // namespace messages

// The callables of the tables below.
template <class T>
using MethodInvoker = std::function<void(T&, MessageChannel&, std::istream&)>;
template <class T>
using MemberGetter = std::function<void(T&, MessageChannel&, std::istream&)>;
template <class T>
using MemberSetter = std::function<void(T&, std::istream&)>;
// connect and connectToDirect: the connector reads the request and returns the connection,
// which is run with the object, the channel and whether the signal is to be emitted.
template <class T>
using SignalConnection = std::function<void(T&, MessageChannel&, bool)>;
template <class T>
using SignalConnector = std::function<SignalConnection<T>(std::istream&)>;

namespace detail {
// Calls method F of T on the object with the decoded arguments. The one piece of a call's
// serving that is compiled for each method; the rest is compiled once per signature.
template <class T, class F>
std::remove_cv_t<typename MethodTraits<F>::Result> callMethod(const void* descriptor, void* object,
                                                              typename MethodTraits<F>::ArgTuple& args) {
    const auto& method = *static_cast<const MemberFunction<F>*>(descriptor);
    const auto invoker = method.template makeInvoker<T>(typename MethodTraits<F>::Params{});
    return callWithArguments<F>(invoker, *static_cast<T*>(object), args);
}

// Serves a call of a method with result R and arguments Args: reads the arguments, then
// the reply address, calls the method and queues one Response.
template <class R, class Args>
void serveSignature(R (*call)(const void*, void*, Args&), const void* descriptor, void* object, MessageChannel& channel,
                    std::istream& payload) {
    auto args = deserializeElement<Args>(payload);
    const messages::ReplyAddress reply = messages::deserializeDestinationAndUUID(payload);
    if constexpr (std::is_void<R>::value) {
        call(descriptor, object, args);
        channel.enqueue(ResponseMessage(reply.destination, reply.correlationId));
    } else {
        auto result = call(descriptor, object, args);
        channel.enqueue(ResponseMessage(reply.destination, reply.correlationId, std::move(result)));
        spare::recycle(result);
    }
    std::apply([](auto&... a) { (spare::recycle(a), ...); }, args);
}

// A getter is not run by call: its arguments and the reply address are read, and its
// Response carries the correlation id alone.
template <class Args>
void serveGetterCall(MessageChannel& channel, std::istream& payload) {
    auto args = deserializeElement<Args>(payload);
    const messages::ReplyAddress reply = messages::deserializeDestinationAndUUID(payload);
    channel.enqueue(ResponseMessage(reply.destination, reply.correlationId));
    std::apply([](auto&... a) { (spare::recycle(a), ...); }, args);
}

// Serves a call of one method of signature F on an object of T.
template <class T, class F>
void serveCall(const void* descriptor, T& object, MessageChannel& channel, std::istream& payload) {
    using Traits = MethodTraits<F>;
    if constexpr (std::is_reference<typename Traits::Result>::value)
        serveGetterCall<typename Traits::ArgTuple>(channel, payload);
    else
        serveSignature(&callMethod<T, F>, descriptor, &object, channel, payload);
}

// An entry of T's invoker table: the server of the method's signature and the method's
// descriptor. Every entry of a class has this one type, small enough to lie in the
// callable itself.
template <class T>
struct BoundMethod {
    void (*serve)(const void* descriptor, T&, MessageChannel&, std::istream&);
    const void* descriptor;
    void operator()(T& object, MessageChannel& channel, std::istream& payload) const {
        serve(descriptor, object, channel, payload);
    }
};
}  // namespace detail

// The entry of T's invoker table for one method. It refers to the method's descriptor,
// which lives in T's static method table.
template <class T, class F>
MethodInvoker<T> methodInvocator(const MemberFunction<F>& method) {
    return detail::BoundMethod<T>{&detail::serveCall<T, F>, &method};
}

// get: reads the reply address and queues a Response with the member's value. The entry
// keeps its own copy of the member's descriptor.
template <class T, class M>
MemberGetter<T> memberGetter(M member) {
    return [member](T& object, MessageChannel& channel, std::istream& payload) {
        const messages::ReplyAddress reply = messages::deserializeDestinationAndUUID(payload);
        channel.enqueue(ResponseMessage(reply.destination, reply.correlationId, member.of(object)));
    };
}

namespace detail {
// set and directSet alike: the value is read whole before it is assigned, so a short
// payload changes nothing, and it is assigned keeping the rules of the member and of
// the object (a refused value changes nothing). Nothing is queued.
template <class T, class M>
struct MemberAssignment {
    M member;
    void operator()(T& object, std::istream& payload) const {
        setMember(member, object, deserializeElement<typename M::ValueType>(payload));
    }
};
}  // namespace detail

template <class T, class M>
MemberSetter<T> memberSetter(M member) {
    return detail::MemberAssignment<T, M>{std::move(member)};
}

template <class T, class M>
MemberSetter<T> memberDirectSetter(M member) {
    return detail::MemberAssignment<T, M>{std::move(member)};
}

// No member carries a signal: the connector reads nothing and its connection does nothing.
template <class T>
SignalConnector<T> IgnoreMissingSignal() {
    return [](std::istream&) { return SignalConnection<T>([](T&, MessageChannel&, bool) {}); };
}

// The member tables of T from its member descriptors: entry i made from member i.
template <class T, class... M>
std::array<MemberGetter<T>, sizeof...(M)> memberGetterTable(const Entries<M...>& members) {
    return members.apply([](const auto&... m) { return std::array<MemberGetter<T>, sizeof...(M)>{{memberGetter<T>(m)...}}; });
}

template <class T, class... M>
std::array<MemberSetter<T>, sizeof...(M)> memberSetterTable(const Entries<M...>& members) {
    return members.apply([](const auto&... m) { return std::array<MemberSetter<T>, sizeof...(M)>{{memberSetter<T>(m)...}}; });
}

template <class T, class... M>
std::array<MemberSetter<T>, sizeof...(M)> memberDirectSetterTable(const Entries<M...>& members) {
    return members.apply(
        [](const auto&... m) { return std::array<MemberSetter<T>, sizeof...(M)>{{memberDirectSetter<T>(m)...}}; });
}

namespace detail {
template <class T, std::size_t... I>
std::array<MethodInvoker<T>, sizeof...(I)> methodInvokerTable(std::index_sequence<I...>) {
    return {{methodInvocator<T>(trelk::entry<I>(MetaFunctionHolder<T>::memberFuncs))...}};
}

template <class T, std::size_t... I>
std::array<SignalConnector<T>, sizeof...(I)> signalConnectorTable(std::index_sequence<I...>) {
    return {{((void)I, IgnoreMissingSignal<T>())...}};
}
}  // namespace detail

// T's invoker table: entry i serves a call of method i of T's method table.
template <class T>
struct MethodInvokerHolder {
    static const std::array<MethodInvoker<T>, getNumMethods<T>()> MethodInvokerHolders;
};

// T's member tables: entry i serves get, set or directSet of member i of T's member table.
template <class T>
struct MemberHolder {
    static const std::array<MemberGetter<T>, getNumMembers<T>()> getters;
    static const std::array<MemberSetter<T>, getNumMembers<T>()> emittingSetters;
    static const std::array<MemberSetter<T>, getNumMembers<T>()> directSetters;
};

// T's signal connectors: entry i serves connect and connectToDirect of member i.
template <class T>
struct MemberSignalConnectorHolder {
    static const std::array<SignalConnector<T>, getNumMembers<T>()> signalConnectors;
};

// Filled by the load-time initialisation of the units that serve T, once (a class served
// by several units still has one table of each kind).
template <class T>
const std::array<MethodInvoker<T>, getNumMethods<T>()> MethodInvokerHolder<T>::MethodInvokerHolders =
    detail::methodInvokerTable<T>(std::make_index_sequence<getNumMethods<T>()>());
template <class T>
const std::array<MemberGetter<T>, getNumMembers<T>()> MemberHolder<T>::getters =
    memberGetterTable<T>(MetaHolder<T>::members);
template <class T>
const std::array<MemberSetter<T>, getNumMembers<T>()> MemberHolder<T>::emittingSetters =
    memberSetterTable<T>(MetaHolder<T>::members);
template <class T>
const std::array<MemberSetter<T>, getNumMembers<T>()> MemberHolder<T>::directSetters =
    memberDirectSetterTable<T>(MetaHolder<T>::members);
template <class T>
const std::array<SignalConnector<T>, getNumMembers<T>()> MemberSignalConnectorHolder<T>::signalConnectors =
    detail::signalConnectorTable<T>(std::make_index_sequence<getNumMembers<T>()>());

namespace detail {
// The entry of one of T's tables at a message's index; an index outside it is an error.
template <class T, class Table>
const typename Table::value_type& tableEntry(const Table& table, std::uint64_t index, const char* kind) {
    if (index >= table.size()) throw indexOutOfRange(kind, index, table.size(), RegisterImplementation<T>::registerName());
    return table[index];
}
}  // namespace detail

namespace invoker {
template <class T>
void apply(MessageChannel& channel, T& object, messages::Header&& header, std::istream& payload);
}  // namespace invoker

namespace detail {
// Entry i of T's walk table: what internal does with method i of T. A getter's step reads
// its arguments and the next header and applies that header to the sub-object the getter
// returns; any other method's step reads the same and refuses.
struct WalkStep {
    void (*walk)(const WalkStep& step, void* object, MessageChannel& channel, std::istream& payload);
    const void* descriptor;
    const char* name;
    std::string (*typeName)();
};

// Whether a command may change the object it reaches: what a getter's applier is given.
// A whole value takes set alone (it ignores directSet, as it ignores connections).
template <class S>
constexpr bool changes(StoreCommand command) {
    if constexpr (is_property_v<S>)
        return command == StoreCommand::set;
    else
        return command == StoreCommand::set || command == StoreCommand::directSet || command == StoreCommand::call ||
               command == StoreCommand::internal;
}

// A getter with an applier: a command that may change the object works on a copy of it,
// which the applier then takes (it may refuse it, keeping what it held).
template <class T, class F>
void walkGetter(const WalkStep& step, void* object, MessageChannel& channel, std::istream& payload) {
    using Traits = MethodTraits<F>;
    using S = std::remove_cv_t<std::remove_reference_t<typename Traits::Result>>;
    if (ServingTrail* trail = channel.servingTrail()) trail->step(step.name);
    auto args = deserializeElement<typename Traits::ArgTuple>(payload);
    messages::Header next = deserializeElement<messages::Header>(payload);
    const auto& method = *static_cast<const MemberFunction<F>*>(step.descriptor);
    const auto getter = method.template makeInvoker<T>(typename Traits::Params{});
    auto&& sub = callWithArguments<F>(getter, *static_cast<T*>(object), args);
    if constexpr (std::is_copy_constructible<S>::value) {
        if (method.applier != nullptr && changes<S>(next.command)) {
            S copy(sub);
            invoker::apply<S>(channel, copy, std::move(next), payload);
            if constexpr (std::is_same<typename MemberFunction<F>::RuleValue, S>::value)
                if (method.rule != nullptr) method.rule(copy);
            using Owner = typename MemberFunction<F>::ClassType;
            method.applier(static_cast<Owner*>(static_cast<T*>(object)), &copy);
            return;
        }
    }
    invoker::apply<S>(channel, const_cast<S&>(sub), std::move(next), payload);
}

template <class Args>
void refuseWalk(const WalkStep& step, void*, MessageChannel&, std::istream& payload) {
    deserializeElement<Args>(payload);
    deserializeElement<messages::Header>(payload);
    throw notAGetter(step.name, step.typeName());
}

template <class T, class F>
constexpr WalkStep walkStep(const MemberFunction<F>& method) {
    if constexpr (isGetter<MemberFunction<F>>())
        return {&walkGetter<T, F>, &method, method.name, &RegisterImplementation<T>::registerName};
    else
        return {&refuseWalk<typename MethodTraits<F>::ArgTuple>, &method, method.name,
                &RegisterImplementation<T>::registerName};
}

template <class T, std::size_t... I>
constexpr std::array<WalkStep, sizeof...(I)> walkSteps(std::index_sequence<I...>) {
    return {{walkStep<T>(trelk::entry<I>(MetaFunctionHolder<T>::memberFuncs))...}};
}

template <class T>
struct WalkSteps {
    static constexpr std::array<WalkStep, getNumMethods<T>()> table =
        walkSteps<T>(std::make_index_sequence<getNumMethods<T>()>());
};
}  // namespace detail

namespace invoker {

// One step of a walk: getter `index` of T with its arguments, then the next header,
// which is applied to the object the getter returns.
template <class T>
void internal(MessageChannel& channel, T& object, std::uint64_t index, std::istream& payload) {
    const auto& steps = detail::WalkSteps<T>::table;
    if (index >= steps.size()) throw std::runtime_error("Tuple index out of range!");
    steps[index].walk(steps[index], &object, channel, payload);
}

// The member commands, through T's member tables. A class without members has no tables:
// every index is past them.
template <class T>
void accessMember(MessageChannel& channel, T& object, StoreCommand command, std::uint64_t index, std::istream& payload) {
    if constexpr (getNumMembers<T>() == 0) {
        if (command == StoreCommand::connect || command == StoreCommand::connectToDirect) return;
        throw detail::indexOutOfRange("Member", index, 0, RegisterImplementation<T>::registerName());
    } else {
        ServingTrail* trail = channel.servingTrail();
        if (trail != nullptr && (command == StoreCommand::set || command == StoreCommand::directSet)) {
            trail->command("set");
            visitEntry(MetaHolder<T>::members, index, [trail](const auto& member) { trail->step(member.name); });
        }
        switch (command) {
            case StoreCommand::get:
                detail::tableEntry<T>(MemberHolder<T>::getters, index, "Member")(object, channel, payload);
                break;
            case StoreCommand::set:
                detail::tableEntry<T>(MemberHolder<T>::emittingSetters, index, "Member")(object, payload);
                break;
            case StoreCommand::directSet:
                detail::tableEntry<T>(MemberHolder<T>::directSetters, index, "Member")(object, payload);
                break;
            // A connection to a member past the table is ignored, as every connection is.
            default: {
                const auto& connectors = MemberSignalConnectorHolder<T>::signalConnectors;
                if (index < connectors.size()) connectors[index](payload)(object, channel, command == StoreCommand::connect);
                break;
            }
        }
    }
}

template <class T>
void apply(MessageChannel& channel, T& object, messages::Header&& header, std::istream& payload) {
    const std::uint64_t index = header.memberIndex;
    if constexpr (is_property_v<T>) {
        switch (header.command) {
            case StoreCommand::set:
                if (ServingTrail* trail = channel.servingTrail()) trail->command("set");
                object = deserializeElement<T>(payload);
                break;
            case StoreCommand::get: {
                const messages::ReplyAddress reply = messages::deserializeDestinationAndUUID(payload);
                channel.enqueue(ResponseMessage(reply.destination, reply.correlationId, object));
                break;
            }
            default:
                break;
        }
    } else {
        switch (header.command) {
            case StoreCommand::call:
                if (ServingTrail* trail = channel.servingTrail()) trail->command("call");
                detail::tableEntry<T>(MethodInvokerHolder<T>::MethodInvokerHolders, index, "Method")(object, channel, payload);
                break;
            case StoreCommand::internal:
                internal(channel, object, index, payload);
                break;
            case StoreCommand::get:
            case StoreCommand::set:
            case StoreCommand::directSet:
            case StoreCommand::connect:
            case StoreCommand::connectToDirect:
                accessMember(channel, object, header.command, index, payload);
                break;
            default:
                break;
        }
    }
}

}  // namespace invoker

template <class T>
void StoreHolder<T>::receiveMsg(messages::Header header, Payload&& payload) {
    ByteInputStream stream(payload);
    try {
        invoker::apply<T>(channel_, *object_, std::move(header), stream);
    } catch (...) {
        if (ServingTrail* trail = channel_.servingTrail()) trail->failedIn(name_, RegisterImplementation<T>::registerName());
        throw;
    }
}

}  // namespace trelk
