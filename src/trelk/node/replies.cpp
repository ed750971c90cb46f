/*
 * Decodes a call's reply address, either by consuming it from a stream or by looking at a
 * payload's tail and leaving the payload unchanged.
 */
#include "trelk/node/replies.hpp"

#include "trelk/node/correlation_id.hpp"

#include <cstring>

namespace trelk {

namespace messages {

ReplyAddress deserializeDestinationAndUUID(std::istream& stream) {
    ReplyAddress address;
    address.destination = deserializeElement<std::uint64_t>(stream);
    address.correlationId = deserializeElement<std::string>(stream);
    return address;
}

std::optional<ReplyAddress> peekReplyAddress(const Payload& payload) {
    if (payload.size() < replyAddressSize) return std::nullopt;
    const std::uint8_t* tail = payload.data() + payload.size() - replyAddressSize;
    std::uint64_t length = 0;
    // Copied bytewise because the tail may lie unaligned behind arguments of any length.
    std::memcpy(&length, tail + 8, 8);
    if (length != correlationIdSize) return std::nullopt;
    ReplyAddress address;
    std::memcpy(&address.destination, tail, 8);
    address.correlationId.assign(reinterpret_cast<const char*>(tail + 16), correlationIdSize);
    // Other bytes may hold the expected length by chance, so the characters must pass too.
    if (!isCorrelationId(address.correlationId)) return std::nullopt;
    return address;
}

}  // namespace messages

}  // namespace trelk
