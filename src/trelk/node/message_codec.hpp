// Frame 2 on the wire: a message's binary form, written and read.
#pragma once

#include "trelk/archive/serialization.hpp"
#include "trelk/node/message_types.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>

namespace trelk {

// The form is the binary archive's form of the Message variant: the kind (i32), the
// header (a response's destination and command instead), the payload's length (u64)
// and its bytes, all little-endian.
//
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

// The fields in front of the payload, written to `out`; returns how many it wrote (at
// most Payload::frameRoom).
std::size_t writeFront(const Message& message, std::uint8_t* out);
// The size of the whole form: the front, the payload and the trailer.
std::size_t bodySize(const Message& message);
// The whole form in one buffer.
Buffer encodeMessage(const Message& message);
Message decodeMessage(const void* data, std::size_t size, std::shared_ptr<const void> holder = nullptr);
// A response's command, read from the front alone; none for a body of another kind or too
// short to hold one.
std::optional<StoreCommand> responseCommand(const void* data, std::size_t size);

// A read/write stream holding a copy of the bytes, reading from the first.
std::stringstream sstreamFromBuffer(const Buffer& bytes);

}  // namespace trelk
