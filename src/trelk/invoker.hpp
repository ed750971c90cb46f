// Serving side of remote invocation: how a command addressed to a stored object, or to
// an object reached from it through getters, is carried out. Everything here is derived
// from a class's one reflection declaration: its method table serves call and internal,
// its member table serves get, set and directSet. Include this header only in the few
// translation units that serve classes (see trelk/store_holder.hpp).
#pragma once

#include "trelk/messages.hpp"
#include "trelk/reflection.hpp"
#include "trelk/serialization.hpp"
#include "trelk/type_info.hpp"
#include "trelk/store_holder.hpp"

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace trelk {

// Parameter and result types of a member-function pointer.
template <class F>
struct MethodTraits;

#define TRELK_METHOD_TRAITS_(QUALIFIERS)                                                  \
    template <class R, class C, class... A>                                               \
    struct MethodTraits<R (C::*)(A...) QUALIFIERS> {                                      \
        using Result = R;                                                                 \
        using Class = C;                                                                  \
        using Params = FunctionParams<A...>;                                              \
        using ArgTuple = std::tuple<std::remove_cv_t<std::remove_reference_t<A>>...>;     \
        using ParamTuple = std::tuple<A...>;                                              \
    };
TRELK_METHOD_TRAITS_()
TRELK_METHOD_TRAITS_(const)
TRELK_METHOD_TRAITS_(noexcept)
TRELK_METHOD_TRAITS_(const noexcept)
TRELK_METHOD_TRAITS_(&)
TRELK_METHOD_TRAITS_(const&)
#undef TRELK_METHOD_TRAITS_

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

// Calls the method with the decoded arguments as lvalues: changes a method makes to a
// non-const reference parameter stay in the tuple.
template <class T, class Method, class Tuple>
decltype(auto) callWith(const Method& method, T& object, Tuple& args) {
    return std::apply([&](auto&... a) -> decltype(auto) { return (object.*(method.pointer))(a...); }, args);
}

// Calls the method with the decoded arguments as its parameters take them: moved into
// by-value and rvalue-reference parameters, as lvalues into lvalue references.
template <class T, class Method, class Tuple, std::size_t... I>
decltype(auto) callMoving(const Method& method, T& object, Tuple& args, std::index_sequence<I...>) {
    using Params = typename MethodTraits<typename Method::Pointer>::ParamTuple;
    return (object.*(method.pointer))(std::forward<std::tuple_element_t<I, Params>>(std::get<I>(args))...);
}
template <class T, class Method, class Tuple>
decltype(auto) callMoving(const Method& method, T& object, Tuple& args) {
    return callMoving(method, object, args, std::make_index_sequence<std::tuple_size<Tuple>::value>());
}

// One call: arguments, reply address, then the method; one Response is queued. A getter
// is not run by call: its Response carries the correlation id alone.
template <class T, class Method>
void invokeMethod(const Method& method, T& object, MessageChannel& channel, std::istream& payload) {
    using Traits = MethodTraits<typename Method::Pointer>;
    using R = typename Traits::Result;
    auto args = deserializeElement<typename Traits::ArgTuple>(payload);
    const messages::ReplyAddress reply = messages::deserializeDestinationAndUUID(payload);
    if constexpr (std::is_reference<R>::value) {
        channel.enqueue(ResponseMessage(reply.destination, reply.correlationId));
    } else if constexpr (std::is_void<R>::value) {
        callMoving(method, object, args);
        channel.enqueue(ResponseMessage(reply.destination, reply.correlationId));
    } else {
        auto result = callMoving(method, object, args);
        channel.enqueue(ResponseMessage(reply.destination, reply.correlationId, result));
        spare::recycle(result);
    }
    std::apply([](auto&... a) { (spare::recycle(a), ...); }, args);
}

namespace invoker {

template <class T>
void apply(MessageChannel& channel, T& object, messages::Header&& header, std::istream& payload);

template <class T>
void call(MessageChannel& channel, T& object, std::uint64_t index, std::istream& payload) {
    const bool found = visitEntry(MetaFunctionHolder<T>::memberFuncs, index, [&](const auto& method) {
        invokeMethod(method, object, channel, payload);
    });
    if (!found)
        throw detail::indexOutOfRange("Method", index, getNumMethods<T>(), RegisterImplementation<T>::registerName());
}

// One step of a walk: getter `index` of T with its arguments, then the next header,
// which is applied to the object the getter returns.
template <class T>
void internal(MessageChannel& channel, T& object, std::uint64_t index, std::istream& payload) {
    const bool found = visitEntry(MetaFunctionHolder<T>::memberFuncs, index, [&](const auto& method) {
        using Method = std::decay_t<decltype(method)>;
        using Traits = MethodTraits<typename Method::Pointer>;
        auto args = deserializeElement<typename Traits::ArgTuple>(payload);
        messages::Header next = deserializeElement<messages::Header>(payload);
        if constexpr (detail::isGetter<Method>()) {
            using S = std::remove_cv_t<std::remove_reference_t<typename Traits::Result>>;
            auto&& sub = callWith(method, object, args);
            apply<S>(channel, const_cast<S&>(sub), std::move(next), payload);
        } else {
            throw detail::notAGetter(method.name, RegisterImplementation<T>::registerName());
        }
    });
    if (!found) throw std::runtime_error("Tuple index out of range!");
}

template <class T>
void getMember(MessageChannel& channel, T& object, std::uint64_t index, std::istream& payload) {
    const bool found = visitEntry(MetaHolder<T>::members, index, [&](const auto& member) {
        const messages::ReplyAddress reply = messages::deserializeDestinationAndUUID(payload);
        channel.enqueue(ResponseMessage(reply.destination, reply.correlationId, member.of(object)));
    });
    if (!found)
        throw detail::indexOutOfRange("Member", index, getNumMembers<T>(), RegisterImplementation<T>::registerName());
}

// The value is read whole before it is assigned: a short payload changes nothing.
template <class T>
void setMember(T& object, std::uint64_t index, std::istream& payload) {
    const bool found = visitEntry(MetaHolder<T>::members, index, [&](const auto& member) {
        using V = typename std::decay_t<decltype(member)>::ValueType;
        member.assign(object, deserializeElement<V>(payload));
    });
    if (!found)
        throw detail::indexOutOfRange("Member", index, getNumMembers<T>(), RegisterImplementation<T>::registerName());
}

template <class T>
void apply(MessageChannel& channel, T& object, messages::Header&& header, std::istream& payload) {
    const std::uint64_t index = header.memberIndex;
    if constexpr (is_property_v<T>) {
        switch (header.command) {
            case StoreCommand::set:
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
                call(channel, object, index, payload);
                break;
            case StoreCommand::internal:
                internal(channel, object, index, payload);
                break;
            case StoreCommand::get:
                getMember(channel, object, index, payload);
                break;
            case StoreCommand::set:
            case StoreCommand::directSet:
                setMember(object, index, payload);
                break;
            // No member carries a signal: connections are accepted and ignored.
            case StoreCommand::connect:
            case StoreCommand::connectToDirect:
            default:
                break;
        }
    }
}

}  // namespace invoker

template <class T>
void StoreHolder<T>::receiveMsg(messages::Header header, Payload&& payload) {
    ByteInputStream stream(payload);
    invoker::apply<T>(channel_, *object_, std::move(header), stream);
}

}  // namespace trelk
