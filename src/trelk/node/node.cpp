#include "trelk/node/node.hpp"

#include "trelk/node/correlation_id.hpp"
#include "trelk/node/message_codec.hpp"
#include "trelk/node/replies.hpp"

#include <cstring>
#include <variant>
#include <vector>

namespace trelk {

std::optional<Message> closingNoticeFor(const zmq::message_t& body) {
    // Most that are dropped are neither a content update nor a store's closing: those are
    // not read whole.
    const auto command = responseCommand(body.data(), body.size());
    if (command != StoreCommand::contentUpdate && command != StoreCommand::storeClosed) return std::nullopt;
    Message message = decodeMessage(body.data(), body.size());
    auto* update = std::get_if<messages::Response>(&message);
    if (update == nullptr || update->command != command) return std::nullopt;
    // A closing is its own notice.
    if (command == StoreCommand::storeClosed) return message;
    ByteInputStream stream(update->payload);
    deserializeElement<std::string>(stream);
    const auto elements = deserializeElement<std::vector<ElementDescription>>(stream);
    if (elements.empty()) return std::nullopt;
    return messages::Response{update->destination, StoreCommand::storeClosed,
                              serializeToBuffer(std::string(), elements.front().ref.storeId)};
}

namespace {

// The correlation id of a reply to a call, read from the front of its body alone (a reply
// may be gigabytes): the response's fields, the payload's length, then the id as a string,
// behind an empty one in an error reply.
std::optional<std::string> repliedCall(const zmq::message_t& body, StoreCommand command) {
    constexpr std::size_t front = 4 + 8 + 4 + 8;
    const auto* data = static_cast<const std::uint8_t*>(body.data());
    const std::size_t size = body.size();
    const auto lengthAt = [&](std::size_t at) {
        std::uint64_t length = 0;
        std::memcpy(&length, data + at, 8);
        return length;
    };
    std::size_t at = front;
    if (command == StoreCommand::error) {
        if (size < at + 8 || lengthAt(at) != 0) return std::nullopt;
        at += 8;
    }
    if (size < at + 8 + correlationIdSize || lengthAt(at) != correlationIdSize) return std::nullopt;
    std::string id(reinterpret_cast<const char*>(data + at + 8), correlationIdSize);
    if (!isCorrelationId(id)) return std::nullopt;
    return id;
}

std::string dropWords(const Publisher::DropCause& cause) {
    const std::string bound = std::to_string(cause.bound) + " bytes";
    switch (cause.reason) {
        case Publisher::DropCause::Reason::tooLarge: return "it is larger than the byte bound (" + bound + ") on its own";
        case Publisher::DropCause::Reason::noRoom:
            return "the byte bound (" + bound + ") had no room for it beside what the hub held";
        case Publisher::DropCause::Reason::pastShare: break;
    }
    return "the caller's connection held its share of the byte bound (" + bound + ") already";
}

}  // namespace

std::optional<Message> dropNoticeFor(const zmq::message_t& body, const Publisher::DropCause& cause) {
    const auto command = responseCommand(body.data(), body.size());
    if (command != StoreCommand::response && command != StoreCommand::error) return closingNoticeFor(body);
    const std::optional<std::string> id = repliedCall(body, *command);
    if (!id) return std::nullopt;
    std::uint64_t destination = 0;
    std::memcpy(&destination, static_cast<const std::uint8_t*>(body.data()) + 4, 8);
    const std::size_t bytes = cause.bodyBytes != 0 ? cause.bodyBytes : body.size();
    const std::string text = "The reply of " + std::to_string(bytes) + " bytes was dropped by the hub at " +
                             std::string(cause.endpoint) + ": " + dropWords(cause);
    return ErrorMessage(destination, *id, text, ErrorKind::undelivered);
}

template class TrelkNode<Puller, Publisher>;
template class TrelkNode<Subscriber, Pusher>;

}  // namespace trelk
