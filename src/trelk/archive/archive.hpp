// Composable portable binary archives: no header, no names, no tags; values are
// copied as they lie in memory (little-endian), every size is a u64. Archives
// hold no per-stream state, so several may follow one another on one stream.
#pragma once

#include <cereal/cereal.hpp>
#include <cereal/types/array.hpp>
#include <cereal/types/common.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/set.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/tuple.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/utility.hpp>
#include <cereal/types/variant.hpp>
#include <cereal/types/vector.hpp>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace trelk {

// Memory for large payloads. The last large buffer a thread let go of is kept for the
// next large one it encodes or decodes, whose memory is then mapped already instead of
// being faulted in page by page (on every message of that size, once the allocator has
// given such blocks back to the system). One buffer per thread, of bounded size, and a
// few more shared by all threads: the frames ZeroMQ let go of after sending them.
namespace spare {
inline constexpr std::size_t smallest = 64 * 1024;
// The largest payloads calls are tuned for (64 MiB), with room for their framing.
inline constexpr std::size_t largest = std::size_t(65) << 20;
// Buffers the threads share.
inline constexpr std::size_t shared = 2;

inline std::vector<std::uint8_t>& slot() {
    thread_local std::vector<std::uint8_t> kept;
    return kept;
}

struct Shared {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> buffers;
};
inline Shared*& sharedPointer() {
    // Never destroyed: ZeroMQ may let frames go while the process exits. A child of fork
    // makes its own: a thread of its parent may have held the lock.
    static Shared* buffers = [] {
        pthread_atfork(nullptr, nullptr, [] { sharedPointer() = new Shared; });
        return new Shared;
    }();
    return buffers;
}
inline Shared& sharedBuffers() { return *sharedPointer(); }

inline bool fits(std::size_t capacity, std::size_t size) { return capacity >= size && capacity <= 2 * size; }

// A kept buffer, emptied, that holds `size` bytes without wasting more than as much
// again (the thread's own first); otherwise a buffer without memory.
inline std::vector<std::uint8_t> take(std::size_t size) {
    std::vector<std::uint8_t> taken;
    if (size < smallest) return taken;
    std::vector<std::uint8_t>& kept = slot();
    if (fits(kept.capacity(), size)) {
        taken.swap(kept);
    } else {
        Shared& pool = sharedBuffers();
        std::lock_guard<std::mutex> lock(pool.mutex);
        for (auto& buffer : pool.buffers)
            if (fits(buffer.capacity(), size)) {
                taken.swap(buffer);
                std::swap(buffer, pool.buffers.back());
                pool.buffers.pop_back();
                break;
            }
    }
    taken.clear();
    return taken;
}

// Keeps the buffer's memory in place of the one kept when it is large: the latest size
// is the likeliest next one.
inline void keep(std::vector<std::uint8_t>&& bytes) {
    if (bytes.capacity() >= smallest && bytes.capacity() <= largest) slot().swap(bytes);
}

// Keeps a large buffer for any thread, in place of the smallest shared one when that is
// smaller.
inline void give(std::vector<std::uint8_t>&& bytes) {
    if (bytes.capacity() < smallest || bytes.capacity() > largest) return;
    std::vector<std::uint8_t> dropped;
    Shared& pool = sharedBuffers();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.buffers.size() < shared) return pool.buffers.push_back(std::move(bytes));
    auto least = std::min_element(pool.buffers.begin(), pool.buffers.end(),
                                  [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    if (least->capacity() < bytes.capacity()) least->swap(bytes);
}

// The memory of a value that is a byte vector goes to the thread's kept buffer.
template <class T>
void recycle(T& value) {
    if constexpr (std::is_same<std::remove_cv_t<T>, std::vector<std::uint8_t>>::value) keep(std::move(value));
}
}  // namespace spare

}  // namespace trelk

namespace cereal {

namespace cpb {
// A stream buffer whose unread bytes lie in memory, so that a block is read straight
// from them.
class ContiguousInput : public std::streambuf {
public:
    // The next `size` bytes, now read; null when fewer remain.
    const char* consume(std::size_t size) {
        if (static_cast<std::size_t>(egptr() - gptr()) < size) return nullptr;
        const char* at = gptr();
        setg(eback(), gptr() + size, egptr());
        return at;
    }
    // What keeps the bytes alive, when a reader may keep a view of them; else null.
    const std::shared_ptr<const void>& holder() const { return holder_; }

protected:
    std::shared_ptr<const void> holder_;
};
}  // namespace cpb

class ComposablePortableBinaryOutputArchive
    : public OutputArchive<ComposablePortableBinaryOutputArchive, AllowEmptyClassElision> {
public:
    explicit ComposablePortableBinaryOutputArchive(std::ostream& stream)
        : OutputArchive<ComposablePortableBinaryOutputArchive, AllowEmptyClassElision>(this), itsStream(stream) {}

    ~ComposablePortableBinaryOutputArchive() noexcept override = default;

    // N is the element width of the block; bytes are never reordered.
    template <std::size_t N>
    void saveBinary(const void* data, std::streamsize size) {
        const auto written = itsStream.rdbuf()->sputn(static_cast<const char*>(data), size);
        if (written != size)
            throw Exception("Failed to write " + std::to_string(size) + " bytes to output stream! Wrote " +
                            std::to_string(written));
    }

private:
    std::ostream& itsStream;
};

class ComposablePortableBinaryInputArchive
    : public InputArchive<ComposablePortableBinaryInputArchive, AllowEmptyClassElision> {
public:
    explicit ComposablePortableBinaryInputArchive(std::istream& stream)
        : InputArchive<ComposablePortableBinaryInputArchive, AllowEmptyClassElision>(this), itsStream(stream) {}

    ~ComposablePortableBinaryInputArchive() noexcept override = default;

    template <std::size_t N>
    void loadBinary(void* data, std::streamsize size) {
        const auto got = itsStream.rdbuf()->sgetn(static_cast<char*>(data), size);
        if (got != size)
            throw Exception("Failed to read " + std::to_string(size) + " bytes from input stream! Read " +
                            std::to_string(got));
    }

    // The next `size` bytes of a stream that holds them in memory, now read; null for
    // other streams or when fewer remain.
    const char* contiguous(std::size_t size) {
        auto* in = dynamic_cast<cpb::ContiguousInput*>(itsStream.rdbuf());
        return in != nullptr ? in->consume(size) : nullptr;
    }

    // What keeps the bytes of a stream in memory alive, when one does; else null.
    std::shared_ptr<const void> holder() const {
        auto* in = dynamic_cast<cpb::ContiguousInput*>(itsStream.rdbuf());
        return in != nullptr ? in->holder() : nullptr;
    }

    // The next count read belongs to a container whose elements take at least `least`
    // bytes on the wire and `size` bytes in memory (set by the container's prologue).
    void expectElements(std::size_t least, std::size_t size) { itsElement = {least, size}; }

    // A count beyond what the remaining bytes can hold, at the least bytes an element
    // takes, is forged or truncated and is refused before any container is sized from
    // it. Elements that take no bytes are bounded by the memory they occupy instead.
    // Streams that cannot tell their size are not bounded.
    void checkCount(std::uint64_t count) {
        const auto element = itsElement;
        itsElement = {};
        if (element.least == 0) {
            const auto limit = kZeroWidthBytes / (element.size == 0 ? 1 : element.size);
            if (count > limit)
                throw Exception("Invalid size " + std::to_string(count) +
                                " read from input stream! Elements that take no bytes are limited to " +
                                std::to_string(limit));
            return;
        }
        auto* buffer = itsStream.rdbuf();
        const auto available = buffer->in_avail();
        if (available >= 0 && count <= static_cast<std::uint64_t>(available) / element.least) return;
        const auto remaining = remainingBytes(*buffer);
        if (remaining >= 0 && count > static_cast<std::uint64_t>(remaining) / element.least)
            throw Exception("Invalid size " + std::to_string(count) + " read from input stream! Only " +
                            std::to_string(remaining) + " bytes remain");
    }

private:
    static std::streamoff remainingBytes(std::streambuf& buffer) {
        const auto here = buffer.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
        if (here == std::streampos(-1)) return buffer.in_avail() < 0 ? 0 : -1;
        const auto end = buffer.pubseekoff(0, std::ios_base::end, std::ios_base::in);
        buffer.pubseekpos(here, std::ios_base::in);
        if (end == std::streampos(-1)) return -1;
        return end - here;
    }

    struct Element {
        std::size_t least = 1, size = 1;
    };
    static constexpr std::size_t kZeroWidthBytes = std::size_t{1} << 26;

    std::istream& itsStream;
    Element itsElement;
};

using CPBOutput = ComposablePortableBinaryOutputArchive;
using CPBInput = ComposablePortableBinaryInputArchive;

template <class T>
inline std::enable_if_t<std::is_arithmetic<T>::value> CEREAL_SAVE_FUNCTION_NAME(CPBOutput& ar, const T& t) {
    ar.template saveBinary<sizeof(T)>(std::addressof(t), sizeof(T));
}

template <class T>
inline std::enable_if_t<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value> CEREAL_LOAD_FUNCTION_NAME(
    CPBInput& ar, T& t) {
    ar.template loadBinary<sizeof(T)>(std::addressof(t), sizeof(T));
}

// Any non-zero byte is true: a bool never holds an invalid object representation.
inline void CEREAL_LOAD_FUNCTION_NAME(CPBInput& ar, bool& b) {
    std::uint8_t byte = 0;
    ar.loadBinary<1>(&byte, 1);
    b = byte != 0;
}

// A fixed array of bool is one block on the wire; every byte is read as a scalar
// bool is, so no element holds an invalid object representation.
template <std::size_t N>
inline void CEREAL_LOAD_FUNCTION_NAME(CPBInput& ar, std::array<bool, N>& array) {
    static_assert(sizeof(bool) == 1, "a bool is one byte on the wire");
    auto* bytes = reinterpret_cast<unsigned char*>(array.data());
    ar.loadBinary<1>(bytes, static_cast<std::streamsize>(N));
    for (std::size_t i = 0; i < N; ++i) {
        const bool value = bytes[i] != 0;
        array[i] = value;
    }
}

template <class Archive, class T>
inline CEREAL_ARCHIVE_RESTRICT(CPBInput, CPBOutput) CEREAL_SERIALIZE_FUNCTION_NAME(Archive& ar, NameValuePair<T>& t) {
    ar(t.value);
}

template <class T>
inline void CEREAL_SAVE_FUNCTION_NAME(CPBOutput& ar, const SizeTag<T>& tag) {
    const std::uint64_t size = tag.size;
    ar.saveBinary<8>(&size, 8);
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(CPBInput& ar, SizeTag<T>& tag) {
    std::uint64_t size = 0;
    ar.loadBinary<8>(&size, 8);
    ar.checkCount(size);
    tag.size = static_cast<std::remove_reference_t<T>>(size);
}

namespace detail {
template <class P>
constexpr std::size_t elementWidth() {
    using E = std::remove_cv_t<std::remove_pointer_t<P>>;
    if constexpr (std::is_void<E>::value)
        return 1;
    else
        return sizeof(E);
}
}  // namespace detail

template <class T>
inline void CEREAL_SAVE_FUNCTION_NAME(CPBOutput& ar, const BinaryData<T>& block) {
    ar.saveBinary<detail::elementWidth<T>()>(block.data, static_cast<std::streamsize>(block.size));
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(CPBInput& ar, BinaryData<T>& block) {
    ar.loadBinary<detail::elementWidth<T>()>(block.data, static_cast<std::streamsize>(block.size));
}

namespace cpb {
template <class T, class = void>
struct IsCounted : std::false_type {};
template <class T>
struct IsCounted<T, std::void_t<typename T::value_type, decltype(std::declval<T&>().size()),
                                decltype(std::declval<T&>().clear())>> : std::negation<std::is_arithmetic<T>> {};

// The least bytes a value of T takes on the wire; 0 where T's own serialize may
// write nothing (empty classes, tag types). Reflected records add up their members.
template <class T, class = void>
struct MinBytes : std::integral_constant<std::size_t, 0> {};
template <class T>
struct MinBytes<T, std::enable_if_t<std::is_arithmetic<T>::value || std::is_enum<T>::value>>
    : std::integral_constant<std::size_t, sizeof(T)> {};
template <class T>
struct MinBytes<T, std::enable_if_t<IsCounted<T>::value>> : std::integral_constant<std::size_t, 8> {};
template <class A, class B>
struct MinBytes<std::pair<A, B>> : std::integral_constant<std::size_t, MinBytes<std::remove_cv_t<A>>::value + MinBytes<B>::value> {};
template <class... Ts>
struct MinBytes<std::tuple<Ts...>> : std::integral_constant<std::size_t, (std::size_t{0} + ... + MinBytes<Ts>::value)> {};
template <class T, std::size_t N>
struct MinBytes<std::array<T, N>> : std::integral_constant<std::size_t, N * MinBytes<T>::value> {};
template <class T>
struct MinBytes<std::optional<T>> : std::integral_constant<std::size_t, 1> {};
template <class... Ts>
struct MinBytes<std::variant<Ts...>> : std::integral_constant<std::size_t, 4> {};
}  // namespace cpb

// Byte vectors are filled from the bytes in one pass, without zeroing them first.
template <class T, class A,
          std::enable_if_t<std::is_same<T, std::uint8_t>::value || std::is_same<T, char>::value, int> = 0>
inline void CEREAL_LOAD_FUNCTION_NAME(CPBInput& ar, std::vector<T, A>& vector) {
    size_type size = 0;
    ar(make_size_tag(size));
    if (const char* bytes = ar.contiguous(static_cast<std::size_t>(size))) {
        const auto* first = reinterpret_cast<const T*>(bytes);
        if constexpr (std::is_same<std::vector<T, A>, std::vector<std::uint8_t>>::value) {
            if (vector.capacity() < size) vector = trelk::spare::take(static_cast<std::size_t>(size));
        }
        vector.assign(first, first + size);
        return;
    }
    vector.resize(static_cast<std::size_t>(size));
    ar(binary_data(vector.data(), static_cast<std::size_t>(size)));
}

// A container's count is checked against the least bytes its elements take.
template <class T, std::enable_if_t<cpb::IsCounted<T>::value, int> = 0>
inline void prologue(CPBInput& ar, const T&) {
    using E = typename T::value_type;
    ar.expectElements(cpb::MinBytes<E>::value, sizeof(E));
}

}  // namespace cereal

CEREAL_REGISTER_ARCHIVE(cereal::ComposablePortableBinaryOutputArchive)
CEREAL_REGISTER_ARCHIVE(cereal::ComposablePortableBinaryInputArchive)
CEREAL_SETUP_ARCHIVE_TRAITS(cereal::ComposablePortableBinaryInputArchive, cereal::ComposablePortableBinaryOutputArchive)
