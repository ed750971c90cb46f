// Binary form of reflected types and the payload buffers of the remote-object protocol.
#pragma once

#include "trelk/archive/archive.hpp"
#include "trelk/reflect/enum.hpp"
#include "trelk/reflect/reflection.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace cereal {
// Reflected records (below).
template <class Archive, class T, std::enable_if_t<(trelk::getNumMembers<T>() > 0), int> = 0>
void serialize(Archive& ar, T& object);
}  // namespace cereal

namespace trelk::detail {

// Integers narrower than 32 bits and enumerations are read from text archives as a
// 32-bit (or, for 64-bit enumerations, 64-bit) integer of the same signedness and
// refused when the value does not fit, or names no enumerator.
template <class V>
struct TextNumber {
    static constexpr bool isEnum = std::is_enum<V>::value;
    using Integer = typename std::conditional_t<isEnum, std::underlying_type<V>, std::enable_if<true, V>>::type;
    static constexpr bool checked = isEnum || (std::is_integral<Integer>::value && !std::is_same<Integer, bool>::value &&
                                               sizeof(Integer) < 4);
    using Wide = std::conditional_t<(sizeof(Integer) > 4), Integer,
                                    std::conditional_t<std::is_signed<Integer>::value, std::int32_t, std::uint32_t>>;
};

template <class V, class Wide>
V checkedTextNumber(Wide wide, const char* member) {
    using Integer = typename TextNumber<V>::Integer;
    const auto describe = [&] {
        return "Value " + std::to_string(wide) + (member ? std::string(" of member ") + member : std::string());
    };
    if (wide < Wide(std::numeric_limits<Integer>::min()) || wide > Wide(std::numeric_limits<Integer>::max()))
        throw cereal::Exception(describe() + " is outside the range " + std::to_string(+std::numeric_limits<Integer>::min()) +
                                " to " + std::to_string(+std::numeric_limits<Integer>::max()));
    const auto value = static_cast<V>(wide);
    if constexpr (TextNumber<V>::isEnum && hasEnumTable<V>()) {
        if (!isEnumerator(value))
            throw cereal::Exception(noEnumeratorText(value, member));
    }
    return value;
}

template <class Archive>
constexpr bool isBinaryArchive() {
    return std::is_same<Archive, cereal::ComposablePortableBinaryOutputArchive>::value ||
           std::is_same<Archive, cereal::ComposablePortableBinaryInputArchive>::value;
}

// A member through a binary archive, without a name: numbers, enumerations (as their
// underlying integer) and records are written or read straight away, skipping the
// archive's search for a serializer of each; other values take the archive's own path.
template <class Archive, class V>
void archiveBinaryMember(Archive& ar, V& value) {
    if constexpr (std::is_arithmetic<V>::value) {
        if constexpr (Archive::is_loading::value)
            cereal::CEREAL_LOAD_FUNCTION_NAME(ar, value);
        else
            cereal::CEREAL_SAVE_FUNCTION_NAME(ar, value);
    } else if constexpr (std::is_enum<V>::value) {
        auto integer = static_cast<std::underlying_type_t<V>>(value);
        archiveBinaryMember(ar, integer);
        if constexpr (Archive::is_loading::value) value = static_cast<V>(integer);
    } else if constexpr (getNumMembers<V>() > 0 && !cereal::cpb::IsCounted<V>::value) {
        cereal::serialize(ar, value);
    } else {
        ar(value);
    }
}

// A member by its name in text archives (what a name-value pair does there, without
// instancing one per member type), bare in binary ones.
template <class Archive, class V>
void archiveMember(Archive& ar, const char* name, V& value) {
    if constexpr (isBinaryArchive<Archive>()) {
        archiveBinaryMember(ar, value);
    } else if constexpr (cereal::traits::is_text_archive<Archive>::value) {
        ar.setNextName(name);
        if constexpr (Archive::is_loading::value && TextNumber<V>::checked) {
            typename TextNumber<V>::Wide wide{};
            ar(wide);
            value = checkedTextNumber<V>(wide, name);
        } else {
            ar(value);
        }
    } else {
        ar(cereal::make_nvp(name, value));
    }
}

}  // namespace trelk::detail

namespace cereal {

// Reflected records: their members in table order, named for JSON, bare in binary.
template <class Archive, class T, std::enable_if_t<(trelk::getNumMembers<T>() > 0), int>>
void serialize(Archive& ar, T& object) {
    std::apply([&](const auto&... m) { (trelk::detail::archiveMember(ar, m.name, object.*(m.pointer)), ...); },
               trelk::MetaHolder<T>::members);
    if constexpr (Archive::is_loading::value) trelk::afterLoad(object);
}

namespace cpb {
template <class T>
struct MinBytes<T, std::enable_if_t<(trelk::getNumMembers<T>() > 0)>> {
    template <class Tuple>
    struct Sum;
    template <class... Ms>
    struct Sum<std::tuple<Ms...>> : std::integral_constant<std::size_t, (std::size_t{0} + ... + MinBytes<typename Ms::ValueType>::value)> {};
    static constexpr std::size_t value = Sum<std::remove_cv_t<decltype(trelk::MetaHolder<T>::members)>>::value;
};
}  // namespace cpb

}  // namespace cereal

namespace trelk {

using Buffer = std::vector<std::uint8_t>;

// Write-only stream buffer that appends to a Buffer, so that values are encoded straight
// into it. Growth leaves room behind the data for a reply address, which a dispatcher
// appends to the payload of a call.
class BufferStreamBuf : public std::streambuf {
public:
    static constexpr std::size_t room = 64;

    explicit BufferStreamBuf(Buffer& bytes) : bytes_(bytes) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        const std::size_t size = bytes_.size(), n = static_cast<std::size_t>(count);
        if (size + n > bytes_.capacity()) grow(std::max(2 * bytes_.capacity(), size + n + room));
        bytes_.insert(bytes_.end(), data, data + n);
        return count;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
        return c;
    }

private:
    void grow(std::size_t capacity) {
        Buffer grown = spare::take(capacity);
        if (grown.capacity() < capacity) return bytes_.reserve(capacity);
        grown.assign(bytes_.begin(), bytes_.end());
        bytes_.swap(grown);
    }

    Buffer& bytes_;
};

// A binary archive that appends to a buffer. Its stream and archive are set up and torn
// down out of line, once for every type written through one.
class BufferWriter {
public:
    explicit BufferWriter(Buffer& bytes);
    ~BufferWriter();
    BufferWriter(const BufferWriter&) = delete;
    BufferWriter& operator=(const BufferWriter&) = delete;

    cereal::ComposablePortableBinaryOutputArchive& archive() { return archive_; }

private:
    BufferStreamBuf buffer_;
    std::ostream stream_;
    cereal::ComposablePortableBinaryOutputArchive archive_;
};

// A binary archive reading at a stream's read position, set up out of line as above.
class StreamReader {
public:
    explicit StreamReader(std::istream& stream);
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    cereal::ComposablePortableBinaryInputArchive& archive() { return archive_; }

private:
    cereal::ComposablePortableBinaryInputArchive archive_;
};

// Appends the values back to back (a tuple as its elements) to the buffer.
template <class... Ts>
void appendToBuffer(Buffer& bytes, Ts&&... values) {
    BufferWriter writer(bytes);
    (writer.archive()(values), ...);
}

// Writes the values back to back (a tuple as its elements) into a new buffer.
template <class... Ts>
Buffer serializeToBuffer(Ts&&... values) {
    Buffer bytes;
    appendToBuffer(bytes, std::forward<Ts>(values)...);
    return bytes;
}

// The bytes a message carries: owned, possibly behind room an encoder left in front of
// them for the header of the frame they are sent in; or a view of the bytes of a
// received frame, which the payload keeps alive. Reads like a byte vector.
class Payload {
public:
    using value_type = std::uint8_t;
    using const_iterator = const std::uint8_t*;
    using iterator = const_iterator;

    // Room encoders leave in front of a payload for a frame header.
    static constexpr std::size_t frameRoom = 48;

    Payload() = default;
    Payload(Buffer bytes) : bytes_(std::move(bytes)) {}
    Payload(std::initializer_list<std::uint8_t> bytes) : bytes_(bytes) {}
    // The bytes behind the first `front` ones, which are free for a header.
    Payload(Buffer bytes, std::size_t front) : bytes_(std::move(bytes)), front_(std::min(front, bytes_.size())) {}
    // Bytes that `holder` keeps alive, read where they lie.
    Payload(std::shared_ptr<const void> holder, const void* data, std::size_t size)
        : holder_(std::move(holder)), view_(static_cast<const std::uint8_t*>(data)), size_(size) {}
    Payload(const Payload&) = default;
    Payload& operator=(const Payload&) = default;
    // What is moved from is left empty.
    Payload(Payload&& other) noexcept { *this = std::move(other); }
    Payload& operator=(Payload&& other) noexcept {
        if (this == &other) return *this;
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
        front_ = std::exchange(other.front_, 0);
        holder_ = std::move(other.holder_);
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    const std::uint8_t* data() const { return holder_ ? view_ : bytes_.data() + front_; }
    std::size_t size() const { return holder_ ? size_ : bytes_.size() - front_; }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size(); }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }
    std::uint8_t back() const { return data()[size() - 1]; }
    operator Buffer() const { return Buffer(begin(), end()); }

    // True for a view of a received frame.
    bool isView() const { return static_cast<bool>(holder_); }
    // Free bytes in front of owned bytes.
    std::size_t room() const { return holder_ ? 0 : front_; }

    // Appends bytes; a view becomes a copy first.
    void append(const std::uint8_t* first, const std::uint8_t* last) {
        const std::size_t more = static_cast<std::size_t>(last - first);
        if (holder_) own(size() + more);
        if (bytes_.size() + more > bytes_.capacity()) grow(bytes_.size() + more);
        bytes_.insert(bytes_.end(), first, last);
    }
    void append(const Buffer& more) { append(more.data(), more.data() + more.size()); }
    void append(const Payload& more) {
        if (&more == this) return append(Buffer(more));
        append(more.begin(), more.end());
    }

    // The owned memory, room included, for whoever reuses it; the payload is left empty.
    Buffer release() {
        Buffer bytes;
        bytes.swap(bytes_);
        *this = Payload();
        return bytes;
    }

    friend bool operator==(const Payload& a, const Payload& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
    }
    friend bool operator!=(const Payload& a, const Payload& b) { return !(a == b); }

private:
    // The viewed bytes, copied behind room for a header, with room for `size` bytes.
    void own(std::size_t size) {
        Buffer bytes = spare::take(frameRoom + size);
        bytes.reserve(frameRoom + size);
        bytes.resize(frameRoom);
        bytes.insert(bytes.end(), view_, view_ + size_);
        *this = Payload(std::move(bytes), frameRoom);
    }
    void grow(std::size_t size) {
        Buffer bytes = spare::take(size);
        if (bytes.capacity() < size) bytes.reserve(std::max(size, 2 * bytes_.capacity()));
        bytes.assign(bytes_.begin(), bytes_.end());
        bytes_.swap(bytes);
    }

    Buffer bytes_;
    std::size_t front_ = 0;
    std::shared_ptr<const void> holder_;
    const std::uint8_t* view_ = nullptr;
    std::size_t size_ = 0;
};

// Writes the values back to back into a payload with room for a frame header in front.
template <class... Ts>
Payload serializeToPayload(Ts&&... values) {
    Buffer bytes;
    bytes.reserve(256);
    bytes.resize(Payload::frameRoom);
    appendToBuffer(bytes, std::forward<Ts>(values)...);
    return Payload(std::move(bytes), Payload::frameRoom);
}

// Reads one T at the stream's read position; the stream is left just behind it.
template <class T>
T deserializeElement(std::istream& stream) {
    T value{};
    StreamReader reader(stream);
    reader.archive()(value);
    return value;
}

// Read-only stream buffer over bytes owned elsewhere (received frames): no copy.
class ByteStreamBuf : public cereal::cpb::ContiguousInput {
public:
    ByteStreamBuf(const void* data, std::size_t size, std::shared_ptr<const void> holder = nullptr) {
        auto* begin = const_cast<char*>(static_cast<const char*>(data));
        setg(begin, begin, begin + size);
        holder_ = std::move(holder);
    }

protected:
    std::streamsize showmanyc() override { return egptr() > gptr() ? egptr() - gptr() : -1; }

    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
        const off_type target = base + offset;
        if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
        setg(eback(), eback() + target, egptr());
        return pos_type(target);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }
};

class ByteInputStream : public std::istream {
public:
    // With a holder of the bytes, payloads decoded from them view them in place.
    ByteInputStream(const void* data, std::size_t size, std::shared_ptr<const void> holder = nullptr)
        : std::istream(nullptr), buffer_(data, size, std::move(holder)) {
        rdbuf(&buffer_);
    }
    explicit ByteInputStream(const Buffer& bytes) : ByteInputStream(bytes.data(), bytes.size()) {}
    explicit ByteInputStream(const Payload& bytes) : ByteInputStream(bytes.data(), bytes.size()) {}

    std::size_t position() { return static_cast<std::size_t>(buffer_.pubseekoff(0, std::ios_base::cur, std::ios_base::in)); }

private:
    ByteStreamBuf buffer_;
};

// Decodes one T from a whole buffer.
template <class T>
T deserializeBuffer(const Buffer& bytes) {
    ByteInputStream stream(bytes);
    return deserializeElement<T>(stream);
}
template <class T>
T deserializeBuffer(const Payload& bytes) {
    ByteInputStream stream(bytes);
    return deserializeElement<T>(stream);
}

}  // namespace trelk

namespace cereal {

// A payload's binary form is a byte vector's. Read from bytes a holder keeps alive, it
// views them in place.
inline void CEREAL_SAVE_FUNCTION_NAME(CPBOutput& ar, const trelk::Payload& payload) {
    ar(make_size_tag(static_cast<size_type>(payload.size())));
    ar.saveBinary<1>(payload.data(), static_cast<std::streamsize>(payload.size()));
}

inline void CEREAL_LOAD_FUNCTION_NAME(CPBInput& ar, trelk::Payload& payload) {
    size_type size = 0;
    ar.expectElements(1, 1);
    ar(make_size_tag(size));
    std::shared_ptr<const void> holder = ar.holder();
    if (const char* bytes = ar.contiguous(static_cast<std::size_t>(size))) {
        if (holder) {
            payload = trelk::Payload(std::move(holder), bytes, static_cast<std::size_t>(size));
        } else {
            trelk::Buffer copy = trelk::spare::take(static_cast<std::size_t>(size));
            copy.assign(bytes, bytes + size);
            payload = trelk::Payload(std::move(copy));
        }
        return;
    }
    trelk::Buffer copy(static_cast<std::size_t>(size));
    ar.loadBinary<1>(copy.data(), static_cast<std::streamsize>(size));
    payload = trelk::Payload(std::move(copy));
}

}  // namespace cereal
