// Calling side of remote invocation: handles of objects, members and methods that live
// in the store of another node. A handle sends through the channel of a local node; the
// node may go away before its handles do, so handles reach it through a link that the
// node cuts when it ends, and a handle used afterwards throws instead of touching it.
#pragma once

#include "trelk/archive/serialization.hpp"
#include "trelk/node/call_error.hpp"
#include "trelk/node/message_channel.hpp"
#include "trelk/node/message_types.hpp"
#include "trelk/node/process_generation.hpp"
#include "trelk/node/store_command.hpp"
#include "trelk/node/store_ref.hpp"
#include "trelk/reflect/method_traits.hpp"
#include "trelk/reflect/reflection.hpp"
#include "trelk/reflect/type_info.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trelk {

class LinkStatus;

namespace remote {

// The way from handles to a local node's channel. The node cuts it when it ends.
//
// A link may also stand for one opening of a remote store (made on the node's link, see
// the second constructor): the proxies of that opening send through it, their messages
// to the store name the store's incarnation, and once the opening ends they refuse to
// send: the object ids they name may hold other objects in a store opened anew.
class ChannelLink : public std::enable_shared_from_this<ChannelLink> {
public:
    explicit ChannelLink(MessageChannel& channel) : channel_(&channel) {}
    // The link of one opening of store `storeId` on the node's link `node`. `incarnation`
    // is the store's (0 when its node did not tell it). With `link`, the status of the
    // node's connection to its hub: a lost connection ends the opening.
    ChannelLink(std::shared_ptr<ChannelLink> node, std::uint64_t storeId, std::uint64_t incarnation,
                const LinkStatus* link = nullptr);

    // Throws std::runtime_error once the node is gone, or the opening has ended, and in a
    // child of fork (the node's messaging threads do not run there).
    void enqueue(Message&& message);
    // Enqueues a message nobody waits for; throws as enqueue does, and what the node
    // knows now against sending it (MessageChannel::checkSendable).
    void enqueueChecked(Message&& message);
    // MessageChannel::awaitReply; false once the node is gone.
    bool awaitReply(const std::atomic<bool>* call, const std::function<bool()>& ready,
                    std::chrono::steady_clock::time_point until);
    // Waits for senders and waiting callers inside the channel. Of an opening: ends it. In
    // a child of fork, where the link's lock may stay held by a thread of the parent, the
    // link touches no lock: it reads as cut there, and cutting it does nothing.
    void cut();
    bool alive() const;
    // Throws as enqueue does once the node is gone, and in a child of fork: for a caller
    // that waits on a message sent before without sending more.
    void checkNode() const;

    // What a caller waits for once its answer came, before it returns, until `until` at
    // most: the node may take what came before the answer on a thread of its own (the
    // interpreter's node applies content updates so), and the caller sees it applied.
    // Set on the node's link before any call goes through it.
    using AnswerBarrier = std::function<void(std::chrono::steady_clock::time_point until)>;
    void setAnswerBarrier(AnswerBarrier barrier) { barrier_ = std::move(barrier); }
    void passAnswerBarrier(std::chrono::steady_clock::time_point until) const;

    // Throws std::runtime_error where the answer of a call sent through this link could
    // never come: in a child of fork.
    void checkAnswerable() const;

    // Of an opening: ends it. `closedHere`: by the local side (the store's submodule was
    // closed), else because the store or its node went away, which is told from then on.
    void end(bool closedHere);
    // Of an opening: true once ended, or once the node's connection was lost after the
    // opening, or the node is gone. Never true for a node's own link while it lives.
    bool ended() const;
    std::uint64_t storeId() const { return storeId_; }
    std::uint64_t incarnation() const { return incarnation_; }

private:
    enum class End : int { open, closedHere, gone };
    // The store or the node went away, or the node's connection was lost.
    bool lost() const;
    // Stamps the opening's messages with its incarnation; throws once it has ended. A
    // call's refusal by another incarnation of the store ends the opening.
    void admit(Message& message);
    // Whether this process is a forked child of the one the node's link was made in.
    bool forkedAway() const;
    // Throws in a child of fork.
    void checkProcess() const;

    mutable std::shared_mutex mutex_;
    MessageChannel* channel_ = nullptr;
    std::shared_ptr<ChannelLink> node_;
    std::uint64_t storeId_ = noId;
    std::uint64_t incarnation_ = 0;
    const LinkStatus* link_ = nullptr;
    std::uint64_t dropsAtOpen_ = 0;
    std::atomic<int> end_{int(End::open)};
    // The fork the link was made in (processGeneration).
    const std::uint64_t generation_ = processGeneration();
    AnswerBarrier barrier_;
};

using ChannelRef = std::shared_ptr<ChannelLink>;

// Waits of remote reads, calls and content requests. Tests shorten them.
struct TimeLimits {
    static std::chrono::milliseconds memberRead();
    static std::chrono::milliseconds methodCall();
    static std::chrono::milliseconds contentRequest();
    static void set(std::chrono::milliseconds memberRead, std::chrono::milliseconds methodCall,
                    std::chrono::milliseconds contentRequest);
    static void reset();
};

std::string toString(const StoreRef& ref);

// Run every waitCheckInterval by a thread that waits for a remote answer; a check that
// throws ends the wait with its exception. The interpreter's node installs one that runs
// Python's signal handlers, so that Ctrl-C ends a wait.
using WaitCheck = void (*)();
void setWaitCheck(WaitCheck check);
void runWaitCheck();
inline constexpr std::chrono::milliseconds waitCheckInterval{100};

// The answer of one call as its handlers give it: a value or an error, or nothing when
// the handlers are destroyed unanswered (the node ended), which breaks it. Reads like the
// future of a promise; giving it makes a system call only while a caller sleeps on it.
class CallAnswer {
public:
    using Clock = std::chrono::steady_clock;

    // Once; later answers are ignored.
    void give(std::shared_ptr<void> value, std::exception_ptr error);
    void breakUnanswered();

    std::future_status wait_for(std::chrono::seconds) const { return status(); }
    std::future_status wait_until(Clock::time_point until);
    // The value; the error as thrown by the call; std::future_error (broken_promise) when
    // broken. Once the answer is ready.
    std::shared_ptr<void> get();

private:
    enum State : int { pending, giving, given, broken };
    std::future_status status() const {
        return state_.load(std::memory_order_acquire) >= given ? std::future_status::ready : std::future_status::timeout;
    }
    void settle(State state);

    std::atomic<int> state_{pending};
    std::atomic<int> sleepers_{0};
    std::shared_ptr<void> value_;
    std::exception_ptr error_;
    std::mutex mutex_;
    std::condition_variable settled_;
};

// Waits for a future (std::future, or a CallAnswer) at most `limit` (steady clock), then
// returns its value. A wait that ends without an answer (time-out, or a check that threw)
// sets `abandoned`, which lets the sending node drop the call's handlers. With the link
// the call went through, the wait may read the node's socket itself (the call is named by
// `abandoned`).
template <class Future>
auto waitFor(Future& future, std::chrono::milliseconds limit,
             const std::shared_ptr<std::atomic<bool>>& abandoned = nullptr, ChannelLink* link = nullptr)
    -> decltype(future.get()) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + std::min<std::chrono::milliseconds>(limit, std::chrono::hours(24 * 365));
    auto giveUp = [&] {
        if (abandoned) abandoned->store(true);
    };
    const std::function<bool()> ready = [&future] {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    auto nextCheck = start + waitCheckInterval;
    for (;;) {
        const auto until = std::min(deadline, nextCheck);
        if (!(link != nullptr && abandoned && link->awaitReply(abandoned.get(), ready, until)))
            future.wait_until(until);
        if (ready()) {
            if (link != nullptr) link->passAnswerBarrier(deadline);
            try {
                return future.get();
            } catch (const std::future_error& error) {
                if (error.code() != std::future_errc::broken_promise) throw;
                giveUp();
                // The local node ended while the call waited: its dispatcher destroyed the
                // handlers. That broken promise is the caller's answer, at once.
                if (link != nullptr && !link->alive()) throw;
                // The node let the call's handlers go (its keep time passed) before this
                // wait saw its deadline: no answer came in time.
                throw std::runtime_error("RPC timeout!");
            }
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            giveUp();
            throw std::runtime_error("RPC timeout!");
        }
        if (now < nextCheck) continue;
        nextCheck = now + waitCheckInterval;
        try {
            runWaitCheck();
        } catch (...) {
            giveUp();
            throw;
        }
    }
}

// Reads one value of a type known only at run time from a response, boxed
// (decodeBoxed<T>): the untyped calls of Member and MemberFunction take one.
using ValueDecoder = std::shared_ptr<void> (*)(std::istream& stream);

template <class T>
std::shared_ptr<void> decodeBoxed(std::istream& stream) {
    return std::make_shared<T>(deserializeElement<T>(stream));
}

class Element {
public:
    using Step = std::pair<messages::Header, Buffer>;

    Element(ChannelRef channel, StoreRef ref) : channel_(std::move(channel)), ref_(ref) {}
    Element(const Element&) = default;
    Element& operator=(const Element&) = default;
    virtual ~Element() = default;

    // The handle of the sub-object that getter `index` of the handled object returns.
    template <class... A>
    Element(const Element& parent, std::uint64_t index, std::tuple<A...> args)
        : Element(parent, index, serializeToBuffer(args)) {}
    // The same with the getter's arguments already encoded (back to back, as a tuple).
    Element(const Element& parent, std::uint64_t index, Buffer args);

    StoreRef getReference() const { return ref_; }
    const std::vector<Step>& path() const { return path_; }
    const ChannelRef& channel() const { return channel_; }

    // The values back to back (a tuple as its elements), as serializeToPayload writes
    // them, behind room for the frame's header and, on a sub-object, for the path: a
    // payload that send carries along the path without copying it.
    template <class... Ts>
    Payload encode(const Ts&... values) const {
        const std::size_t path = pathRoom(), front = Payload::frameRoom + path;
        Buffer bytes;
        bytes.reserve(256 + path);
        bytes.resize(front);
        appendToBuffer(bytes, values...);
        return Payload(std::move(bytes), front);
    }

    // The bytes a sub-object's path puts in front of a message's payload (none at the top).
    std::size_t pathRoom() const;

    // Throws when the node knows now that the set cannot reach the store (see
    // ChannelLink::enqueueChecked), or, sent at once, when it could not leave (a top-level
    // one: a sub-object's is a call that nobody waits for, logged); otherwise returns
    // without waiting.
    void send(messages::Set&& set) const;
    // The call's own handlers are replaced by the given ones.
    void send(messages::Call&& call, ResponseHandler onResponse, ErrorHandler onError = nullptr) const;

protected:
    // The call that carries a message of that header and payload along the path.
    messages::Call carry(const messages::Header& header, Payload payload) const;

    ChannelRef channel_;
    StoreRef ref_;
    std::vector<Step> path_;
};

class Member : public Element {
public:
    Member(const Element& element, traits::TypeInfo type, std::uint64_t id)
        : Element(element), id_(id), type_(std::move(type)) {}
    Member(ChannelRef channel, StoreRef ref, traits::TypeInfo type, std::uint64_t id)
        : Element(std::move(channel), ref), id_(id), type_(std::move(type)) {}

    std::uint64_t id() const { return id_; }
    const traits::TypeInfo& type() const { return type_; }

    template <class T>
    void rtcheck() const {
        const traits::TypeInfo provided = traits::getTypeInfo<T>();
        if (!(provided == type_))
            throw std::runtime_error("Type mismatch in setting member. Member = " + (*this)() + ", provided =  " +
                                     provided() + " was provided.");
    }

    template <class T>
    T get() const {
        rtcheck<T>();
        return std::move(*static_cast<T*>(get(&decodeBoxed<T>).get()));
    }

    template <class T>
    void set(const T& value) const {
        rtcheck<T>();
        set(encode(value));
    }

    // The untyped forms, which the typed ones call, for callers that know the member's
    // type at run time only: get reads the value with `decode` (of the member's type); set
    // sends a value's encoding (encode, or serializeToPayload, of one value of the member's
    // type).
    std::shared_ptr<void> get(ValueDecoder decode) const;
    void set(Payload value) const;

    std::string operator()() const;

private:
    std::uint64_t id_;
    traits::TypeInfo type_;
};

class MemberFunction : public Element {
public:
    MemberFunction(const Element& element, traits::TypeInfo returnType, traits::TypeInfo paramType, std::uint64_t id)
        : Element(element), id_(id), returnType_(std::move(returnType)), paramType_(std::move(paramType)) {}
    MemberFunction(ChannelRef channel, StoreRef ref, traits::TypeInfo returnType, traits::TypeInfo paramType,
                   std::uint64_t id)
        : Element(std::move(channel), ref), id_(id), returnType_(std::move(returnType)), paramType_(std::move(paramType)) {}

    std::uint64_t id() const { return id_; }

    template <class R, class Params>
    void rtcheck() const {
        const traits::TypeInfo r = traits::getTypeInfo<R>();
        const traits::TypeInfo p = traits::getTypeInfo<Params>();
        if (!(r == returnType_) || !(p == paramType_))
            throw std::runtime_error("Type mismatch in member function invokation.\nThis = " + (*this)() +
                                     ".\nGiven return = " + r() + ".\nGiven param = " + p() + ".\n");
    }

    // A by-value or void method, called with its declared parameter types A.
    template <class R, class... A>
    R invoke(const std::decay_t<A>&... args) const {
        static_assert(!std::is_reference<R>::value, "a method returning a reference is reached by a sub-object handle");
        rtcheck<R, FunctionParams<A...>>();
        // The arguments as their tuple's binary form, without copying them into a tuple,
        // behind room for the frame's header and the path.
        if constexpr (std::is_void<R>::value)
            invoke(encode(args...), nullptr);
        else
            return std::move(*static_cast<R*>(invoke(encode(args...), &decodeBoxed<R>).get()));
    }

    // The untyped form, which the typed one calls: the arguments' encoding (encode(args...),
    // or serializeToPayload(args...), of the declared parameter types) and the result's
    // decoder, null for a void method (whose result is then null).
    std::shared_ptr<void> invoke(Payload args, ValueDecoder decode) const;

    std::string operator()() const;

private:
    std::uint64_t id_;
    traits::TypeInfo returnType_;
    traits::TypeInfo paramType_;
};

// The handles of one reflected type: the names and types of its members and methods, in
// table order (the wire indices), filled when the program is compiled.
struct HandleTable {
    struct MemberEntry {
        const char* name;
        traits::TypeInfo (*type)();
    };
    struct MethodEntry {
        const char* name;
        traits::TypeInfo (*result)();
        traits::TypeInfo (*params)();
    };
    const MemberEntry* members;
    std::size_t memberCount;
    const MethodEntry* methods;
    std::size_t methodCount;
};

namespace detail {
template <class T, std::size_t... I>
constexpr std::array<HandleTable::MemberEntry, sizeof...(I)> memberHandles(std::index_sequence<I...>) {
    return {{HandleTable::MemberEntry{
        trelk::entry<I>(MetaHolder<T>::members).name,
        &traits::getTypeInfo<typename trelk::EntryType<I, decltype(MetaHolder<T>::members)>::ValueType>}...}};
}
template <class F>
constexpr HandleTable::MethodEntry methodHandle(const F& method) {
    using S = MethodTraits<typename F::Pointer>;
    return {method.name, &traits::getTypeInfo<typename S::Result>, &traits::getTypeInfo<typename S::Params>};
}
template <class T, std::size_t... I>
constexpr std::array<HandleTable::MethodEntry, sizeof...(I)> methodHandles(std::index_sequence<I...>) {
    return {{methodHandle(trelk::entry<I>(MetaFunctionHolder<T>::memberFuncs))...}};
}
template <class T>
inline constexpr auto memberHandleEntries = memberHandles<T>(std::make_index_sequence<getNumMembers<T>()>{});
template <class T>
inline constexpr auto methodHandleEntries = methodHandles<T>(std::make_index_sequence<getNumMethods<T>()>{});
}  // namespace detail

template <class T>
const HandleTable& handleTable() {
    static constexpr HandleTable table{detail::memberHandleEntries<T>.data(), detail::memberHandleEntries<T>.size(),
                                       detail::methodHandleEntries<T>.data(), detail::methodHandleEntries<T>.size()};
    return table;
}

// The member and method handles of one remote object, by reflected name.
class Handles : public Element {
public:
    Handles(ChannelRef channel, StoreRef ref, const HandleTable& table);
    Handles(const Element& element, const HandleTable& table);

    std::unordered_map<std::string, Member> members;
    std::unordered_map<std::string, MemberFunction> memberFuncs;

private:
    void bind(const HandleTable& table);
};

// The handles of one remote object of type T.
template <class T>
class Class : public Handles {
public:
    Class(ChannelRef channel, StoreRef ref) : Handles(std::move(channel), ref, handleTable<T>()) {}
    explicit Class(const Element& element) : Handles(element, handleTable<T>()) {}
};

}  // namespace remote
}  // namespace trelk
