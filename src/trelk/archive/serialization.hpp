// Binary form of reflected types and the payload buffers of the remote-object protocol.
#pragma once

#include "trelk/archive/archive.hpp"
#include "trelk/reflect/enum.hpp"
#include "trelk/reflect/reflection.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace cereal {
// Reflected records (below).
template <class Archive, class T, std::enable_if_t<(trelk::getNumMembers<T>() > 0), int> = 0>
void serialize(Archive& ar, T& object);
class JSONOutputArchive;
class JSONInputArchive;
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

// The binary forms the archive library gives the standard containers, written and read
// here directly: every value below is encoded by the same bytes, read with the same
// checks and refused with the same texts as through the library, without its search for
// a serializer of each type. Types it does not cover take the library's path.
namespace form {
// An archive of no library: a save, load or serialize found for a container with it is
// the container's own (oskel2's bounded chip lists), and the container keeps it.
struct Probe {};
// Stops the lookup of the names below at this namespace, so only the types' own are found.
void load() = delete;
void save() = delete;
void serialize() = delete;
template <class T, class = void>
struct OwnLoad : std::false_type {};
template <class T>
struct OwnLoad<T, std::void_t<decltype(load(std::declval<Probe&>(), std::declval<T&>()))>> : std::true_type {};
template <class T, class = void>
struct OwnSave : std::false_type {};
template <class T>
struct OwnSave<T, std::void_t<decltype(save(std::declval<Probe&>(), std::declval<const T&>()))>> : std::true_type {};
template <class T, class = void>
struct OwnSerialize : std::false_type {};
template <class T>
struct OwnSerialize<T, std::void_t<decltype(serialize(std::declval<Probe&>(), std::declval<T&>()))>> : std::true_type {};
template <class T>
inline constexpr bool isOwn = OwnLoad<T>::value || OwnSave<T>::value || OwnSerialize<T>::value;

enum class Kind { library, string, vector, array, optional, variant, pair, tuple };
template <class T>
struct KindOf : std::integral_constant<Kind, Kind::library> {};
template <>
struct KindOf<std::string> : std::integral_constant<Kind, Kind::string> {};
template <class E, class A>
struct KindOf<std::vector<E, A>> : std::integral_constant<Kind, Kind::vector> {};
template <class E, std::size_t N>
struct KindOf<std::array<E, N>> : std::integral_constant<Kind, Kind::array> {};
template <class E>
struct KindOf<std::optional<E>> : std::integral_constant<Kind, Kind::optional> {};
template <class... Es>
struct KindOf<std::variant<Es...>> : std::integral_constant<Kind, Kind::variant> {};
template <class A, class B>
struct KindOf<std::pair<A, B>> : std::integral_constant<Kind, Kind::pair> {};
template <class... Es>
struct KindOf<std::tuple<Es...>> : std::integral_constant<Kind, Kind::tuple> {};

template <class T>
constexpr Kind kindOf() {
    if constexpr (KindOf<T>::value == Kind::library || isOwn<T>)
        return Kind::library;
    else
        return KindOf<T>::value;
}

template <class T>
constexpr bool isRecord() {
    return getNumMembers<T>() > 0 && !cereal::cpb::IsCounted<T>::value;
}
}  // namespace form

template <class V>
void writeValue(cereal::ComposablePortableBinaryOutputArchive& ar, const V& value);
template <class V>
void readValue(cereal::ComposablePortableBinaryInputArchive& ar, V& value);
// The JSON forms of the same values (trelk/archive/json.hpp), at the archive's next name.
template <class V>
void writeJson(cereal::JSONOutputArchive& ar, const V& value);
template <class V>
void readJson(cereal::JSONInputArchive& ar, V& value);

inline void writeCount(cereal::ComposablePortableBinaryOutputArchive& ar, std::size_t count) {
    const std::uint64_t size = count;
    ar.saveBinary<8>(&size, 8);
}

// A container's count, checked against the bytes left for elements of at least `least`
// bytes and `size` bytes in memory.
inline std::size_t readCount(cereal::ComposablePortableBinaryInputArchive& ar, std::size_t least, std::size_t size) {
    ar.expectElements(least, size);
    std::uint64_t count = 0;
    ar.loadBinary<8>(&count, 8);
    ar.checkCount(count);
    return static_cast<std::size_t>(count);
}

inline bool readBool(cereal::ComposablePortableBinaryInputArchive& ar) {
    std::uint8_t byte = 0;
    ar.loadBinary<1>(&byte, 1);
    return byte != 0;
}

template <std::size_t I, class V>
void writeAlternative(cereal::ComposablePortableBinaryOutputArchive& ar, const V& variant) {
    writeValue(ar, *std::get_if<I>(&variant));
}
template <std::size_t I, class V>
void readAlternative(cereal::ComposablePortableBinaryInputArchive& ar, V& variant) {
    readValue(ar, variant.template emplace<I>());
}

template <class V, std::size_t... I>
void writeVariant(cereal::ComposablePortableBinaryOutputArchive& ar, const V& variant, std::index_sequence<I...>) {
    static constexpr void (*const write[])(cereal::ComposablePortableBinaryOutputArchive&, const V&) = {
        &writeAlternative<I, V>...};
    writeValue(ar, static_cast<std::int32_t>(variant.index()));
    if (variant.valueless_by_exception()) throw std::bad_variant_access();
    write[variant.index()](ar, variant);
}
template <class V, std::size_t... I>
void readVariant(cereal::ComposablePortableBinaryInputArchive& ar, V& variant, std::index_sequence<I...>) {
    static constexpr void (*const read[])(cereal::ComposablePortableBinaryInputArchive&, V&) = {&readAlternative<I, V>...};
    std::int32_t index = 0;
    readValue(ar, index);
    if (index >= static_cast<std::int32_t>(sizeof...(I)))
        throw cereal::Exception("Invalid 'index' selector when deserializing std::variant");
    if (index < 0) throw cereal::Exception("Error traversing variant during load");
    read[index](ar, variant);
}

template <class V>
void writeValue(cereal::ComposablePortableBinaryOutputArchive& ar, const V& value) {
    constexpr form::Kind kind = form::kindOf<V>();
    if constexpr (std::is_arithmetic<V>::value) {
        ar.saveBinary<sizeof(V)>(std::addressof(value), sizeof(V));
    } else if constexpr (std::is_enum<V>::value) {
        writeValue(ar, static_cast<std::underlying_type_t<V>>(value));
    } else if constexpr (kind == form::Kind::string) {
        writeCount(ar, value.size());
        ar.saveBinary<1>(value.data(), static_cast<std::streamsize>(value.size()));
    } else if constexpr (kind == form::Kind::vector) {
        using E = typename V::value_type;
        writeCount(ar, value.size());
        if constexpr (std::is_same<E, bool>::value) {
            for (const bool element : value) writeValue(ar, element);
        } else if constexpr (std::is_arithmetic<E>::value) {
            ar.saveBinary<sizeof(E)>(value.data(), static_cast<std::streamsize>(value.size() * sizeof(E)));
        } else {
            for (const E& element : value) writeValue(ar, element);
        }
    } else if constexpr (kind == form::Kind::array) {
        using E = typename V::value_type;
        if constexpr (std::is_arithmetic<E>::value)
            ar.saveBinary<sizeof(E)>(value.data(), static_cast<std::streamsize>(sizeof(V)));
        else
            for (const E& element : value) writeValue(ar, element);
    } else if constexpr (kind == form::Kind::optional) {
        writeValue(ar, !value.has_value());
        if (value) writeValue(ar, *value);
    } else if constexpr (kind == form::Kind::variant) {
        writeVariant(ar, value, std::make_index_sequence<std::variant_size_v<V>>());
    } else if constexpr (kind == form::Kind::pair) {
        writeValue(ar, value.first);
        writeValue(ar, value.second);
    } else if constexpr (kind == form::Kind::tuple) {
        std::apply([&](const auto&... elements) { (writeValue(ar, elements), ...); }, value);
    } else if constexpr (form::isRecord<V>()) {
        cereal::serialize(ar, const_cast<V&>(value));
    } else {
        ar(value);
    }
}

template <class V>
void readValue(cereal::ComposablePortableBinaryInputArchive& ar, V& value) {
    constexpr form::Kind kind = form::kindOf<V>();
    if constexpr (std::is_same<V, bool>::value) {
        value = readBool(ar);
    } else if constexpr (std::is_arithmetic<V>::value) {
        ar.loadBinary<sizeof(V)>(std::addressof(value), sizeof(V));
    } else if constexpr (std::is_enum<V>::value) {
        std::underlying_type_t<V> integer{};
        readValue(ar, integer);
        value = static_cast<V>(integer);
    } else if constexpr (kind == form::Kind::string) {
        value.resize(readCount(ar, 1, 1));
        ar.loadBinary<1>(value.data(), static_cast<std::streamsize>(value.size()));
    } else if constexpr (kind == form::Kind::vector) {
        using E = typename V::value_type;
        if constexpr (std::is_same<E, std::uint8_t>::value || std::is_same<E, char>::value) {
            ar.expectElements(1, 1);
            cereal::CEREAL_LOAD_FUNCTION_NAME(ar, value);
        } else if constexpr (std::is_same<E, bool>::value) {
            value.resize(readCount(ar, 1, sizeof(bool)));
            for (auto&& element : value) element = readBool(ar);
        } else if constexpr (std::is_arithmetic<E>::value) {
            value.resize(readCount(ar, sizeof(E), sizeof(E)));
            ar.loadBinary<sizeof(E)>(value.data(), static_cast<std::streamsize>(value.size() * sizeof(E)));
        } else {
            value.resize(readCount(ar, cereal::cpb::MinBytes<E>::value, sizeof(E)));
            for (E& element : value) readValue(ar, element);
        }
    } else if constexpr (kind == form::Kind::array) {
        using E = typename V::value_type;
        if constexpr (std::is_same<E, bool>::value)
            cereal::CEREAL_LOAD_FUNCTION_NAME(ar, value);
        else if constexpr (std::is_arithmetic<E>::value)
            ar.loadBinary<sizeof(E)>(value.data(), static_cast<std::streamsize>(sizeof(V)));
        else
            for (E& element : value) readValue(ar, element);
    } else if constexpr (kind == form::Kind::optional) {
        if (readBool(ar))
            value = std::nullopt;
        else
            readValue(ar, value.emplace());
    } else if constexpr (kind == form::Kind::variant) {
        readVariant(ar, value, std::make_index_sequence<std::variant_size_v<V>>());
    } else if constexpr (kind == form::Kind::pair) {
        readValue(ar, value.first);
        readValue(ar, value.second);
    } else if constexpr (kind == form::Kind::tuple) {
        std::apply([&](auto&... elements) { (readValue(ar, elements), ...); }, value);
    } else if constexpr (form::isRecord<V>()) {
        cereal::serialize(ar, value);
    } else {
        ar(value);
    }
}

// A member by its name in text archives (what a name-value pair does there, without
// instancing one per member type), bare in binary ones.
template <class Archive, class V>
void archiveMember(Archive& ar, const char* name, V& value) {
    if constexpr (std::is_same<Archive, cereal::ComposablePortableBinaryOutputArchive>::value) {
        writeValue(ar, value);
    } else if constexpr (std::is_same<Archive, cereal::ComposablePortableBinaryInputArchive>::value) {
        readValue(ar, value);
    } else if constexpr (cereal::traits::is_text_archive<Archive>::value) {
        ar.setNextName(name);
        if constexpr (Archive::is_loading::value && TextNumber<V>::checked) {
            typename TextNumber<V>::Wide wide{};
            ar.loadValue(wide);
            value = checkedTextNumber<V>(wide, name);
        } else if constexpr (std::is_same<Archive, cereal::JSONOutputArchive>::value) {
            writeJson(ar, value);
        } else if constexpr (std::is_same<Archive, cereal::JSONInputArchive>::value) {
            readJson(ar, value);
        } else {
            ar(value);
        }
    } else {
        ar(cereal::make_nvp(name, value));
    }
}

// Loads member m of object, then checks its rule (its type's rule ran in its own load); a
// refused value is replaced by the old one.
template <class Archive, class M, class T>
void loadMember(Archive& ar, const M& m, T& object) {
    using V = typename M::ValueType;
    V& field = object.*(m.pointer);
    if constexpr (std::is_copy_constructible<V>::value && std::is_move_assignable<V>::value) {
        if (m.rule != nullptr) {
            V old = field;
            try {
                archiveMember(ar, m.name, field);
                m.rule(field);
            } catch (...) {
                field = std::move(old);
                throw;
            }
            return;
        }
    }
    archiveMember(ar, m.name, field);
    if (m.rule != nullptr) m.rule(field);
}

}  // namespace trelk::detail

namespace cereal {

// Reflected records: their members in table order, named for JSON, bare in binary. A
// load keeps the rules (trelk/reflect/reflection.hpp): a member whose value its rule
// refuses gets its old value back, and an object its type's rule refuses is put back whole.
template <class Archive, class T, std::enable_if_t<(trelk::getNumMembers<T>() > 0), int>>
void serialize(Archive& ar, T& object) {
    if constexpr (Archive::is_loading::value) {
        const auto load = [&] {
            trelk::MetaHolder<T>::members.apply(
                [&](const auto&... m) { (trelk::detail::loadMember(ar, m, object), ...); });
            trelk::afterLoad(object);
            trelk::checkRules(object);
        };
        if constexpr (trelk::hasRules<T>() && std::is_copy_constructible<T>::value && std::is_move_assignable<T>::value) {
            T old = object;
            try {
                load();
            } catch (...) {
                object = std::move(old);
                throw;
            }
        } else {
            load();
        }
    } else {
        trelk::MetaHolder<T>::members.apply(
            [&](const auto&... m) { (trelk::detail::archiveMember(ar, m.name, object.*(m.pointer)), ...); });
    }
}

namespace cpb {
template <class T>
struct MinBytes<T, std::enable_if_t<(trelk::getNumMembers<T>() > 0)>> {
    template <class Tuple>
    struct Sum;
    template <class... Ms>
    struct Sum<trelk::Entries<Ms...>> : std::integral_constant<std::size_t, (std::size_t{0} + ... + MinBytes<typename Ms::ValueType>::value)> {};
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
        // As bytes of the buffer's own type: the library copies those as one block, chars
        // one at a time.
        const auto* const from = reinterpret_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), from, from + n);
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
    (detail::writeValue(writer.archive(), values), ...);
}

// Writes the values back to back (a tuple as its elements) into a new buffer.
template <class... Ts>
Buffer serializeToBuffer(Ts&&... values) {
    Buffer bytes;
    appendToBuffer(bytes, std::forward<Ts>(values)...);
    return bytes;
}

// The bytes a message carries: owned, possibly behind room an encoder left in front of
// them for the header of the frame they are sent in, and possibly followed by a second
// owned part (a large byte vector a reply carries, which a publisher sends where it lies);
// or a view of the bytes of a received frame, which the payload keeps alive. Reads like a
// byte vector: a payload in two parts is joined when its bytes are first read.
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
    // The bytes behind the first `front` ones of `bytes`, then those of `rest`.
    Payload(Buffer bytes, std::size_t front, Buffer rest) : Payload(std::move(bytes), front) {
        rest_ = std::move(rest);
    }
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
        rest_ = std::move(other.rest_);
        other.rest_.clear();
        return *this;
    }

    const std::uint8_t* data() const {
        if (holder_) return view_;
        join();
        return bytes_.data() + front_;
    }
    std::size_t size() const { return holder_ ? size_ : bytes_.size() - front_ + rest_.size(); }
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
    // True for owned bytes in two parts, not joined yet.
    bool split() const { return !rest_.empty(); }

    // Appends bytes; a view becomes a copy first.
    void append(const std::uint8_t* first, const std::uint8_t* last) {
        const std::size_t more = static_cast<std::size_t>(last - first);
        if (holder_) own(size() + more);
        join();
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
        join();
        Buffer bytes;
        bytes.swap(bytes_);
        *this = Payload();
        return bytes;
    }
    // The owned memory of the first part, room included, then the second part, as they
    // lie (the second empty where the payload is not split); the payload is left empty.
    std::pair<Buffer, Buffer> releaseParts() {
        std::pair<Buffer, Buffer> parts;
        parts.first.swap(bytes_);
        parts.second.swap(rest_);
        *this = Payload();
        return parts;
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
    void grow(std::size_t size) const {
        Buffer bytes = spare::take(size);
        if (bytes.capacity() < size) bytes.reserve(std::max(size, 2 * bytes_.capacity()));
        bytes.assign(bytes_.begin(), bytes_.end());
        bytes_.swap(bytes);
    }
    // The second part behind the first; its memory is kept for the next large payload.
    void join() const {
        if (rest_.empty()) return;
        if (bytes_.size() + rest_.size() > bytes_.capacity()) grow(bytes_.size() + rest_.size());
        bytes_.insert(bytes_.end(), rest_.begin(), rest_.end());
        Buffer joined = std::move(rest_);
        rest_.clear();
        spare::keep(std::move(joined));
    }

    // Mutable for the joining of a payload in two parts as it is first read.
    mutable Buffer bytes_;
    mutable Buffer rest_;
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
    detail::readValue(reader.archive(), value);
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
