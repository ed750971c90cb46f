#include "trelk/node/message_codec.hpp"

#include <cstring>
#include <type_traits>

namespace trelk {

void appendIncarnationTrailer(Payload& payload, std::uint64_t incarnation) {
    if (incarnation == 0) return;
    std::uint8_t trailer[incarnationTrailerSize];
    std::memcpy(trailer, &incarnationTrailerTag, 4);
    std::memcpy(trailer + 4, &incarnation, 8);
    payload.append(trailer, trailer + sizeof trailer);
}

Buffer encodeMessage(const Message& message) {
    Buffer bytes = serializeToBuffer(message);
    if (const std::uint64_t incarnation = incarnationOf(message)) {
        Payload trailer;
        appendIncarnationTrailer(trailer, incarnation);
        bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    }
    return bytes;
}

Message decodeMessage(const void* data, std::size_t size, std::shared_ptr<const void> holder) {
    ByteInputStream stream(data, size, std::move(holder));
    Message message = deserializeElement<Message>(stream);
    const std::size_t at = stream.position();
    if (at <= size && size - at >= incarnationTrailerSize) {
        const auto* tail = static_cast<const std::uint8_t*>(data) + at;
        std::uint32_t tag = 0;
        std::memcpy(&tag, tail, 4);
        if (tag == incarnationTrailerTag)
            std::visit(
                [&](auto& m) {
                    if constexpr (!std::is_same<std::decay_t<decltype(m)>, messages::Response>::value)
                        std::memcpy(&m.incarnation, tail + 4, 8);
                },
                message);
    }
    return message;
}

std::stringstream sstreamFromBuffer(const Buffer& bytes) {
    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return stream;
}

}  // namespace trelk
