/*
 * Pins down the binary form in which values are written and read back, byte for byte, and how
 * damaged input is refused. Expected bytes are given as hex text, and most reads start from such
 * text or from a buffer encoded just before. Numbers are stored low byte first, containers of
 * variable size start with an 8-byte count, and records are their members in order. trelk's own
 * functions are also compared with the cereal archive, which must give the same bytes, values and
 * error texts. The last tests cover streams that take little or cannot seek, and the reuse of
 * large buffers.
 */
#include "support/bytes.hpp"
#include "trelk/archive/serialization.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

using testutil::bytes;
using testutil::hex;
using trelk::serializeToBuffer;

namespace {

// Enums are stored at the width of their underlying type: Wide takes 4 bytes and Narrow 2. The
// value 0x0102 has two different bytes, so the byte order shows as 02 01.
enum class Wide : std::int32_t { a = 1 };
enum class Narrow : std::uint16_t { b = 0x0102 };
enum Plain { plainOne = 1 };

// Empty types that take no bytes. In the variant below they show that an alternative is chosen by
// its index alone.
struct A {};
struct B {};
struct C {};
using Five = std::variant<int, A, B, std::uint16_t, C>;

// Reads one T from hex text. Errors come out as exceptions, so callers can wrap it directly in a
// throw check.
template <class T>
T decode(const std::string& hexText) {
    return trelk::deserializeBuffer<T>(bytes(hexText));
}

// Each row gives a value and its exact bytes. A variant is a 4-byte index counted from 0 and then
// the value, so the fourth alternative starts with 03. An optional starts with a byte that is 1
// when empty. A std::array has no count, since its size is part of the type.
TEST(BinaryArchive, EncodesEachKindOfValue) {
    struct Case {
        const char* what;
        trelk::Buffer encoded;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"empty string", serializeToBuffer(std::string()), "00 00 00 00 00 00 00 00"},
        {"empty vector", serializeToBuffer(std::vector<int>()), "00 00 00 00 00 00 00 00"},
        {"abc", serializeToBuffer(std::string("abc")), "03 00 00 00 00 00 00 00 61 62 63"},
        {"u16", serializeToBuffer(std::uint16_t(0x1234)), "34 12"},
        {"i32 -1", serializeToBuffer(std::int32_t(-1)), "FF FF FF FF"},
        {"bools", serializeToBuffer(std::vector<bool>{true, false}), "02 00 00 00 00 00 00 00 01 00"},
        {"variant 4th", serializeToBuffer(Five(std::uint16_t(9))), "03 00 00 00 09 00"},
        {"optional empty", serializeToBuffer(std::optional<std::uint16_t>()), "01"},
        {"optional 5", serializeToBuffer(std::optional<std::uint16_t>(5)), "00 05 00"},
        {"array u16", serializeToBuffer(std::array<std::uint16_t, 4>{1, 2, 3, 4}), "01 00 02 00 03 00 04 00"},
        {"pair", serializeToBuffer(std::pair<std::uint8_t, std::uint16_t>(1, 2)), "01 02 00"},
        {"enum int32", serializeToBuffer(Wide::a), "01 00 00 00"},
        {"enum u16", serializeToBuffer(Narrow::b), "02 01"},
        {"plain enum", serializeToBuffer(plainOne), "01 00 00 00"},
        {"float", serializeToBuffer(1.0f), "00 00 80 3F"},
        {"double", serializeToBuffer(-2.0), "00 00 00 00 00 00 00 C0"},
        {"vector i16", serializeToBuffer(std::vector<std::int16_t>{-2, 3}), "02 00 00 00 00 00 00 00 FE FF 03 00"},
        {"vector of strings", serializeToBuffer(std::vector<std::string>{"a"}),
         "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 61"},
        {"map", serializeToBuffer(std::map<std::uint8_t, std::string>{{2, "x"}}),
         "01 00 00 00 00 00 00 00 02 01 00 00 00 00 00 00 00 78"},
        {"set", serializeToBuffer(std::set<std::uint8_t>{3, 1}), "02 00 00 00 00 00 00 00 01 03"},
        {"tuple", serializeToBuffer(std::make_tuple(std::uint8_t(1), std::uint32_t(2))), "01 02 00 00 00"},
        {"empty class", serializeToBuffer(A{}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.encoded), c.expected) << c.what;
}

// Archives add nothing of their own to the stream: 4 bytes of the first and 8 of the second make
// exactly 12. That is why two writers in turn can be read back by one reader, or value by value.
TEST(BinaryArchive, ArchivesComposeOnOneStream) {
    std::stringstream stream;
    {
        cereal::ComposablePortableBinaryOutputArchive first(stream);
        first(std::int32_t(1));
    }
    {
        cereal::ComposablePortableBinaryOutputArchive second(stream);
        second(std::int64_t(2));
    }
    EXPECT_EQ(hex(stream.str()), "01 00 00 00 02 00 00 00 00 00 00 00");

    std::stringstream one(stream.str());
    std::int32_t a = 0;
    std::int64_t b = 0;
    cereal::ComposablePortableBinaryInputArchive archive(one);
    archive(a, b);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);

    // Each call takes only the bytes of its own value, so the next call begins at the right place.
    std::stringstream two(stream.str());
    EXPECT_EQ(trelk::deserializeElement<std::int32_t>(two), 1);
    EXPECT_EQ(trelk::deserializeElement<std::int64_t>(two), 2);
}

TEST(BinaryArchive, ShortReadNamesBothCountsAndConsumesWhatArrived) {
    // Five bytes where eight are needed. All five are gone after the error, so the caller cannot
    // try again with a smaller type.
    std::stringstream stream(std::string(5, '\x01'));
    EXPECT_THROW_TEXT(trelk::deserializeElement<std::uint64_t>(stream), cereal::Exception,
                      "Failed to read 8 bytes from input stream! Read 5");
    EXPECT_EQ(stream.rdbuf()->sgetc(), std::char_traits<char>::eof());
}

TEST(BinaryArchive, VariantIndexErrors) {
    // Index 7 is past the five alternatives and is refused by the range check. FF FF FF FF is -1,
    // which gets past that check and fails later with another text.
    EXPECT_THROW_TEXT(decode<Five>("07 00 00 00"), cereal::Exception,
                      "Invalid 'index' selector when deserializing std::variant");
    EXPECT_THROW_TEXT(decode<Five>("FF FF FF FF"), cereal::Exception, "Error traversing variant during load");
    EXPECT_EQ(std::get<std::uint16_t>(decode<Five>("03 00 00 00 09 00")), 9);
}

// The flag says empty, not present, so 00 means a value follows. With 07, nothing after the flag
// is needed.
TEST(BinaryArchive, OptionalFlagAnyNonZeroIsEmpty) {
    EXPECT_FALSE(decode<std::optional<std::uint16_t>>("07").has_value());
    EXPECT_EQ(decode<std::optional<std::uint16_t>>("00 05 00").value(), 5);
}

TEST(BinaryArchive, MapReadReplacesContentAndKeepsFirstDuplicate) {
    std::map<std::uint8_t, std::uint8_t> target{{9, 9}, {8, 8}};
    // Three entries: 1 to 10, 2 to 11, and 1 again to 12. The later entry for key 1 is dropped,
    // and the old keys 9 and 8 are gone.
    const auto encoded = bytes("03 00 00 00 00 00 00 00 01 0A 02 0B 01 0C");
    trelk::ByteInputStream stream(encoded);
    cereal::ComposablePortableBinaryInputArchive archive(stream);
    archive(target);
    EXPECT_EQ(target, (std::map<std::uint8_t, std::uint8_t>{{1, 10}, {2, 11}}));

    using Map = std::unordered_map<std::string, int>;
    // The order of an unordered_map is not fixed, so the maps are compared and not their bytes.
    const Map um{{"k", 1}, {"l", 2}};
    EXPECT_EQ(trelk::deserializeBuffer<Map>(serializeToBuffer(um)), um);
}

// Reading makes any non-zero byte true, so such input does not encode back to the same bytes: 02
// would be written as 01.
TEST(BinaryArchive, BoolBytesOtherThanZeroOrOneReadAsTrue) {
    const auto values = decode<std::vector<bool>>("03 00 00 00 00 00 00 00 00 02 FF");
    EXPECT_EQ(values, (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(decode<bool>("80"));
}

TEST(BinaryArchive, ForgedCountsAreRefusedBeforeAllocating) {
    // A count far beyond the bytes that remain must fail cleanly, never allocate it.
    const char* forged[] = {
        "00 00 00 00 00 00 00 10 01 02 03",  // 2^60 elements
        "FF FF FF FF FF FF FF FF",
        "05 00 00 00 00 00 00 00 01 02 03",  // 5 announced, 3 present
    };
    // Every element type here needs at least one byte, so even 5 elements cannot fit in the 3
    // bytes left. The check has to work for flat, nested and keyed containers alike.
    for (const char* text : forged) {
        EXPECT_THROW(decode<std::vector<std::uint64_t>>(text), cereal::Exception) << text;
        EXPECT_THROW(decode<std::string>(text), cereal::Exception) << text;
        EXPECT_THROW((decode<std::vector<std::vector<std::uint8_t>>>(text)), cereal::Exception) << text;
        EXPECT_THROW((decode<std::map<int, int>>(text)), cereal::Exception) << text;
    }
    // Also through a std::stringstream, and at the very end of the stream.
    std::stringstream stream(std::string("\x09\0\0\0\0\0\0\0", 8));
    // The count says 9 characters and none follow.
    EXPECT_THROW(trelk::deserializeElement<std::string>(stream), cereal::Exception);
    // A count of zero at the very end of the input is valid and must not be mistaken for a cut.
    EXPECT_EQ(decode<std::string>("00 00 00 00 00 00 00 00"), "");
}

// Takes no bytes like A, but through a serialize function that does nothing. The reader must see
// both as elements without bytes.
struct Tag {
    template <class Archive>
    void serialize(Archive&) {}
};
// A record of two 16-bit numbers, 4 bytes in all. The bounds on counts below are worked out from
// this size.
struct Pixel {
    std::uint16_t x = 0, y = 0;
    bool operator==(const Pixel& o) const { return x == o.x && y == o.y; }
};
}  // namespace
// Used outside the unnamed namespace, which is closed before it and opened again after it. Pixel
// can still be named here, because names of an unnamed namespace are visible in the scope around
// it.
TRELK_REFLECT(Pixel) {
    TRELK_MEMBERS(x, y);
};
namespace {

// Compares only the counts, since these elements hold nothing else that could differ.
template <class T>
void expectRoundTrip(const T& value) {
    EXPECT_EQ(trelk::deserializeBuffer<T>(serializeToBuffer(value)).size(), value.size());
}

TEST(BinaryArchive, CountsBoundByTheLeastBytesAnElementTakes) {
    // Elements that take no bytes read back whatever their count.
    for (std::size_t count : {1, 7, 1000}) {
        expectRoundTrip(std::vector<A>(count));
        expectRoundTrip(std::vector<Tag>(count));
        expectRoundTrip(std::vector<std::tuple<>>(count));
        // The inner vectors do take bytes, 8 each for their counts, although their own elements
        // take none.
        expectRoundTrip(std::vector<std::vector<A>>(count, std::vector<A>(count)));
        const auto pairs = serializeToBuffer(std::map<int, std::vector<Tag>>{{1, std::vector<Tag>(count)}});
        EXPECT_EQ((trelk::deserializeBuffer<std::map<int, std::vector<Tag>>>(pairs).at(1).size()), count);
    }
    // ...but not without bound: their memory is limited.
    EXPECT_THROW_TEXT(decode<std::vector<A>>("00 00 00 00 00 00 00 10"), cereal::Exception,
                      "Invalid size 1152921504606846976 read from input stream! Elements that take no bytes are "
                      "limited to 67108864");
    // Wider elements bound the count more tightly than one byte each would.
    const std::string pixels = "01 00 02 00 03 00 04 00";  // two records of 4 bytes
    // Two records need 8 bytes and exactly 8 follow, so the largest count that fits is accepted.
    EXPECT_EQ(decode<std::vector<Pixel>>("02 00 00 00 00 00 00 00 " + pixels), (std::vector<Pixel>{{1, 2}, {3, 4}}));
    // Three records need 12 bytes and 8 remain. A limit of one byte per element would have let the
    // 3 pass.
    EXPECT_THROW_TEXT(decode<std::vector<Pixel>>("03 00 00 00 00 00 00 00 " + pixels), cereal::Exception,
                      "Invalid size 3 read from input stream! Only 8 bytes remain");
    // A pair of u32 and string takes at least 12 bytes.
    const std::string zeros = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    // The least an element takes is 4 bytes for the number and 8 for the count of an empty string.
    // Two elements need 24 bytes, one more than the 23 that follow.
    EXPECT_THROW_TEXT((decode<std::vector<std::pair<std::uint32_t, std::string>>>("02 00 00 00 00 00 00 00 " + zeros)),
                      cereal::Exception, "Invalid size 2 read from input stream! Only 23 bytes remain");
}

// One member for each way a value can be stored, including nested records, arrays of records and
// containers. A new kind of member belongs here, in the reflected list and in the test below.
struct Kinds {
    bool flag = false;
    std::uint8_t small = 0;
    std::int64_t large = 0;
    double real = 0;
    Wide wide = Wide::a;
    Narrow narrow = Narrow::b;
    Plain plain = plainOne;
    Pixel pixel;
    std::array<Pixel, 2> pixels{};
    std::optional<std::uint16_t> maybe;
    std::string text;
    std::vector<Pixel> row;
};
}  // namespace
TRELK_REFLECT(Kinds) {
    // The order of this list is the order of the bytes. The test below passes the members to
    // appendToBuffer in the same order and would fail if the two differed.
    TRELK_MEMBERS(flag, small, large, real, wide, narrow, plain, pixel, pixels, maybe, text, row);
};
namespace {

// A record's binary form is its members' own forms back to back, whatever their kind, and
// reads back member by member.
TEST(BinaryArchive, RecordsAreTheirMembersBackToBack) {
    Kinds kinds;
    kinds.flag = true;
    kinds.small = 0xAB;
    kinds.large = -3;
    kinds.real = 0.5;
    // A number without an enumerator. An enum with a fixed underlying type may hold any value of
    // that type, and reading must return it unchanged.
    kinds.wide = static_cast<Wide>(-7);
    kinds.narrow = static_cast<Narrow>(0xBEEF);
    // Plain has no fixed underlying type, so casting a number far outside its enumerators would be
    // undefined. Its one enumerator is used instead.
    kinds.plain = plainOne;
    kinds.pixel = {1, 2};
    kinds.pixels = {Pixel{3, 4}, Pixel{5, 6}};
    kinds.maybe = 8;
    kinds.text = "xy";
    kinds.row = {Pixel{7, 8}};
    trelk::Buffer members;
    // Builds the expected bytes from the members alone, without going through the reflection of
    // Kinds.
    trelk::appendToBuffer(members, kinds.flag, kinds.small, kinds.large, kinds.real, kinds.wide, kinds.narrow,
                          kinds.plain, kinds.pixel, kinds.pixels, kinds.maybe, kinds.text, kinds.row);
    const trelk::Buffer encoded = serializeToBuffer(kinds);
    EXPECT_EQ(hex(encoded), hex(members));
    EXPECT_EQ(hex(serializeToBuffer(kinds.pixel)), "01 00 02 00");

    const auto back = trelk::deserializeBuffer<Kinds>(encoded);
    EXPECT_EQ(back.flag, true);
    EXPECT_EQ(back.small, 0xAB);
    EXPECT_EQ(back.large, -3);
    EXPECT_EQ(back.real, 0.5);
    EXPECT_EQ(back.wide, static_cast<Wide>(-7));
    EXPECT_EQ(back.narrow, static_cast<Narrow>(0xBEEF));
    EXPECT_EQ(back.plain, plainOne);
    EXPECT_EQ(back.pixel, (Pixel{1, 2}));
    EXPECT_EQ(back.pixels, (std::array<Pixel, 2>{Pixel{3, 4}, Pixel{5, 6}}));
    EXPECT_EQ(back.maybe, std::optional<std::uint16_t>(8));
    EXPECT_EQ(back.text, "xy");
    EXPECT_EQ(back.row, (std::vector<Pixel>{{7, 8}}));

    // A bool member reads any non-zero byte as true; a record cut short names what is missing.
    trelk::Buffer forged = encoded;
    // Byte 0 is the flag, the first member of the record.
    forged[0] = 0x02;
    EXPECT_TRUE(trelk::deserializeBuffer<Kinds>(forged).flag);
    // Five bytes are the flag, the small number and 3 of the 8 bytes of the large one, which is
    // where the 8 and the 3 in the text come from.
    forged.resize(5);
    EXPECT_THROW_TEXT(trelk::deserializeBuffer<Kinds>(forged), cereal::Exception,
                      "Failed to read 8 bytes from input stream! Read 3");
}

// The outcome of reading T from bytes: its encoding again, or the exception's text.
template <class T, class Read>
std::string readOutcome(const trelk::Buffer& encoded, Read read) {
    // Values and errors both become text, so two readers can be compared with one equality. Only
    // cereal exceptions are turned into text. Another kind, such as a failed allocation, leaves
    // the function and fails the test.
    try {
        return hex(serializeToBuffer(read(encoded)));
    } catch (const cereal::Exception& e) {
        return std::string("error: ") + e.what();
    }
}

// Checks that trelk's own functions and the cereal archive agree on a value, first on its bytes
// and then on reading them back, whole and damaged. Values are compared through their encoding, so
// T needs no equality operator.
template <class T>
void expectTheLibrarysForm(const T& value) {
    // Names the type in every failure below, since many types pass through the same lines.
    SCOPED_TRACE(testing::internal::GetTypeName<T>());
    std::stringstream stream;
    {
        cereal::ComposablePortableBinaryOutputArchive archive(stream);
        archive(value);
    }
    const std::string written = stream.str();
    const trelk::Buffer library(written.begin(), written.end());
    // Stops this function on a mismatch, because damaging bytes that already differ would only
    // repeat the failure.
    ASSERT_EQ(hex(serializeToBuffer(value)), hex(library));

    const auto direct = [](const trelk::Buffer& bytes) { return trelk::deserializeBuffer<T>(bytes); };
    // The same bytes read by the archive class itself, to set against the direct reader.
    const auto throughLibrary = [](const trelk::Buffer& bytes) {
        T read{};
        trelk::ByteInputStream in(bytes);
        cereal::ComposablePortableBinaryInputArchive archive(in);
        archive(read);
        return read;
    };
    EXPECT_EQ(readOutcome<T>(library, direct), hex(library));
    // Cut short, or with any one byte forged, both read alike: the same value or the same error.
    for (std::size_t i = 0; i < library.size(); ++i) {
        const trelk::Buffer cut(library.begin(), library.begin() + static_cast<std::ptrdiff_t>(i));
        EXPECT_EQ(readOutcome<T>(cut, direct), readOutcome<T>(cut, throughLibrary)) << "cut to " << i;
        // 02 is neither of the two normal flag values, and FF makes counts huge and indexes
        // negative. Where the byte already had the forged value, the case merely repeats the whole
        // read.
        for (std::uint8_t forged : {0x00, 0x02, 0xFF}) {
            // Starts from the unchanged bytes each time, so exactly one byte is forged.
            trelk::Buffer changed = library;
            changed[i] = forged;
            EXPECT_EQ(readOutcome<T>(changed, direct), readOutcome<T>(changed, throughLibrary)) << "byte " << i << " forged";
        }
    }
}

struct Die {
    std::uint8_t id = 0;
};
// A container with a load of its own keeps it: each die reads its byte plus one.
template <class Archive>
void load(Archive& archive, std::vector<Die>& dies) {
    // Reads the count itself and then one byte for each die. A vector read by the general path
    // would hold 5 where this one holds 6, which shows which path ran.
    cereal::size_type count = 0;
    archive(cereal::make_size_tag(count));
    dies.resize(static_cast<std::size_t>(count));
    for (auto& die : dies) {
        archive(die.id);
        ++die.id;
    }
}
// Holds the vector as a member of a reflected record, so the special load must also be found from
// inside a record.
struct DieStack {
    std::vector<Die> dies;
};
}  // namespace
// Die is reflected as well, so there is a general way to read its vector, and the load above has
// to win over it.
TRELK_REFLECT(Die) {
    TRELK_MEMBERS(id);
};
TRELK_REFLECT(DieStack) {
    TRELK_MEMBERS(dies);
};
namespace {

// Containers, alone, nested and in records, take the bytes, values and errors of the
// archive library's own forms of them.
TEST(BinaryArchive, ContainersTakeTheLibrarysForms) {
    // Each value goes through the cuts and forged bytes above, so short ones are enough. A variant
    // built from "ab" holds the string, the only alternative that text converts to, and Five(-1)
    // holds the int.
    expectTheLibrarysForm(std::vector<Pixel>{{1, 2}, {3, 4}});
    expectTheLibrarysForm(std::vector<std::optional<Pixel>>{Pixel{5, 6}, std::nullopt});
    expectTheLibrarysForm(std::array<std::vector<bool>, 2>{{{true, false}, {true}}});
    expectTheLibrarysForm(std::array<bool, 3>{true, false, true});
    expectTheLibrarysForm(std::array<std::int16_t, 2>{-1, 2});
    expectTheLibrarysForm(std::variant<Pixel, std::string, A>("ab"));
    expectTheLibrarysForm(std::variant<Pixel, std::string, A>(A{}));
    expectTheLibrarysForm(std::vector<Five>{Five(std::uint16_t(7)), Five(C{}), Five(-1)});
    expectTheLibrarysForm(std::make_tuple(Wide::a, std::make_pair(std::uint8_t(9), std::string("pq")),
                                          std::vector<char>{'x'}, std::vector<double>{0.5}));
    expectTheLibrarysForm(std::vector<std::vector<std::uint8_t>>{{1, 2}, {}});
    expectTheLibrarysForm(std::optional<std::vector<std::vector<Pixel>>>({{Pixel{4, 5}}, {}}));
    expectTheLibrarysForm(std::vector<std::map<std::uint8_t, Pixel>>{{{1, Pixel{2, 3}}}});

    // The bytes 05 and 07 become 6 and 8 through the vector's own load.
    const auto stack = trelk::deserializeBuffer<DieStack>(bytes("02 00 00 00 00 00 00 00 05 07"));
    ASSERT_EQ(stack.dies.size(), 2u);
    EXPECT_EQ(stack.dies[1].id, 8);
    // The same load is used when the vector is read alone and not inside a record.
    EXPECT_EQ(trelk::deserializeBuffer<std::vector<Die>>(bytes("01 00 00 00 00 00 00 00 05"))[0].id, 6);
}

// A stream buffer that accepts only a few bytes.
class TinyBuf : public std::streambuf {
public:
    // room is the number of bytes it will take in total, over all writes.
    explicit TinyBuf(std::streamsize room) : room_(room) {}

protected:
    // Takes what still fits and returns that number, which is how a stream buffer reports a short
    // write. Once the room is used up it returns 0.
    std::streamsize xsputn(const char*, std::streamsize n) override {
        const auto taken = std::min(n, room_);
        room_ -= taken;
        return taken;
    }

private:
    std::streamsize room_;
};

TEST(BinaryArchive, ShortWriteNamesBothCounts) {
    TinyBuf buffer(3);
    std::ostream stream(&buffer);
    cereal::ComposablePortableBinaryOutputArchive archive(stream);
    // Eight bytes are offered and three are taken, and both numbers must be in the text.
    EXPECT_THROW_TEXT(archive(std::uint64_t(1)), cereal::Exception, "Failed to write 8 bytes to output stream! Wrote 3");
}

// A stream that cannot seek still decodes; its counts cannot be bounded.
class OneByOneBuf : public std::streambuf {
public:
    // Shows the reader one character at a time. It does not override seeking, and the base class
    // answers a seek with failure, so the number of bytes left cannot be found out.
    explicit OneByOneBuf(std::string data) : data_(std::move(data)) {}

protected:
    int_type underflow() override {
        if (pos_ >= data_.size()) return traits_type::eof();
        c_ = data_[pos_];
        // The readable window is the single character c_, so the next read runs out of it and
        // calls underflow again.
        setg(&c_, &c_, &c_ + 1);
        ++pos_;
        return traits_type::to_int_type(c_);
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
    char c_ = 0;
};

TEST(BinaryArchive, UnseekableStreamsStillDecode) {
    // Two values back to back: the second is read correctly only if the first took exactly its own
    // bytes.
    const auto encoded = serializeToBuffer(std::string("hello"), std::vector<std::uint16_t>{1, 2});
    OneByOneBuf buffer(std::string(encoded.begin(), encoded.end()));
    std::istream stream(&buffer);
    EXPECT_EQ(trelk::deserializeElement<std::string>(stream), "hello");
    EXPECT_EQ(trelk::deserializeElement<std::vector<std::uint16_t>>(stream), (std::vector<std::uint16_t>{1, 2}));
}

// Byte vectors are read straight from bytes in memory; any other stream gives the same
// values, and each leaves the stream just behind what it read.
TEST(BinaryArchive, ByteVectorsReadAlikeFromEveryStream) {
    std::vector<std::uint8_t> big(100000);
    // 13 is odd, so the pattern runs through all 256 byte values before it repeats. A shifted or
    // missing block would therefore show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 13 + 1);
    const std::vector<char> text{'a', 'b', 'c'};
    const auto encoded = serializeToBuffer(big, std::vector<std::uint8_t>{}, text, std::uint16_t(0xBEEF));
    const std::string asText(encoded.begin(), encoded.end());
    // Reads the values in the order they were written. The last number comes out as 0xBEEF only if
    // each vector, including the empty one, left the stream at the right place.
    auto readAll = [&](std::istream& stream) {
        EXPECT_EQ(trelk::deserializeElement<std::vector<std::uint8_t>>(stream), big);
        EXPECT_TRUE(trelk::deserializeElement<std::vector<std::uint8_t>>(stream).empty());
        EXPECT_EQ(trelk::deserializeElement<std::vector<char>>(stream), text);
        EXPECT_EQ(trelk::deserializeElement<std::uint16_t>(stream), 0xBEEF);
    };
    // The same reads over three streams: bytes in memory, a stringstream that can seek, and one
    // that cannot.
    trelk::ByteInputStream inMemory(encoded);
    readAll(inMemory);
    std::stringstream copied(asText);
    readAll(copied);
    OneByOneBuf buffer(asText);
    std::istream unseekable(&buffer);
    readAll(unseekable);
}

// Encoded buffers keep room behind their bytes, so that a reply address appended to a
// call's payload does not move it.
TEST(BinaryArchive, EncodedBuffersLeaveRoomForAReplyAddress) {
    // From an empty payload up to a megabyte, so that small and large buffers are both checked for
    // the spare room.
    for (const std::size_t size : {0, 1, 1000, 1 << 20}) {
        const auto encoded = serializeToBuffer(std::vector<std::uint8_t>(size, 7));
        // The spare room is capacity only. The size stays at the 8-byte count plus the data, so
        // nothing extra is sent.
        EXPECT_EQ(encoded.size(), 8 + size);
        EXPECT_GE(encoded.capacity() - encoded.size(), 8u + 8u + 36u);
    }
}

// A large buffer a thread let go of is reused by the next large payload that thread
// encodes or decodes, and holds exactly that payload; small payloads, and payloads much
// smaller than the kept memory, leave it alone.
TEST(BinaryArchive, LargePayloadsReuseTheMemoryTheirThreadLetGoOf) {
    const std::size_t large = 1 << 20;
    // Empties the slot by swapping in a new buffer, so memory left by an earlier test cannot
    // affect the addresses compared below.
    trelk::Buffer().swap(trelk::spare::slot());
    trelk::Buffer first = serializeToBuffer(std::vector<std::uint8_t>(large, 1));
    // Noted before the buffer is handed over. Moving a vector keeps its memory, so the address can
    // be recognised again later.
    const std::uint8_t* memory = first.data();
    trelk::spare::keep(std::move(first));

    // A payload of a quarter the size and one of 4 bytes must both leave the kept memory alone. If
    // either took it, the address check below would fail.
    EXPECT_EQ(serializeToBuffer(std::vector<std::uint8_t>(large / 4, 2)).size(), 8 + large / 4);
    EXPECT_EQ(serializeToBuffer(std::uint32_t(3)).size(), 4u);
    const trelk::Buffer second = serializeToBuffer(std::vector<std::uint8_t>(large, 4));
    EXPECT_EQ(second.data(), memory);
    // Compared with a new encoding, to show that none of the ones from the first payload remain in
    // the reused memory.
    EXPECT_EQ(second, serializeToBuffer(std::vector<std::uint8_t>(large, 4)));

    // Keeps a copy, because second itself is still needed as the input of the decoding below.
    trelk::spare::keep(trelk::Buffer(second));
    const std::uint8_t* kept = trelk::spare::slot().data();
    const auto decoded = trelk::deserializeBuffer<std::vector<std::uint8_t>>(second);
    // The decoded vector now owns the kept memory itself, which leaves the slot without any
    // capacity at the end.
    EXPECT_EQ(decoded.data(), kept);
    EXPECT_EQ(decoded, std::vector<std::uint8_t>(large, 4));
    EXPECT_EQ(trelk::spare::slot().capacity(), 0u);
}

}  // namespace
