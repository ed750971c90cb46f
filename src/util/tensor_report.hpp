// Validation lines for the layout of tensor arrays. Translations read the elements
// through the array's own offsets, while Python and the JSON form show `values` in
// row-major order of the dimensions: an array whose storage or offsets say otherwise
// (its members written one by one, by dictionary, JSON or binary form) would send the
// chip other values than the user sees, so validation refuses it.
#pragma once

#include "util/tensor.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace util::tensor {

namespace detail {
inline std::string bracketed(const std::uint64_t* values, std::size_t count) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k) text += "[" + std::to_string(values[k]) + "]";
    return text;
}

// The product of the dimensions; false when it leaves 64 bits.
template <std::size_t N>
bool elementProduct(const std::array<std::uint64_t, N>& dimensions, std::uint64_t& product) {
    product = 1;
    for (auto d : dimensions)
        if (d == 0) {
            product = 0;
            return true;
        }
    for (auto d : dimensions)
        if (__builtin_mul_overflow(product, d, &product)) return false;
    return true;
}
}  // namespace detail

// Whether `values` holds exactly the elements the dimensions name.
template <class T, std::size_t N>
bool storageFitsDimensions(const Array<T, N>& array) {
    std::uint64_t count = 0;
    return detail::elementProduct(array.dimensions, count) && count == array.values.size();
}

// Whether every element is read where row-major order puts it: the offsets are the
// row-major strides of the dimensions, or the dimensions name no element.
template <class T, std::size_t N>
bool isRowMajor(const Array<T, N>& array) {
    for (auto d : array.dimensions)
        if (d == 0) return true;
    return array.offsets == rowMajorOffsets(array.dimensions);
}

// True when the storage fits the dimensions; else writes
// name " holds " n " values but its dimensions [d0]..[dN-1] need " count "\n".
template <class T, std::size_t N, class Name>
bool reportIfStorageDiffers(const Array<T, N>& array, const Name& name, std::ostream& out) {
    if (storageFitsDimensions(array)) return true;
    std::uint64_t count = 0;
    out << name << " holds " << array.values.size() << " values but its dimensions "
        << detail::bracketed(array.dimensions.data(), N) << " need ";
    if (detail::elementProduct(array.dimensions, count))
        out << count;
    else
        out << "more than " << std::numeric_limits<std::uint64_t>::max();
    out << "\n";
    return false;
}

// True when the offsets are row-major (or the storage does not fit, which
// reportIfStorageDiffers reports); else writes
// name " offsets must be: [s0]..[sN-1]. Actual: [o0]..[oN-1]\n".
template <class T, std::size_t N, class Name>
bool reportIfNotRowMajor(const Array<T, N>& array, const Name& name, std::ostream& out) {
    if (!storageFitsDimensions(array) || isRowMajor(array)) return true;
    const auto expected = rowMajorOffsets(array.dimensions);
    out << name << " offsets must be: " << detail::bracketed(expected.data(), N)
        << ". Actual: " << detail::bracketed(array.offsets.data(), N) << "\n";
    return false;
}

// Both checks, each reporting its own line.
template <class T, std::size_t N, class Name>
bool reportIfNotLaidOutRowMajor(const Array<T, N>& array, const Name& name, std::ostream& out) {
    const bool storage = reportIfStorageDiffers(array, name, out);
    const bool offsets = reportIfNotRowMajor(array, name, out);
    return storage && offsets;
}

}  // namespace util::tensor
