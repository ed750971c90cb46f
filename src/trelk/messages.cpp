#include "trelk/messages.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace trelk {

std::string commandName(StoreCommand command) { return std::string(enumName(command)); }

std::string correlationId(std::uint64_t counter) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-%04" PRIx64 "-%012" PRIx64, counter >> 48,
                  static_cast<std::uint64_t>(counter & 0xFFFFFFFFFFFFull));
    return std::string(text, 36);
}

bool isCorrelationId(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

namespace messages {

Call Call::withInternalMessage(const Call& inner) const {
    Call outer = *this;
    const Buffer head = serializeToBuffer(inner.header);
    outer.payload.insert(outer.payload.end(), head.begin(), head.end());
    outer.payload.insert(outer.payload.end(), inner.payload.begin(), inner.payload.end());
    return outer;
}

ReplyAddress deserializeDestinationAndUUID(std::istream& stream) {
    ReplyAddress address;
    address.destination = deserializeElement<std::uint64_t>(stream);
    address.correlationId = deserializeElement<std::string>(stream);
    return address;
}

std::optional<ReplyAddress> peekReplyAddress(const Buffer& payload) {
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

Buffer encodeMessage(const Message& message) {
    return serializeToBuffer(message);
}

Message decodeMessage(const void* data, std::size_t size) {
    ByteInputStream stream(data, size);
    return deserializeElement<Message>(stream);
}

std::stringstream sstreamFromBuffer(const Buffer& bytes) {
    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return stream;
}

}  // namespace trelk
