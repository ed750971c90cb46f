// Frame 2 on the wire: a message's binary form, and its decoder.
#pragma once

#include "trelk/archive/serialization.hpp"
#include "trelk/node/message_types.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>

namespace trelk {

// The decoder throws cereal::Exception on a malformed frame and never sizes a payload
// beyond the frame. Given what keeps the frame alive, the payload is a view of the
// frame's bytes.
//
// A message with an incarnation has a trailer behind its payload: the u32 tag
// incarnationTrailerTag, then the u64 incarnation. Readers that stop after the payload
// ignore it; the decoder reads it when the bytes after the payload start with the tag,
// and ignores any other bytes there.
inline constexpr std::uint32_t incarnationTrailerTag = 0x31434E49;  // "INC1"
inline constexpr std::size_t incarnationTrailerSize = 4 + 8;
// The trailer's bytes, none for incarnation 0.
void appendIncarnationTrailer(Payload& payload, std::uint64_t incarnation);
Buffer encodeMessage(const Message& message);
Message decodeMessage(const void* data, std::size_t size, std::shared_ptr<const void> holder = nullptr);

// A read/write stream holding a copy of the bytes, reading from the first.
std::stringstream sstreamFromBuffer(const Buffer& bytes);

}  // namespace trelk
