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

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <type_traits>

namespace cereal {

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

    // A count read from the stream announces at least one byte per element; a count
    // beyond the bytes that remain is forged or truncated and is refused before any
    // container is sized from it. Streams that cannot tell their size are not bounded.
    void checkCount(std::uint64_t count) {
        auto* buffer = itsStream.rdbuf();
        const auto available = buffer->in_avail();
        if (available >= 0 && count <= static_cast<std::uint64_t>(available)) return;
        const auto remaining = remainingBytes(*buffer);
        if (remaining >= 0 && count > static_cast<std::uint64_t>(remaining))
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

    std::istream& itsStream;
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

}  // namespace cereal

CEREAL_REGISTER_ARCHIVE(cereal::ComposablePortableBinaryOutputArchive)
CEREAL_REGISTER_ARCHIVE(cereal::ComposablePortableBinaryInputArchive)
CEREAL_SETUP_ARCHIVE_TRAITS(cereal::ComposablePortableBinaryInputArchive, cereal::ComposablePortableBinaryOutputArchive)
