// Dense arrays of fixed rank and their nested-list form.
#pragma once

#include "trelk/reflect/reflection.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace util::tensor {

inline constexpr std::uint64_t maxElements = 0xFFFFFFFFull;

// Element count of a shape; a shape of 2^32 elements or more is refused.
template <std::size_t N>
std::uint64_t elementCount(const std::array<std::uint64_t, N>& shape) {
    std::uint64_t count = 1;
    for (auto d : shape) {
        if (d != 0 && count > maxElements / d) {
            for (auto z : shape)
                if (z == 0) return 0;
            throw std::length_error("Tensor array shape exceeds 4294967295 elements.");
        }
        count *= d;
    }
    return count;
}

template <std::size_t N>
std::array<std::uint64_t, N> rowMajorOffsets(const std::array<std::uint64_t, N>& shape) {
    std::array<std::uint64_t, N> offsets{};
    std::uint64_t stride = 1;
    for (std::size_t k = N; k-- > 0;) {
        offsets[k] = stride;
        stride *= shape[k];
    }
    return offsets;
}

template <class T, std::size_t N>
struct Array {
    static_assert(N >= 1 && N <= 4, "tensor arrays have rank 1 to 4");
    using value_type = T;
    static constexpr std::size_t rank = N;

    std::array<std::uint64_t, N> dimensions{};
    std::array<std::uint64_t, N> offsets{};
    std::vector<T> values;

    Array() = default;

    explicit Array(const std::array<std::uint64_t, N>& shape, T fill = T{})
        : dimensions(shape), offsets(rowMajorOffsets(shape)), values(elementCount(shape), fill) {}

    // Array(d0, ..., dN-1) or Array(fill, d0, ..., dN-1).
    template <class... S, std::enable_if_t<sizeof...(S) == N && (std::is_integral<S>::value && ...), int> = 0>
    explicit Array(S... sizes) : Array(std::array<std::uint64_t, N>{static_cast<std::uint64_t>(sizes)...}) {}

    template <class... S, std::enable_if_t<sizeof...(S) == N && (std::is_integral<S>::value && ...), int> = 0>
    Array(T fill, S... sizes) : Array(std::array<std::uint64_t, N>{static_cast<std::uint64_t>(sizes)...}, fill) {}

    std::uint64_t size() const { return elementCount(dimensions); }

    bool operator==(const Array& other) const {
        return dimensions == other.dimensions && offsets == other.offsets && values == other.values;
    }
    bool operator!=(const Array& other) const { return !(*this == other); }
};

// Throws when `values` does not hold exactly the elements its dimensions name.
template <class T, std::size_t N>
void checkConsistent(const Array<T, N>& array) {
    const auto count = elementCount(array.dimensions);
    if (array.values.size() != count) {
        std::string shape;
        for (auto d : array.dimensions) shape += (shape.empty() ? "" : ", ") + std::to_string(d);
        throw std::invalid_argument("Tensor array holds " + std::to_string(array.values.size()) +
                                    " values but its dimensions [" + shape + "] need " + std::to_string(count) + ".");
    }
}

namespace detail {
inline std::string listed(const std::uint64_t* values, std::size_t count) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k) text += (k == 0 ? "" : ", ") + std::to_string(values[k]);
    return "[" + text + "]";
}
}  // namespace detail

// Throws when the offsets are not the row-major strides of the dimensions; an array whose
// dimensions name no element reads none, whatever its offsets.
template <class T, std::size_t N>
void checkRowMajor(const Array<T, N>& array) {
    for (auto d : array.dimensions)
        if (d == 0) return;
    const auto strides = rowMajorOffsets(array.dimensions);
    if (array.offsets != strides)
        throw std::invalid_argument("Tensor array offsets " + detail::listed(array.offsets.data(), N) +
                                    " are not the row-major strides " + detail::listed(strides.data(), N) +
                                    " of its dimensions " + detail::listed(array.dimensions.data(), N) + ".");
}

// Throws unless the array holds exactly the values its dimensions name, in row-major order:
// the rule of a tensor held by a record. An array of its own may disagree while its members
// are set one by one.
template <class T, std::size_t N>
void checkLaidOut(const Array<T, N>& array) {
    checkConsistent(array);
    checkRowMajor(array);
}

// A translation gives at most one write per stored value: visiting more positions than
// the array stores means its dimensions (or strides) name values it does not hold.
template <class T, std::size_t N>
void checkVisit(std::uint64_t visited, const Array<T, N>& array) {
    if (visited >= array.values.size())
        throw std::out_of_range("Tensor array dimensions name more than its " + std::to_string(array.values.size()) +
                                " values");
}

template <class T, std::size_t N>
struct RecursiveVector {
    using Internal = std::vector<typename RecursiveVector<T, N - 1>::Internal>;
};
template <class T>
struct RecursiveVector<T, 1> {
    using Internal = std::vector<T>;
};

template <class T, std::size_t N>
using List = typename RecursiveVector<T, N>::Internal;

// Shape of a list, taken along the first element at every level; a level without a
// first element makes every deeper dimension 0.
template <class T, std::size_t N>
std::array<std::uint64_t, N> listShape(const List<T, N>& list) {
    std::array<std::uint64_t, N> shape{};
    shape[0] = list.size();
    if constexpr (N > 1) {
        if (!list.empty()) {
            const auto inner = listShape<T, N - 1>(list.front());
            for (std::size_t k = 1; k < N; ++k) shape[k] = inner[k - 1];
        }
    }
    return shape;
}

// True when every list at depth N-M has the shape's size at that depth.
template <class T, std::size_t N, std::size_t M>
bool checkArray(std::array<std::uint64_t, N> shape, const List<T, M>& list) {
    if (list.size() != shape[N - M]) return false;
    if constexpr (M > 1) {
        for (const auto& element : list)
            if (!checkArray<T, N, M - 1>(shape, element)) return false;
    }
    return true;
}

template <class T, std::size_t N>
bool validVectorAsArray(const List<T, N>& list) {
    return checkArray<T, N, N>(listShape<T, N>(list), list);
}

template <class T, std::size_t N, std::size_t M, class It>
void fillArray(It& position, const std::array<std::uint64_t, N>& shape, const List<T, M>& list) {
    if constexpr (M == 1) {
        for (const auto& element : list) *position++ = element;
    } else {
        for (const auto& element : list) fillArray<T, N, M - 1>(position, shape, element);
    }
}

template <class T, std::size_t N, std::size_t M, class It>
void fillVector(It& position, const std::array<std::uint64_t, N>& shape, List<T, M>& out) {
    const auto count = shape[N - M];
    out.reserve(count);
    if constexpr (M == 1) {
        for (std::uint64_t i = 0; i < count; ++i) out.push_back(*position++);
    } else {
        for (std::uint64_t i = 0; i < count; ++i) {
            out.emplace_back();
            fillVector<T, N, M - 1>(position, shape, out.back());
        }
    }
}

// Requires a rectangular list (see validVectorAsArray).
template <class T, std::size_t N>
Array<T, N> arrayFromVector(const List<T, N>& list) {
    Array<T, N> array(listShape<T, N>(list));
    auto position = array.values.begin();
    fillArray<T, N, N>(position, array.dimensions, list);
    return array;
}

// The array's values in row-major order of its dimensions, as nested lists.
template <class T, std::size_t N>
List<T, N> buildList(const Array<T, N>& array) {
    checkConsistent(array);
    List<T, N> list;
    auto position = array.values.begin();
    fillVector<T, N, N>(position, array.dimensions, list);
    return list;
}

// The list setter's conversion: ragged input is refused.
template <class T, std::size_t N>
Array<T, N> arrayFromList(const List<T, N>& list) {
    if constexpr (N > 1)
        if (!validVectorAsArray<T, N>(list)) throw std::invalid_argument("Input vector dimensions are not consistent.");
    return arrayFromVector<T, N>(list);
}

namespace detail {
template <class T>
constexpr const char* elementName() {
    if constexpr (std::is_same<T, bool>::value) return "Bool";
    else if constexpr (std::is_same<T, std::int8_t>::value) return "Int8";
    else if constexpr (std::is_same<T, std::uint8_t>::value) return "UInt8";
    else if constexpr (std::is_same<T, std::int16_t>::value) return "Int16";
    else if constexpr (std::is_same<T, std::uint16_t>::value) return "UInt16";
    else if constexpr (std::is_same<T, std::int32_t>::value) return "Int32";
    else if constexpr (std::is_same<T, std::uint32_t>::value) return "UInt32";
    else if constexpr (std::is_same<T, std::int64_t>::value) return "Int64";
    else if constexpr (std::is_same<T, std::uint64_t>::value) return "UInt64";
    else if constexpr (std::is_same<T, float>::value) return "Float";
    else if constexpr (std::is_same<T, double>::value) return "Double";
    else return nullptr;
}
}  // namespace detail

// Python constructors: (), (shape), (d0, ..., dN-1), (fill, d0, ..., dN-1).
template <class E, class Indices>
struct ArrayConstructors;
template <class E, std::size_t... I>
struct ArrayConstructors<E, std::index_sequence<I...>> {
    template <std::size_t>
    using Dimension = std::uint64_t;
    using type = trelk::Constructors<trelk::Args<>, trelk::Args<std::array<std::uint64_t, sizeof...(I)>>,
                                     trelk::Args<Dimension<I>...>, trelk::Args<E, Dimension<I>...>>;
};

}  // namespace util::tensor

template <class E, std::size_t N>
struct trelk::Reflect<util::tensor::Array<E, N>> {
    using T = util::tensor::Array<E, N>;
    TRELK_MEMBERS(dimensions, offsets, values);
    using constructors = typename util::tensor::ArrayConstructors<E, std::make_index_sequence<N>>::type;

    static std::string name() {
        if constexpr (util::tensor::detail::elementName<E>() != nullptr)
            return "util::tensor::Array" + std::to_string(N) + util::tensor::detail::elementName<E>();
        else
            return std::string(typeName<T>());
    }

    // Decoded arrays must hold exactly the values their dimensions name.
    static void afterLoad(T& array) { util::tensor::checkConsistent(array); }
};

namespace trelk {

template <class P>
struct MemberPointerTraits;
template <class C, class T>
struct MemberPointerTraits<T C::*> {
    using Class = C;
    using Type = T;
};

namespace detail {
template <auto P>
using TensorOf = typename MemberPointerTraits<decltype(P)>::Type;
template <auto P>
using TensorList = util::tensor::List<typename TensorOf<P>::value_type, TensorOf<P>::rank>;
template <auto P>
using TensorOwner = typename MemberPointerTraits<decltype(P)>::Class;

template <auto P>
TensorList<P> tensorGet(const TensorOwner<P>& owner) {
    return util::tensor::buildList(owner.*P);
}

template <auto P>
void tensorSet(TensorOwner<P>& owner, const TensorList<P>& list) {
    using A = TensorOf<P>;
    owner.*P = util::tensor::arrayFromList<typename A::value_type, A::rank>(list);
}
}  // namespace detail

// A tensor-valued member: local Python classes see it as nested lists. Its rule: set whole
// (by lists, a dictionary of the array's members, a load, a remote set), it holds the values
// its dimensions name, in row-major order (util::tensor::checkLaidOut).
template <auto P>
constexpr auto tensorMember(const char* name) {
    using L = detail::TensorList<P>;
    using A = detail::TensorOf<P>;
    return Member<detail::TensorOwner<P>, A, NoSetter, L, L>{name,
                                                             P,
                                                             NoSetter{},
                                                             &detail::tensorGet<P>,
                                                             &detail::tensorSet<P>,
                                                             &util::tensor::checkLaidOut<typename A::value_type, A::rank>};
}

}  // namespace trelk
