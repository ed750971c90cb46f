/*
 * Copies a message's fixed-width fields to wire bytes and back. encodeMessage sizes one buffer
 * with bodySize, then fills it in wire order: front, payload, trailer. decodeMessage tries the
 * field-by-field reader first and turns to the archive when that gives up; whichever succeeds
 * yields the offset behind the payload, where the trailer is looked for. bodySize, writeFront and
 * readKind describe the same layout and have to change together.
 */
#include "trelk/node/message_codec.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <variant>

namespace trelk {

namespace {

// Integers are copied with memcpy and never swapped, so a big-endian host would put each field on
// the wire reversed.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the form is written and read in the host's byte order");

// Little-endian fields written as the binary archive writes them.
class FieldWriter {
public:
    // Nothing checks the room behind `at`: the caller provides enough for the whole front, 48
    // bytes at most.
    explicit FieldWriter(std::uint8_t* at) : begin_(at), at_(at) {}
    template <class T>
    void put(T value) {
        static_assert(std::is_integral<T>::value || std::is_enum<T>::value, "a number");
        std::memcpy(at_, &value, sizeof value);
        at_ += sizeof value;
    }
    std::size_t written() const { return std::size_t(at_ - begin_); }

private:
    std::uint8_t* begin_;
    std::uint8_t* at_;
};

// The longest front is 4 + 36 + 8 = 48 bytes; a response's takes 4 + 8 + 4 + 8 = 24.
static_assert(4 + messages::headerSize + 8 == Payload::frameRoom, "a header fits the room in front of payloads");

const Payload& payloadOf(const Message& message) {
    return std::visit([](const auto& m) -> const Payload& { return m.payload; }, message);
}

void writeTrailer(std::uint64_t incarnation, std::uint8_t* out) {
    std::memcpy(out, &incarnationTrailerTag, 4);
    std::memcpy(out + 4, &incarnation, 8);
}

// Reads the fields as writeFront lays them down (little-endian, in memory order); false
// where fewer bytes remain.
class FieldReader {
public:
    FieldReader(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
    template <class T>
    bool take(T& value) {
        static_assert(std::is_integral<T>::value || std::is_enum<T>::value, "a number");
        // A failed take moves nothing. Comparing with the bytes left avoids forming a pointer past
        // the end.
        if (std::size_t(end_ - at_) < sizeof value) return false;
        std::memcpy(&value, at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    const std::uint8_t* at() const { return at_; }
    std::size_t left() const { return std::size_t(end_ - at_); }
    void skip(std::size_t size) { at_ += size; }

private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

bool readHeader(FieldReader& in, messages::Header& header) {
    return in.take(header.routeId) && in.take(header.storeId) && in.take(header.objId) && in.take(header.command) &&
           in.take(header.memberIndex);
}

// The payload's length, then its bytes: a view when a holder keeps them alive, else a copy.
bool readPayload(FieldReader& in, Payload& payload, const std::shared_ptr<const void>& holder) {
    std::uint64_t size = 0;
    // The length is compared as a u64 before it is narrowed or sizes a buffer: with 10 bytes left,
    // a length of 11 is refused and nothing is allocated.
    if (!in.take(size) || size > in.left()) return false;
    if (holder) {
        payload = Payload(holder, in.at(), std::size_t(size));
    } else {
        Buffer copy = spare::take(std::size_t(size));
        copy.assign(in.at(), in.at() + size);
        payload = Payload(std::move(copy));
    }
    in.skip(std::size_t(size));
    return true;
}

template <std::size_t Kind>
bool readKind(FieldReader& in, Message& message, const std::shared_ptr<const void>& holder) {
    // The alternative starts afresh, so its incarnation stays 0 unless decodeMessage finds a
    // trailer.
    auto& m = message.emplace<Kind>();
    if constexpr (Kind == 3)
        return in.take(m.destination) && in.take(m.command) && readPayload(in, m.payload, holder);
    else
        return readHeader(in, m.header) && readPayload(in, m.payload, holder);
}

// A well-formed body, read field by field as the archive would read it, with `read` set
// to the bytes it took; false for any other, which the archive then refuses with its
// own error.
bool readWellFormed(const void* data, std::size_t size, const std::shared_ptr<const void>& holder, Message& message,
                    std::size_t& read) {
    FieldReader in(static_cast<const std::uint8_t*>(data), size);
    std::int32_t kind = -1;
    if (!in.take(kind)) return false;
    bool whole = false;
    switch (kind) {
        case 0: whole = readKind<0>(in, message, holder); break;
        case 1: whole = readKind<1>(in, message, holder); break;
        case 2: whole = readKind<2>(in, message, holder); break;
        case 3: whole = readKind<3>(in, message, holder); break;
        default: return false;
    }
    read = size - in.left();
    return whole;
}

// The kind on the wire is the variant's index, so adding or reordering alternatives changes the
// form; readKind and responseCommand both take 3 for a response.
static_assert(std::variant_size<Message>::value == 4 &&
                  std::is_same<std::variant_alternative_t<3, Message>, messages::Response>::value,
              "the kinds readWellFormed reads");

}  // namespace

// Where the payload is a message's own, the front must be written first: writeFront takes the
// length from the payload's size, and the decoder would read a counted trailer as payload.
void appendIncarnationTrailer(Payload& payload, std::uint64_t incarnation) {
    if (incarnation == 0) return;
    std::uint8_t trailer[incarnationTrailerSize];
    writeTrailer(incarnation, trailer);
    payload.append(trailer, trailer + sizeof trailer);
}

// The kind, then the header (or a response's destination and command), then the
// payload's length.
std::size_t writeFront(const Message& message, std::uint8_t* out) {
    FieldWriter put(out);
    put.put(static_cast<std::int32_t>(message.index()));
    std::visit(
        [&](const auto& m) {
            if constexpr (std::is_same<std::decay_t<decltype(m)>, messages::Response>::value) {
                put.put(m.destination);
                put.put(static_cast<std::int32_t>(m.command));
            } else {
                const messages::Header& h = m.header;
                put.put(h.routeId);
                put.put(h.storeId);
                put.put(h.objId);
                put.put(static_cast<std::int32_t>(h.command));
                put.put(h.memberIndex);
            }
            put.put(static_cast<std::uint64_t>(m.payload.size()));
        },
        message);
    return put.written();
}

// A Set with a payload of 10 bytes takes 4 + 36 + 8 + 10 = 58 bytes, and 70 with an incarnation.
std::size_t bodySize(const Message& message) {
    return std::visit(
        [](const auto& m) -> std::size_t {
            if constexpr (std::is_same<std::decay_t<decltype(m)>, messages::Response>::value)
                return 4 + 8 + 4 + 8 + m.payload.size();
            else
                return 4 + messages::headerSize + 8 + m.payload.size() +
                       (m.incarnation != 0 ? incarnationTrailerSize : 0);
        },
        message);
}

Buffer encodeMessage(const Message& message) {
    Buffer bytes(bodySize(message));
    std::size_t at = writeFront(message, bytes.data());
    const Payload& payload = payloadOf(message);
    // memcpy must not be given a null pointer even for zero bytes, so an empty payload is passed
    // over.
    if (!payload.empty()) std::memcpy(bytes.data() + at, payload.data(), payload.size());
    at += payload.size();
    if (const std::uint64_t incarnation = incarnationOf(message)) writeTrailer(incarnation, bytes.data() + at);
    return bytes;
}

// Bodies are read field by field; the archive reads only those that are not well formed,
// and throws its error.
Message decodeMessage(const void* data, std::size_t size, std::shared_ptr<const void> holder) {
    Message message;
    std::size_t at = 0;
    if (!readWellFormed(data, size, holder, message, at)) {
        // The failed read may have left the message partly filled; the archive starts again at the
        // first byte and its result replaces it. The holder is moved only here, after the field
        // reader is done with it.
        ByteInputStream stream(data, size, std::move(holder));
        message = deserializeElement<Message>(stream);
        at = stream.position();
    }
    // The first comparison keeps the unsigned subtraction from wrapping. In a body of 70 bytes
    // whose payload ends at 58, the 12 bytes left just hold a trailer.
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

// Looks at no more than the first 16 bytes (kind, destination, command), so the payload's length
// is not checked.
std::optional<StoreCommand> responseCommand(const void* data, std::size_t size) {
    FieldReader in(static_cast<const std::uint8_t*>(data), size);
    std::int32_t kind = -1;
    std::uint64_t destination = 0;
    StoreCommand command{};
    if (!in.take(kind) || kind != 3 /* Response, as asserted above */ || !in.take(destination) ||
        !in.take(command))
        return std::nullopt;
    return command;
}

std::stringstream sstreamFromBuffer(const Buffer& bytes) {
    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    // Writing moves only the put position, so reads still start at the first byte.
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return stream;
}

}  // namespace trelk
