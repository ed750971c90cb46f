/*
 * Checks the binary form that serializeToBuffer gives values: exact bytes, sizes, and the errors
 * for malformed input. Values are written in little-endian order with no padding or type tags, so
 * a reader has to ask for the same types in the same order as they were written. The fixtures
 * supply a record, two enums and an eleven-way variant, described to the serializer through the
 * TRELK_ macros.
 */
#include "support/bytes.hpp"
#include "trelk/archive/serialization.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <variant>

using testutil::bytes;
using testutil::hex;
using trelk::serializeToBuffer;

namespace fixture {
// Serialized size is 8 + 8 + 8 + 4 + 8 = 36 bytes; in memory, alignment usually adds padding after
// command, which must not reach the buffer.
struct Header {
    std::uint64_t routeId = 0;
    std::uint64_t storeId = 0;
    std::uint64_t objectId = 0;
    std::int32_t command = 0;
    std::uint64_t memberIndex = 0;
};
enum class Group : std::int32_t { g = 1 };
enum class Name : std::uint16_t { n = 2 };
template <int I>
struct Ev {
    std::uint8_t v = I;
};
using Eleven = std::variant<Ev<0>, Ev<1>, Ev<2>, Ev<3>, Ev<4>, Ev<5>, Ev<6>, Ev<7>, Ev<8>, Ev<9>, Ev<10>>;
}  // namespace fixture

TRELK_REFLECT(fixture::Header) {
    TRELK_MEMBERS(routeId, storeId, objectId, command, memberIndex);
};
template <int I>
struct trelk::Reflect<fixture::Ev<I>> {
    using T = fixture::Ev<I>;
    TRELK_MEMBERS(v);
};

namespace {

// 36 characters long; the size sums below count it as 8 + 36, an 8-byte length and then the text.
const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";

TEST(Buffers, EmptyTupleIsAnEmptyBufferWithoutStorage) {
    const auto buffer = serializeToBuffer(std::tuple<>());
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.capacity(), 0u);
}

TEST(Buffers, ShapesAndSizes) {
    EXPECT_EQ(serializeToBuffer(fixture::Header{1, 2, 3, 4, 5}).size(), 36u);
    EXPECT_EQ(hex(serializeToBuffer(fixture::Header{1, 2, 3, 4, 5})),
              "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 04 00 00 00 "
              "05 00 00 00 00 00 00 00");
    const std::string abc = "abc";
    // A one-element tuple adds no framing of its own, so both sides are the 8-byte length plus
    // three characters, 11 bytes.
    EXPECT_EQ(serializeToBuffer(abc), serializeToBuffer(std::make_tuple(abc)));
    EXPECT_EQ(serializeToBuffer(abc).size(), 11u);
    EXPECT_EQ(hex(serializeToBuffer(std::forward_as_tuple(std::uint32_t(1), std::uint32_t(2), std::uint32_t(3)))),
              "01 00 00 00 02 00 00 00 03 00 00 00");

    auto joined = serializeToBuffer(std::uint16_t(7));
    const auto second = serializeToBuffer(abc);
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(serializeToBuffer(std::uint16_t(7), abc), joined);

    EXPECT_EQ(serializeToBuffer(uuid, std::array<std::uint32_t, 64>{}).size(), 8 + 36 + 256u);
    EXPECT_EQ(serializeToBuffer(uuid, std::array<std::uint32_t, 256>{}).size(), 8 + 36 + 1024u);
    // The vector carries an 8-byte count before its 5 * 8 bytes; the arrays above have a fixed
    // extent and carry none.
    EXPECT_EQ(serializeToBuffer(uuid, std::vector<std::uint64_t>(5)).size(), 8 + 36 + 8 + 40u);
    EXPECT_EQ(serializeToBuffer(uuid, std::uint32_t(9)).size(), 48u);

    const auto notice = serializeToBuffer(std::string(), std::uint64_t(3));
    EXPECT_EQ(hex(notice), "00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00");
}

TEST(Buffers, ConsecutiveReadsOnOneStream) {
    // The explicit 16 is needed because the bytes contain zeros, at which a plain C string would
    // end.
    std::stringstream two(std::string(reinterpret_cast<const char*>(serializeToBuffer(std::uint64_t(1), std::uint64_t(2)).data()), 16));
    EXPECT_EQ(trelk::deserializeElement<std::uint64_t>(two), 1u);
    EXPECT_EQ(trelk::deserializeElement<std::uint64_t>(two), 2u);
    EXPECT_EQ(two.rdbuf()->sgetc(), std::char_traits<char>::eof());

    const auto payload = serializeToBuffer(std::make_tuple(fixture::Group::g, fixture::Name::n, std::uint16_t(3)),
                                           std::uint64_t(42), uuid);
    trelk::ByteInputStream stream(payload);
    const auto args = trelk::deserializeElement<std::tuple<fixture::Group, fixture::Name, std::uint16_t>>(stream);
    // The tuple takes 4 + 2 + 2 bytes: each enum is stored at the width of its underlying type.
    EXPECT_EQ(stream.position(), 8u);
    EXPECT_EQ(std::get<2>(args), 3);
    EXPECT_EQ(trelk::deserializeElement<std::uint64_t>(stream), 42u);
    EXPECT_EQ(trelk::deserializeElement<std::string>(stream), uuid);
}

TEST(Buffers, MalformedBytesThrowClearErrors) {
    EXPECT_THROW_TEXT(trelk::deserializeBuffer<std::int32_t>(bytes("01 02 03")), cereal::Exception,
                      "Failed to read 4 bytes from input stream! Read 3");
    using Events = std::vector<fixture::Eleven>;
    // After the 8-byte count of 1 comes the variant's index, 0B = 11, one past the last of the
    // eleven alternatives.
    EXPECT_THROW_TEXT(trelk::deserializeBuffer<Events>(bytes("01 00 00 00 00 00 00 00 0B 00 00 00 00")),
                      cereal::Exception, "Invalid 'index' selector when deserializing std::variant");
    // FF FF FF FF is -1 as a signed index: it passes the upper bound check and fails only when no
    // alternative matches it.
    EXPECT_THROW_TEXT(trelk::deserializeBuffer<Events>(bytes("01 00 00 00 00 00 00 00 FF FF FF FF 00")),
                      cereal::Exception, "Error traversing variant during load");
    const auto events = trelk::deserializeBuffer<Events>(bytes("01 00 00 00 00 00 00 00 0A 00 00 00 2A"));
    EXPECT_EQ(std::get<10>(events.at(0)).v, 42);
}

}  // namespace
