/*
 * Exercises fixed-rank tensor arrays that hold dimensions, row-major strides (called offsets) and
 * a flat vector of values. Nested lists go in through arrayFromVector or a reflected member's
 * pySetter and come back through buildList or pyGetter, while binary and JSON archives rebuild the
 * same three fields. The tests pin down the rules that tie those fields together: lists must be
 * rectangular, the value count must match the dimensions, and the strides must be row-major unless
 * the shape names no element. They also check which exception a broken array raises and that a
 * refused assignment or load keeps the previous tensor. Two small reflected records stand in for
 * real configurations.
 */
#include "support/bytes.hpp"
#include "trelk/archive/json.hpp"
#include "util/tensor.hpp"

#include <gtest/gtest.h>

using namespace util::tensor;
using testutil::hex;

namespace fixture {
struct InputConfig {
    std::uint8_t weight_bit_shift = 0;
    Array<std::int8_t, 2> weights;
    Array<std::int8_t, 2> syn2_weights;
};
struct LayerConfig {
    Array<std::int8_t, 4> weights;
    Array<std::int16_t, 1> biases;
    Array<bool, 1> biases_kill_bit;
};
}  // namespace fixture

// The order of the entries matters: the member tests pick them by position, so weights is entry 1
// and syn2_weights entry 2. Inserting a member ahead of them shifts those indices.
TRELK_REFLECT(fixture::InputConfig) {
    static constexpr auto members() {
        return trelk::entries(trelk::member("weight_bit_shift", &T::weight_bit_shift),
                              trelk::tensorMember<&T::weights>("weights"),
                              trelk::tensorMember<&T::syn2_weights>("syn2_weights"));
    }
};
// Loading follows this order. The refused-load test relies on weights coming before biases, so
// that a bad weights tensor stops the load before biases is touched.
TRELK_REFLECT(fixture::LayerConfig) {
    static constexpr auto members() {
        return trelk::entries(trelk::tensorMember<&T::weights>("weights"), trelk::tensorMember<&T::biases>("biases"),
                              trelk::tensorMember<&T::biases_kill_bit>("biases_kill_bit"));
    }
};

namespace {

using L2 = List<std::int8_t, 2>;
using L3 = List<std::int8_t, 3>;
using L4 = List<std::int8_t, 4>;
using Shape2 = std::array<std::uint64_t, 2>;

// Fetches a member's reflection entry by its zero-based position in the record's members(), which
// gives the tests the same pySetter and pyGetter for a tensor field that the reflection carries.
template <std::size_t I, class T>
const auto& entry() {
    return trelk::entry<I>(trelk::MetaHolder<T>::members);
}

TEST(TensorArray, NestedListsConvertBothWays) {
    const L2 list{{1, 2, 3}, {4, 5, 6}};
    const auto array = arrayFromVector<std::int8_t, 2>(list);
    EXPECT_EQ(array.dimensions, (Shape2{2, 3}));
    // An offset is the distance in values between neighbours along that dimension: element [1][2]
    // sits at 1*3 + 2*1 = 5, which holds the 6.
    EXPECT_EQ(array.offsets, (Shape2{3, 1}));
    EXPECT_EQ(array.values, (std::vector<std::int8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(buildList(array), list);

    L4 big(2, L3(3, L2(4, std::vector<std::int8_t>(5, 1))));
    const auto four = arrayFromVector<std::int8_t, 4>(big);
    // Each stride is the product of the dimensions after it: 3*4*5 = 60, 4*5 = 20, 5, and 1 for
    // the innermost.
    EXPECT_EQ(four.offsets, (std::array<std::uint64_t, 4>{60, 20, 5, 1}));
    EXPECT_EQ(four.values.size(), 120u);
    EXPECT_EQ(buildList(four), big);

    const auto emptyRows = arrayFromVector<std::int8_t, 2>(L2{{}, {}});
    EXPECT_EQ(emptyRows.dimensions, (Shape2{2, 0}));
    // The outer stride is the row length, here 0, while the innermost stride stays 1 even though
    // there are no values. The row count survives in the dimensions, so two empty rows come back
    // as two.
    EXPECT_EQ(emptyRows.offsets, (Shape2{0, 1}));
    EXPECT_EQ(buildList(emptyRows), (L2{{}, {}}));

    const auto empty1 = arrayFromVector<std::int16_t, 1>({});
    EXPECT_EQ(empty1.dimensions[0], 0u);
    EXPECT_EQ(empty1.offsets[0], 1u);
    EXPECT_TRUE(buildList(empty1).empty());
}

TEST(TensorArray, OnlyRectangularListsConvert) {
    EXPECT_FALSE((validVectorAsArray<std::int8_t, 2>(L2{{1, 2}, {3}})));
    // The outer lists differ in their middle length, 2 against 1; the next case agrees there and
    // differs only in the innermost length.
    EXPECT_FALSE((validVectorAsArray<std::int8_t, 3>(L3{{{1}, {2}}, {{3}}})));
    EXPECT_FALSE((validVectorAsArray<std::int8_t, 3>(L3{{{1}}, {{2, 3}}})));
    EXPECT_TRUE((validVectorAsArray<std::int8_t, 3>(L3{{{1, 2}}, {{3, 4}}})));
    // An empty list above the innermost level makes every deeper dimension 0.
    EXPECT_TRUE((validVectorAsArray<std::int8_t, 2>(L2{})));
    EXPECT_EQ((arrayFromVector<std::int8_t, 2>(L2{}).dimensions), (Shape2{0, 0}));
    EXPECT_EQ((arrayFromVector<std::int8_t, 3>(L3{{}}).dimensions), (std::array<std::uint64_t, 3>{1, 0, 0}));
    // The first sublist is empty and the second has one row, so no single middle dimension fits
    // both.
    EXPECT_FALSE((validVectorAsArray<std::int8_t, 3>(L3{{}, {{1}}})));
}

TEST(TensorArray, ConstructorsFillTheirValues) {
    const Array<std::int8_t, 2> zeros(2, 3);
    EXPECT_EQ(zeros.offsets, (Shape2{3, 1}));
    EXPECT_EQ(zeros.values, std::vector<std::int8_t>(6, 0));
    // A value placed ahead of the dimensions fills the array; without one the values start as zero
    // or false.
    const Array<std::int8_t, 2> sevens(std::int8_t(7), 2, 3);
    EXPECT_EQ(sevens.values, std::vector<std::int8_t>(6, 7));
    EXPECT_EQ((Array<bool, 2>(2, 2).values), std::vector<bool>(4, false));
    EXPECT_EQ((Array<bool, 2>(true, 1, 2).values), std::vector<bool>(2, true));

    // A default array has zero strides too, unlike one built from an empty list, whose innermost
    // stride is 1. It must still read back as an empty list.
    const Array<std::int8_t, 3> def;
    EXPECT_EQ(def.dimensions, (std::array<std::uint64_t, 3>{}));
    EXPECT_EQ(def.offsets, (std::array<std::uint64_t, 3>{}));
    EXPECT_TRUE(buildList(def).empty());

    // 65536 * 65536 is 4294967296, one more than the largest element count allowed.
    EXPECT_THROW((Array<std::int8_t, 2>(65536, 65536)), std::length_error);
    // The product here is 2^80, which wraps to 0 in 64 bits, so an unchecked multiplication would
    // take this shape for an empty array.
    EXPECT_THROW((Array<std::int8_t, 4>(1ull << 40, 1ull << 40, 1, 1)), std::length_error);
    // A zero anywhere makes an empty array, however large the dimensions before it.
    for (const auto& shape : {std::array<std::uint64_t, 3>{0, 1ull << 40, 1ull << 40},
                              std::array<std::uint64_t, 3>{1ull << 40, 1ull << 40, 0},
                              std::array<std::uint64_t, 3>{1ull << 40, 0, 1ull << 40}}) {
        SCOPED_TRACE(testing::Message() << shape[0] << " " << shape[1] << " " << shape[2]);
        try {
            const Array<std::int8_t, 3> empty(shape);
            EXPECT_TRUE(empty.values.empty());
            EXPECT_EQ(empty.size(), 0u);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "refused: " << e.what();
        }
    }
    EXPECT_TRUE((Array<std::int8_t, 2>(0, 1ull << 40).values.empty()));
}

TEST(TensorArray, BuildListReadsDimensionsOnly) {
    Array<std::int8_t, 3> zeroMiddle;
    // Only the dimensions are set, so the strides are still zero and there are no values. The
    // outer 2 gives two lists, the 0 leaves both empty, and the trailing 3 has no effect.
    zeroMiddle.dimensions = {2, 0, 3};
    EXPECT_EQ(buildList(zeroMiddle), (L3{{}, {}}));
    Array<std::int8_t, 2> zeroOuter;
    zeroOuter.dimensions = {0, 5};
    EXPECT_TRUE(buildList(zeroOuter).empty());

    auto array = arrayFromVector<std::int8_t, 2>(L2{{1, 2}, {3, 4}});
    array.offsets = {9, 9};
    EXPECT_EQ(buildList(array), (L2{{1, 2}, {3, 4}}));

    // Members written one by one can disagree: refused, never read out of bounds.
    array.dimensions = {3, 3};
    // Nine values are needed and four are held.
    EXPECT_THROW(buildList(array), std::invalid_argument);
}

TEST(TensorArray, DecodersRejectInconsistentArrays) {
    Array<std::int16_t, 2> array(2, 2);
    auto encoded = trelk::serializeToBuffer(array);
    EXPECT_EQ(trelk::deserializeBuffer<decltype(array)>(encoded), array);
    // The first eight bytes are the first dimension, little-endian, so byte 0 is its lowest byte.
    // Six values would be needed now.
    encoded[0] = 3;  // dimensions {3, 2} with four values
    EXPECT_THROW(trelk::deserializeBuffer<decltype(array)>(encoded), std::invalid_argument);
    encoded[0] = 0;
    // Byte 7 is the highest byte, which makes the first dimension 2^60. The size limit is what
    // refuses it, hence length_error and not the invalid_argument of a plain count mismatch.
    encoded[7] = 0x10;  // a huge first dimension
    EXPECT_THROW(trelk::deserializeBuffer<decltype(array)>(encoded), std::length_error);

    // Eight bytes each for the dimension, the stride and the number of values, then -1 as a
    // two-byte little-endian value.
    EXPECT_EQ(hex(trelk::serializeToBuffer(Array<std::int16_t, 1>(std::int16_t(-1), 1))),
              "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 FF FF");

    auto json = trelk::saveStateToJSON(array);
    Array<std::int16_t, 2> back;
    trelk::loadStateFromJSON(back, json);
    EXPECT_EQ(back, array);
    // The search text is 11 characters long, so only the digit changes and the JSON stays well
    // formed; find takes the first match.
    json.replace(json.find("\"value0\": 2"), 11, "\"value0\": 5");
    EXPECT_THROW(trelk::loadStateFromJSON(back, json), std::invalid_argument);
}

// A record's tensor set whole keeps its rules: as many values as its dimensions name, read
// in row-major order. The texts are what a refused Python assignment or load raises.
TEST(TensorArray, WholeValuesKeepTheirRules) {
    using A4 = Array<std::int8_t, 4>;
    // Starts from a sound array with strides {4, 4, 2, 1} and four values, and returns it by
    // value, so that no case inherits another's damage.
    const auto broken = [](auto change) {
        A4 array(1, 1, 2, 2);
        change(array);
        return array;
    };
    // Where both the count and the strides are wrong, the expected text names the count, which is
    // therefore checked first. The strides of 2^63 are there because two of them add up to 2^64,
    // which wraps to index 0 and would slip past a bounds check on the sum.
    const std::vector<std::pair<A4, std::string>> refused = {
        {broken([](A4& a) { a.dimensions = {2, 2, 2, 2}; }),
         "Tensor array holds 4 values but its dimensions [2, 2, 2, 2] need 16."},
        {broken([](A4& a) { a.values.clear(); }), "Tensor array holds 0 values but its dimensions [1, 1, 2, 2] need 4."},
        {broken([](A4& a) { a.values.resize(5); }), "Tensor array holds 5 values but its dimensions [1, 1, 2, 2] need 4."},
        {broken([](A4& a) {
             a.dimensions = {1, 1, 1024, 1024};
             a.offsets = {0, 0, 0, 0};
         }),
         "Tensor array holds 4 values but its dimensions [1, 1, 1024, 1024] need 1048576."},
        {broken([](A4& a) { a.offsets = {0, 0, 0, 0}; }),
         "Tensor array offsets [0, 0, 0, 0] are not the row-major strides [4, 4, 2, 1] of its dimensions [1, 1, 2, 2]."},
        {broken([](A4& a) { a.offsets = {4, 4, 1ull << 63, 1ull << 63}; }),
         "Tensor array offsets [4, 4, 9223372036854775808, 9223372036854775808] are not the row-major strides "
         "[4, 4, 2, 1] of its dimensions [1, 1, 2, 2]."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.second);
        EXPECT_THROW_TEXT(checkLaidOut(c.first), std::invalid_argument, c.second);
    }
    // 2^32 * 2^32 wraps to 0 in 64 bits, so the size limit has to be tested without trusting the
    // plain product.
    EXPECT_THROW_TEXT(checkLaidOut(broken([](A4& a) { a.dimensions = {1ull << 32, 1ull << 32, 1, 1}; })),
                      std::length_error, "Tensor array shape exceeds 4294967295 elements.");
    // Sound: made by a constructor or from lists, the default array, and an array whose
    // dimensions name no element (it reads none, whatever its offsets).
    A4 empty(0, 3, 2, 2);
    empty.offsets = {7, 7, 7, 7};
    for (const auto& array : {A4(1, 1, 2, 2), A4(), arrayFromVector<std::int8_t, 4>(L4{{{{1, 2}}}, {{{3, 4}}}}), empty})
        EXPECT_NO_THROW(checkLaidOut(array));
}

// A load that would break a record's tensor's rules is refused and leaves the tensor as it
// was; the other members of the record load as they come.
TEST(TensorArray, RefusedLoadsLeaveTheArrayAsItWas) {
    fixture::LayerConfig kept;
    kept.weights = Array<std::int8_t, 4>(std::int8_t(3), 1, 1, 2, 2);
    kept.biases = Array<std::int16_t, 1>(std::int16_t(-4), 2);
    fixture::LayerConfig sent = kept;
    sent.weights.dimensions = {2, 2, 2, 2};
    // Sound but different from the kept biases, so it would show if the load went on after
    // refusing the weights.
    sent.biases = Array<std::int16_t, 1>(std::int16_t(9), 3);

    EXPECT_THROW_TEXT(trelk::deserializeBuffer<fixture::LayerConfig>(trelk::serializeToBuffer(sent)),
                      std::invalid_argument, "Tensor array holds 4 values but its dimensions [2, 2, 2, 2] need 16.");

    // Loading JSON works on an existing record, so here the state after the refusal can be
    // compared.
    fixture::LayerConfig target = kept;
    EXPECT_THROW_TEXT(trelk::loadStateFromJSON(target, trelk::saveStateToJSON(sent)), std::invalid_argument,
                      "Tensor array holds 4 values but its dimensions [2, 2, 2, 2] need 16.");
    EXPECT_EQ(target.weights, kept.weights);
    EXPECT_EQ(target.biases, kept.biases);  // after the weights: never read

    sent = kept;
    // Two values need a stride of 1. This time the weights are sound and load before the biases
    // are refused.
    sent.biases.offsets = {0};
    EXPECT_THROW(trelk::deserializeBuffer<fixture::LayerConfig>(trelk::serializeToBuffer(sent)), std::invalid_argument);
    EXPECT_THROW(trelk::loadStateFromJSON(target, trelk::saveStateToJSON(sent)), std::invalid_argument);
    EXPECT_EQ(target.biases, kept.biases);
    EXPECT_EQ(target.weights, kept.weights);  // loaded again, the same

    // A sound one replaces it whole.
    sent = kept;
    // Six values in place of four and another shape, so a leftover from the old tensor would show
    // in the comparison.
    sent.weights = Array<std::int8_t, 4>(std::int8_t(1), 2, 1, 1, 3);
    trelk::loadStateFromJSON(target, trelk::saveStateToJSON(sent));
    EXPECT_EQ(target.weights, sent.weights);
    EXPECT_EQ(trelk::deserializeBuffer<fixture::LayerConfig>(trelk::serializeToBuffer(sent)).weights, sent.weights);
}

TEST(TensorMember, ListSetterAndGetter) {
    fixture::InputConfig config;
    const auto& weights = entry<1, fixture::InputConfig>();
    const auto& syn2 = entry<2, fixture::InputConfig>();

    weights.pySetter(config, L2{{1, 2}, {3, 4}, {5, 6}});
    EXPECT_EQ(config.weights.dimensions, (Shape2{3, 2}));
    EXPECT_EQ(config.weights.offsets, (Shape2{2, 1}));
    EXPECT_EQ(weights.pyGetter(config), (L2{{1, 2}, {3, 4}, {5, 6}}));
    EXPECT_TRUE(config.syn2_weights.values.empty());

    EXPECT_THROW_TEXT(weights.pySetter(config, L2{{1, 2}, {3}}), std::invalid_argument,
                      "Input vector dimensions are not consistent.");
    // The list is checked before the member is replaced, so the earlier 3 by 2 array is still
    // there.
    EXPECT_EQ(config.weights.dimensions, (Shape2{3, 2}));

    weights.pySetter(config, L2{{1, 2, 3}, {4, 5, 6}});
    // Going from six values to four shows that assignment replaces the values and does not append;
    // the count is checked below.
    weights.pySetter(config, L2{{1}, {2}, {3}, {4}});
    EXPECT_EQ(config.weights.dimensions, (Shape2{4, 1}));
    EXPECT_EQ(config.weights.offsets, (Shape2{1, 1}));

    // The getter's list is detached from the record: edits to it reach the tensor only through
    // pySetter.
    auto copy = weights.pyGetter(config);
    copy.push_back({9});
    copy[0][0] = 42;
    EXPECT_EQ(weights.pyGetter(config), (L2{{1}, {2}, {3}, {4}}));

    syn2.pySetter(config, L2{{7}});
    EXPECT_EQ(config.weights.values.size(), 4u);

    weights.pySetter(config, L2{});
    EXPECT_EQ(config.weights.dimensions, (Shape2{0, 0}));
}

TEST(TensorMember, RankOneAndFourDeep) {
    fixture::LayerConfig layer;
    const auto& weights = entry<0, fixture::LayerConfig>();
    const auto& biases = entry<1, fixture::LayerConfig>();
    const auto& kill = entry<2, fixture::LayerConfig>();

    biases.pySetter(layer, {});
    EXPECT_EQ(layer.biases.dimensions[0], 0u);
    EXPECT_EQ(layer.biases.offsets[0], 1u);
    kill.pySetter(layer, {true, false, true});
    EXPECT_EQ(layer.biases_kill_bit.dimensions[0], 3u);
    EXPECT_EQ(kill.pyGetter(layer), (std::vector<bool>{true, false, true}));

    // Only the very last row is short, so the check has to descend to the innermost level of the
    // last branch.
    L4 shortInner{{{{1, 2}, {3, 4}}}, {{{5, 6}, {7}}}};
    EXPECT_THROW_TEXT(weights.pySetter(layer, shortInner), std::invalid_argument,
                      "Input vector dimensions are not consistent.");
    // Here the second level disagrees, two sublists against one, while the innermost lists all
    // have length 1.
    L4 shortSecond{{{{1}}, {{2}}}, {{{3}}}};
    EXPECT_THROW(weights.pySetter(layer, shortSecond), std::invalid_argument);
}

}  // namespace
