// The four kinds of remote-object message a node's channel carries.
#pragma once

#include "trelk/archive/serialization.hpp"
#include "trelk/node/call_error.hpp"
#include "trelk/node/store_command.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <variant>

namespace trelk {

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
// travels behind the payload (message_codec.hpp), where readers that know nothing of it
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

// The message's incarnation (0 for a response, which has none).
std::uint64_t incarnationOf(const Message& message);

// Leaves the payload's memory to the thread for its next large payload (see spare::keep).
void recyclePayload(Message& message);

}  // namespace trelk
