// Appends many small trivially copyable records to a vector: each is built in a slot of a
// chunk on the stack (no capacity check or size update per record), then the chunk is
// appended in one copy.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <vector>

namespace util {

// build(i, slot) writes record i (0 <= i < count) into slot, which holds a record already.
template <class T, class Build>
void appendInChunks(std::vector<T>& out, std::size_t count, Build&& build) {
    static_assert(std::is_trivially_copyable<T>::value, "records are built in place and copied as bytes");
    constexpr std::size_t chunkSize = 256;
    std::array<T, chunkSize> chunk;
    const auto needed = out.size() + count;
    if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
    for (std::size_t start = 0; start < count; start += chunkSize) {
        const auto n = std::min(chunkSize, count - start);
        for (std::size_t i = 0; i < n; ++i) build(start + i, chunk[i]);
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

}  // namespace util
