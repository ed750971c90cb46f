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
    constexpr std::size_t size = 8 + 8 + 36;
    if (payload.size() < size) return std::nullopt;
    const std::uint8_t* tail = payload.data() + payload.size() - size;
    std::uint64_t length = 0;
    std::memcpy(&length, tail + 8, 8);
    if (length != 36) return std::nullopt;
    ReplyAddress address;
    std::memcpy(&address.destination, tail, 8);
    address.correlationId.assign(reinterpret_cast<const char*>(tail + 16), 36);
    if (!isCorrelationId(address.correlationId)) return std::nullopt;
    return address;
}

}  // namespace messages

}  // namespace trelk
