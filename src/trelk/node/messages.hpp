// Remote-object messages: the four kinds a node's channel carries, their binary form
// (frame 2 on the wire) and the payload helpers shared by callers and servers.
#pragma once

#include "trelk/reflect/enum.hpp"
#include "trelk/archive/serialization.hpp"
#include "wendle/channel.hpp"

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <type_traits>
#include <variant>
#include <vector>

namespace trelk {

enum class StoreCommand : std::int32_t {
    connect = 0,
    set = 1,
    call = 2,
    response = 3,
    directSet = 4,
    connectToDirect = 5,
    report = 6,
    internal = 7,
    get = 8,
    contentUpdate = 9,
    storeClosed = 10,
    // Answer to a call that failed on the serving node: an empty string (where a reply
    // holds its correlation id, so a caller that knows no errors files it nowhere), the
    // correlation id, then the text.
    error = 11,
};

}  // namespace trelk

TRELK_ENUM(trelk::StoreCommand, connect, set, call, response, directSet, connectToDirect, report, internal, get,
           contentUpdate, storeClosed, error);

namespace trelk {

inline constexpr std::uint64_t noId = std::numeric_limits<std::uint64_t>::max();

// The enumerator name, or "" for a value outside the enumeration.
std::string commandName(StoreCommand command);

// Runs with the response payload positioned just behind the correlation id.
using ResponseHandler = std::function<void(std::istream&)>;
// The kind of exception a served call threw, carried by its error reply so that the
// caller throws the same kind (and Python raises ValueError, IndexError or RuntimeError).
// staleIncarnation: the call was meant for another incarnation of the store (a runtime
// error to the caller, whose proxies of that store then refuse).
enum class ErrorKind : std::uint8_t { runtime = 0, invalidArgument = 1, outOfRange = 2, staleIncarnation = 3 };

// The store with this id is another incarnation than the one a message was meant for.
// Thrown by the serving node's dispatcher.
class StaleIncarnation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed call as its caller learns it: the text, and the kind of exception to throw.
// Converts to its text, for handlers that want the text alone.
struct CallError {
    CallError(std::string text, ErrorKind kind = ErrorKind::runtime) : text(std::move(text)), kind(kind) {}
    CallError(const char* text) : CallError(std::string(text)) {}
    operator const std::string&() const noexcept { return text; }

    // The kind of an exception: invalid_argument and out_of_range keep theirs, every other
    // exception is a runtime error.
    static ErrorKind kindOf(const std::exception& error) noexcept;
    // std::invalid_argument, std::out_of_range or std::runtime_error with the text.
    std::exception_ptr exception() const;

    std::string text;
    ErrorKind kind;
};

// Runs with the failure of a call: an error response, or a call that could not be made.
using ErrorHandler = std::function<void(const CallError&)>;

namespace messages {

struct Header {
    std::uint64_t routeId = 0;
    std::uint64_t storeId = noId;
    std::uint64_t objId = noId;
    StoreCommand command = StoreCommand::set;
    std::uint64_t memberIndex = 0;

    template <class Archive>
    void serialize(Archive& ar) {
        ar(routeId, storeId, objId, command, memberIndex);
    }
};

inline constexpr std::size_t headerSize = 36;

// Set, Connect and Call name, besides the store id, the incarnation of the store they are
// meant for (Store::incarnation); 0 means whichever store serves the id. A store of
// another incarnation refuses them: object ids start anew in every store. The field
// travels behind the payload (see encodeMessage), where readers that know nothing of it
// stop.
struct Set {
    Header header{0, noId, noId, StoreCommand::set, 0};
    Payload payload;
    std::uint64_t incarnation = 0;
};

struct Connect {
    Header header{0, noId, noId, StoreCommand::connect, 0};
    Payload payload;
    std::uint64_t incarnation = 0;
};

// onResponse and onError stay with the sending node: they never travel.
struct Call {
    Header header{0, noId, noId, StoreCommand::call, 0};
    ResponseHandler onResponse;
    Payload payload;
    ErrorHandler onError;
    // How long the sending node keeps the handlers of an unanswered call; zero: until
    // an answer comes.
    std::chrono::milliseconds keepHandlersFor{0};
    // Set by a caller that stopped waiting: the sending node then lets the handlers go.
    std::shared_ptr<const std::atomic<bool>> abandoned{};
    std::uint64_t incarnation = 0;

    // A copy whose payload is extended by the inner call's header and payload.
    Call withInternalMessage(const Call& inner) const;
};

struct Response {
    std::uint64_t destination = noId;
    StoreCommand command = StoreCommand::response;
    Payload payload;
};

template <class Archive>
void serialize(Archive& ar, Set& m) {
    ar(m.header, m.payload);
}
template <class Archive>
void serialize(Archive& ar, Connect& m) {
    ar(m.header, m.payload);
}
template <class Archive>
void serialize(Archive& ar, Call& m) {
    ar(m.header, m.payload);
}
template <class Archive>
void serialize(Archive& ar, Response& m) {
    ar(m.destination, m.command, m.payload);
}

struct ReplyAddress {
    std::uint64_t destination = 0;
    std::string correlationId;
};

// Reads the caller's node id and correlation id at the stream's position.
ReplyAddress deserializeDestinationAndUUID(std::istream& stream);

// The reply address a dispatcher appended to a call: the payload's last 52 bytes when
// they hold a node id and a correlation id of the dispatcher's form; otherwise none.
std::optional<ReplyAddress> peekReplyAddress(const Payload& payload);

}  // namespace messages

using Message = std::variant<messages::Set, messages::Connect, messages::Call, messages::Response>;

// The node a message goes to: a response's destination, otherwise the store it names.
inline std::uint64_t destinationOf(const Message& message) {
    return std::visit(
        [](const auto& m) {
            if constexpr (std::is_same<std::decay_t<decltype(m)>, messages::Response>::value)
                return m.destination;
            else
                return m.header.storeId;
        },
        message);
}

// A consumer's way of sending a message on at once, from the thread that enqueues it:
// true when it took the message, false to have it queued. Never throws.
class MessageRoute {
public:
    virtual ~MessageRoute() = default;
    virtual bool routeDirectly(Message& message) = 0;
    // Throws std::runtime_error, with the text a waiting caller would get, when the
    // message is known now not to reach its store; for messages nobody waits for.
    virtual void checkSendable(const Message& message) {}
    // See MessageChannel::awaitReply.
    virtual bool awaitReply(const std::atomic<bool>* call, const std::function<bool()>& ready,
                            std::chrono::steady_clock::time_point until) {
        return false;
    }
};

// Takes a message on the consumer's own thread, at once.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void take(Message&& message) = 0;
};

// The queue of a node's messages: many producers, one consumer. Items enqueued by one
// thread are handled in that thread's order. The consumer sleeps in poll(2) on wakeFd()
// next to its sockets, and an enqueue wakes it only while it sleeps. While nothing
// queued is waiting or being handled, a message the consumer's route takes leaves on
// the enqueueing thread itself, without a hand-off.
class MessageChannel {
public:
    MessageChannel();
    ~MessageChannel();
    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    // Never waits for the consumer; false only when memory runs out.
    bool enqueue(Message&& message);
    bool enqueue(const Message& message) { return enqueue(Message(message)); }
    // Queues without offering the message to the route.
    bool queue(Message&& message);
    // The route's MessageRoute::checkSendable; nothing without a route.
    void checkSendable(const Message& message);

    // Removes the next message: it counts as handled.
    bool try_dequeue(Message& message);
    template <class Rep, class Period>
    bool wait_dequeue_timed(Message& message, std::chrono::duration<Rep, Period> timeout) {
        return waitDequeue(message, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    }
    std::size_t size_approx() const { return queue_.size_approx(); }

    // The consumer's side. take() removes the next message, which stays unhandled until
    // finished().
    bool take(Message& message);
    void finished() { unfinished_.fetch_sub(1, std::memory_order_acq_rel); }
    // Before sleeping on wakeFd(): false when a message came in meanwhile.
    bool prepareSleep();
    // After the sleep; `signalled`: wakeFd() was readable.
    void woke(bool signalled);
    int wakeFd() const { return wakeFd_; }
    // Wakes the consumer, sleeping or not (it then sees its stop flag).
    void wake();
    // Waits until ready() or until for the answer of a call sent through this channel
    // (the call's abandoned flag names it), in the route's own way; false when the route
    // did not wait: the caller then waits as usual.
    bool awaitReply(const std::atomic<bool>* call, const std::function<bool()>& ready,
                    std::chrono::steady_clock::time_point until);
    // Installs or removes the route; removal waits for direct sends and route waits in
    // progress.
    void setRoute(MessageRoute* route);

private:
    bool waitDequeue(Message& message, std::chrono::milliseconds timeout);

    moodycamel::ConcurrentQueue<Message> queue_;
    // Queued and not yet handled: a direct send waits for none of them.
    std::atomic<std::size_t> unfinished_{0};
    // Messages queued and taken, for the sleep check.
    std::atomic<std::uint64_t> posted_{0};
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<bool> sleeping_{false};
    int wakeFd_ = -1;
    std::atomic<bool> routed_{false};
    std::shared_mutex routeMutex_;
    MessageRoute* route_ = nullptr;
};

// The correlation id of call number `counter` of a dispatcher (36 characters).
std::string correlationId(std::uint64_t counter);
bool isCorrelationId(const std::string& text);
// The call number of a correlation id of that form; none for any other text.
std::optional<std::uint64_t> correlationCounter(const char* text, std::size_t size);

// A reply with the correlation id alone, or followed by the result's binary form.
inline messages::Response ResponseMessage(std::uint64_t destination, const std::string& correlationId) {
    return messages::Response{destination, StoreCommand::response, serializeToPayload(correlationId)};
}
template <class R>
messages::Response ResponseMessage(std::uint64_t destination, const std::string& correlationId, const R& result) {
    return messages::Response{destination, StoreCommand::response, serializeToPayload(correlationId, result)};
}
// An error reply: an empty id, the correlation id, the text and the kind's byte (a reader
// that stops after the text reads it as before).
inline messages::Response ErrorMessage(std::uint64_t destination, const std::string& correlationId,
                                       const std::string& text, ErrorKind kind = ErrorKind::runtime) {
    return messages::Response{destination, StoreCommand::error,
                              serializeToBuffer(std::string(), correlationId, text, static_cast<std::uint8_t>(kind))};
}

// Leaves the payload's memory to the thread for its next large payload (see spare::keep).
void recyclePayload(Message& message);

// Frame 2: the message's binary form, and its decoder. The decoder throws
// cereal::Exception on a malformed frame and never sizes a payload beyond the frame.
// Given what keeps the frame alive, the payload is a view of the frame's bytes.
//
// A message with an incarnation has a trailer behind its payload: the u32 tag
// incarnationTrailerTag, then the u64 incarnation. Readers that stop after the payload
// ignore it; the decoder reads it when the bytes after the payload start with the tag,
// and ignores any other bytes there.
inline constexpr std::uint32_t incarnationTrailerTag = 0x31434E49;  // "INC1"
inline constexpr std::size_t incarnationTrailerSize = 4 + 8;
// The message's incarnation (0 for a response, which has none).
std::uint64_t incarnationOf(const Message& message);
// The trailer's bytes, none for incarnation 0.
void appendIncarnationTrailer(Payload& payload, std::uint64_t incarnation);
Buffer encodeMessage(const Message& message);
Message decodeMessage(const void* data, std::size_t size, std::shared_ptr<const void> holder = nullptr);

// A read/write stream holding a copy of the bytes, reading from the first.
std::stringstream sstreamFromBuffer(const Buffer& bytes);

}  // namespace trelk
