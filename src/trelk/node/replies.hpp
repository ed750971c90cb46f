// Replies to calls: the caller's reply address a call carries, and the messages that answer
// it (its result, or its failure).
#pragma once

#include "trelk/archive/serialization.hpp"
#include "trelk/node/call_error.hpp"
#include "trelk/node/correlation_id.hpp"
#include "trelk/node/message_types.hpp"

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace trelk {

namespace messages {

struct ReplyAddress {
    std::uint64_t destination = 0;
    std::string correlationId;
};

// The bytes of the reply address a caller's dispatcher appends to a call's payload
// (docs/wire.md): its node id (u64), then the correlation id as a string (its length,
// u64, then its characters).
inline constexpr std::size_t replyAddressSize = 8 + 8 + correlationIdSize;

// Reads the caller's node id and correlation id at the stream's position.
ReplyAddress deserializeDestinationAndUUID(std::istream& stream);

// The reply address a dispatcher appended to a call: the payload's last replyAddressSize
// bytes when
// they hold a node id and a correlation id of the dispatcher's form; otherwise none.
std::optional<ReplyAddress> peekReplyAddress(const Payload& payload);

}  // namespace messages

// A reply with the correlation id alone, or followed by the result's binary form.
inline messages::Response ResponseMessage(std::uint64_t destination, const std::string& correlationId) {
    return messages::Response{destination, StoreCommand::response, serializeToPayload(correlationId)};
}
template <class R>
messages::Response ResponseMessage(std::uint64_t destination, const std::string& correlationId, const R& result) {
    return messages::Response{destination, StoreCommand::response, serializeToPayload(correlationId, result)};
}
// A result that is a byte vector of this size or more, given up by the caller, follows the
// id as its payload's second part (Payload::split), in the form it would have behind it: a
// hub's publisher sends it where it lies.
inline constexpr std::size_t splitResultFrom = 64 * 1024;
inline messages::Response ResponseMessage(std::uint64_t destination, const std::string& correlationId, Buffer&& result) {
    if (result.size() < splitResultFrom) return ResponseMessage<Buffer>(destination, correlationId, result);
    Buffer front = serializeToPayload(correlationId, std::uint64_t(result.size())).releaseParts().first;
    return messages::Response{destination, StoreCommand::response,
                              Payload(std::move(front), Payload::frameRoom, std::move(result))};
}
// An error reply: an empty id, the correlation id, the text and the kind's byte (a reader
// that stops after the text reads it as before).
inline messages::Response ErrorMessage(std::uint64_t destination, const std::string& correlationId,
                                       const std::string& text, ErrorKind kind = ErrorKind::runtime) {
    return messages::Response{destination, StoreCommand::error,
                              serializeToBuffer(std::string(), correlationId, text, static_cast<std::uint8_t>(kind))};
}

}  // namespace trelk
