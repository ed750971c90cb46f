// Copies of event runs between batches. A large memmove whose destination lies a few
// bytes past its source modulo the page size (as two heap blocks of the same size often
// do) runs many times slower on some processors than any other copy: the library's
// string-move instruction stalls on the false overlap. Such a copy goes in pieces small
// enough for the library's vector loop, which has no such stall.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace graph::nodes::detail {

// Pieces below the size from which the library moves with the string instruction.
inline constexpr std::size_t copyPiece = 1024;

// Whether a copy of `bytes` from `from` to `to` is one that stalls: large, to ahead of
// from by less than a cache line modulo the page, and the two not overlapping (an
// overlapping copy stays one memmove, which chooses its direction).
inline bool stallingCopy(const void* from, const void* to, std::size_t bytes) noexcept {
    const auto f = reinterpret_cast<std::uintptr_t>(from), t = reinterpret_cast<std::uintptr_t>(to);
    const std::uintptr_t ahead = (t - f) % 4096;
    return bytes > copyPiece && ahead != 0 && ahead < 64 && (t >= f + bytes || t + bytes <= f);
}

// Copies [from, from + count) to `to`, as std::copy would (`to` may lie before `from` in
// the same run), and returns the end of the copy.
template <class E>
E* copyEvents(const E* from, std::size_t count, E* to) {
    if constexpr (!std::is_trivially_copyable_v<E>) {
        return std::copy(from, from + count, to);
    } else {
        const std::size_t bytes = count * sizeof(E);
        auto* const out = reinterpret_cast<unsigned char*>(to);
        const auto* const in = reinterpret_cast<const unsigned char*>(from);
        if (!stallingCopy(from, to, bytes)) {
            if (bytes != 0) std::memmove(out, in, bytes);
        } else {
            for (std::size_t at = 0; at < bytes; at += copyPiece)
                std::memcpy(out + at, in + at, std::min(copyPiece, bytes - at));
        }
        return to + count;
    }
}

// The library's vector copies events with default member values (not trivial types)
// into new room one at a time, which the same overlap slows as much: when the copy
// would stall, such events get their room first and are then copied into it as pieces.
template <class E>
constexpr bool copiedAsBytes = std::is_trivially_copyable_v<E> && std::is_trivially_destructible_v<E>;

// Appends [from, from + count), which lies outside `to`.
template <class E>
void appendEvents(std::vector<E>& to, const E* from, std::size_t count) {
    if constexpr (copiedAsBytes<E>) {
        if (count <= to.capacity() - to.size() && stallingCopy(from, to.data() + to.size(), count * sizeof(E))) {
            const std::size_t at = to.size();
            to.resize(at + count);
            copyEvents(from, count, to.data() + at);
            return;
        }
    }
    to.insert(to.end(), from, from + count);
}

// Makes `to` hold [from, from + count), which lies outside it: the events it holds are
// overwritten, those beyond appended.
template <class E>
void assignEvents(std::vector<E>& to, const E* from, std::size_t count) {
    if (count > to.capacity()) to.clear();  // nothing to carry over into new room
    const std::size_t over = std::min(to.size(), count);
    copyEvents(from, over, to.data());
    to.resize(over);
    appendEvents(to, from + over, count - over);
}

}  // namespace graph::nodes::detail
