/*
 * Reads the trelk reflection tables back and checks what they yield: member and method entries,
 * registered names, base and constructor lists, enumerator names, and the bytes serialization
 * derives from them. Fixture types come first and their tables follow at global scope; the tests
 * then walk the tables, call through the stored pointers and compare encoded records with literal
 * hex. workedInfo and workedBytes are one record and its encoding, shared by the round-trip,
 * truncation and nesting tests, so a change to one needs a matching change to the other. Several
 * checks are static_asserts, which stop the build rather than fail a test.
 */
#include "device/device_info.hpp"
#include "support/bytes.hpp"
#include "trelk/reflect/enum.hpp"
#include "trelk/archive/serialization.hpp"
#include "util/tensor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testutil::bytes;
using testutil::hex;

namespace fixture {

struct Pair1 {
    std::uint8_t a = 1;
    std::uint16_t b = 2;
};
struct Pair2 {  // the same fields, declared the other way round
    std::uint8_t a = 1;
    std::uint16_t b = 2;
};

// kind is virtual and baseOnly is noexcept, which is part of a member pointer's type since C++17,
// so Board's method table has to hold both forms of base-class pointer.
struct Base {
    virtual ~Base() = default;
    virtual int kind() const { return 1; }
    int baseOnly() noexcept { return 7; }
};

struct Board : Base {
    int kind() const override { return 2; }
    int add(int x) { return x + 1; }
    int add(int x, int y) const { return x + y; }
    bool operator==(const Board&) const { return true; }
    int hidden = 0;  // deliberately not reflected
    std::uint64_t shown = 5;
    std::string label = "b";
};

template <class E>
struct Sink {
    std::vector<E> events;
};

// The jump from On = 1 to Auto = 7 leaves values such as 3 that the type can hold but no
// enumerator names; the fixed underlying type makes casting them well defined.
enum class Mode : std::uint8_t { Off, On, Auto = 7 };

struct Layer {
    std::uint16_t threshold = 0;
    util::tensor::Array<std::int8_t, 2> weights;
};

}  // namespace fixture

TRELK_REFLECT(fixture::Pair1) {
    TRELK_MEMBERS(a, b);
};
// The struct matches Pair1 field for field. Only this table puts b before a, and that alone
// reverses the encoded order.
TRELK_REFLECT(fixture::Pair2) {
    TRELK_MEMBERS(b, a);
};

TRELK_REFLECT(fixture::Board) {
    static constexpr auto members() {
        // The listed name need not be the field's own: shown is exposed as "shownValue".
        return trelk::entries(trelk::member("shownValue", &T::shown), trelk::hiddenMember("label", &T::label));
    }
    static constexpr auto methods() {
        // kind is taken from Base so that it can be called on a Base reference. A bare &T::add
        // names an overload set, so select picks one by signature, the trailing const included.
        // The tests reach these entries by position, so reordering them changes what entry<0> to
        // entry<3> call.
        return trelk::entries(trelk::method("kind", &fixture::Base::kind), trelk::method("baseOnly", &T::baseOnly),
                              trelk::method("add", trelk::select<int(int)>(&T::add)),
                              trelk::method("add", trelk::select<int(int, int) const>(&T::add)),
                              trelk::method("__eq__", &T::operator==));
    }
    using constructors = trelk::Constructors<trelk::Args<>>;
    using bases = trelk::Bases<fixture::Base>;
};

template <class E>
struct trelk::Reflect<fixture::Sink<E>> {
    using T = fixture::Sink<E>;
    TRELK_MEMBERS(events);
    // The registered name is built from the template argument, so Sink<int> becomes "Sink_" +
    // "int".
    static std::string name() { return "Sink_" + std::string(typeName<E>()); }
};

TRELK_ENUM(fixture::Mode, Off, On, Auto);

TRELK_REFLECT(fixture::Layer) {
    static constexpr auto members() {
        // tensorMember gives the weights entry a conversion between the array and nested lists;
        // threshold is a plain member without one.
        return trelk::entries(trelk::member("threshold", &T::threshold),
                              trelk::tensorMember<&T::weights>("weights"));
    }
};

namespace {

const device::DeviceInfo workedInfo{"A", 1, 2, 3, "B", 0};
const char* workedBytes =
    "01 00 00 00 00 00 00 00 41 01 00 00 00 02 00 00 00 03 00 00 00 01 00 00 00 00 00 00 00 42 00";

// The tables are constants: walked and read at compile time.
constexpr std::size_t hiddenMembersOfBoard() {
    std::size_t hidden = 0;
    trelk::forEachMember<fixture::Board>(
        [&](const auto& m) { hidden += m.access == trelk::property::PythonAccessSpecifier::hidden; });
    return hidden;
}
// label is the one entry made with hiddenMember. The field named hidden is not in the table at
// all, so it is not counted.
static_assert(hiddenMembersOfBoard() == 1);
// Entry 2 is usb_device_address, and no other name in this table has 'd' at index 4, so a shifted
// table would fail here.
static_assert(trelk::entry<2>(trelk::MetaHolder<device::DeviceInfo>::members).name[4] == 'd');

TEST(Reflection, MemberAndMethodTables) {
    EXPECT_EQ(trelk::getNumMembers<device::DeviceInfo>(), 6u);
    // Types without a table count as having zero members instead of failing to compile.
    EXPECT_EQ(trelk::getNumMembers<int>(), 0u);
    EXPECT_EQ(trelk::getNumMembers<std::string>(), 0u);
    // Overloads are separate entries, so the two add methods both count towards the 5.
    EXPECT_EQ(trelk::getNumMethods<fixture::Board>(), 5u);

    std::vector<std::string> names;
    trelk::forEachMember<device::DeviceInfo>([&](const auto& m) { names.push_back(m.name); });
    EXPECT_EQ(names, (std::vector<std::string>{"serial_number", "usb_bus_number", "usb_device_address",
                                               "logic_version", "device_type_name", "daughter_board_num"}));

    names.clear();
    trelk::forEachMethod<fixture::Board>([&](const auto& m) { names.push_back(m.name); });
    EXPECT_EQ(names, (std::vector<std::string>{"kind", "baseOnly", "add", "add", "__eq__"}));

    // Each index reaches its own entry, in the order of the walk.
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string visited;
        EXPECT_TRUE(trelk::visitEntry(trelk::MetaFunctionHolder<fixture::Board>::memberFuncs, i,
                                      [&](const auto& m) { visited = m.name; }));
        EXPECT_EQ(visited, names[i]) << i;
    }
}

TEST(Reflection, MethodPointersKeepTheirSignatureAndDispatchVirtually) {
    const auto& methods = trelk::MetaFunctionHolder<fixture::Board>::memberFuncs;
    fixture::Board board;
    // A pointer to a Board member could not be applied to a Base reference, so the call through
    // asBase also proves that entry 0 kept the type it was declared with.
    const fixture::Base& asBase = board;
    EXPECT_EQ((asBase.*trelk::entry<0>(methods).pointer)(), 2);  // a base-class virtual dispatches to Board
    EXPECT_EQ((board.*trelk::entry<1>(methods).pointer)(), 7);   // base-class, noexcept
    EXPECT_EQ((board.*trelk::entry<2>(methods).pointer)(4), 5);
    EXPECT_EQ((board.*trelk::entry<3>(methods).pointer)(4, 5), 9);

    int visited = -1;
    EXPECT_TRUE(trelk::visitEntry(methods, 3, [&](const auto& m) { visited = std::string(m.name) == "add" ? 3 : 0; }));
    EXPECT_EQ(visited, 3);
    // Valid indices run from 0 to 4. An index equal to the count returns false, as does index 0 of
    // an empty table.
    EXPECT_FALSE(trelk::visitEntry(methods, 5, [](const auto&) {}));
    EXPECT_FALSE(trelk::visitEntry(trelk::entries(), 0, [](const auto&) {}));
}

TEST(Reflection, MemberEntriesCarryNameAccessAndConversions) {
    const auto& members = trelk::MetaHolder<fixture::Board>::members;
    EXPECT_STREQ(trelk::entry<0>(members).name, "shownValue");
    EXPECT_EQ(trelk::entry<0>(members).access, trelk::property::PythonAccessSpecifier::readWrite);
    EXPECT_EQ(trelk::entry<1>(members).access, trelk::property::PythonAccessSpecifier::hidden);
    EXPECT_FALSE(trelk::entry<0>(members).hasConversion);

    const auto& layer = trelk::MetaHolder<fixture::Layer>::members;
    EXPECT_TRUE(trelk::entry<1>(layer).hasConversion);
    fixture::Layer l;
    // Two rows of two become four values in row order. In the bytes checked below, the dims are 2,
    // 2 and the offsets 2, 1, so element [i][j] sits at 2 * i + j. The total is 2 + 16 + 16 + 8 +
    // 4 = 46 bytes.
    trelk::entry<1>(layer).pySetter(l, {{1, 2}, {3, 4}});
    EXPECT_EQ(trelk::entry<1>(layer).pyGetter(l), (util::tensor::List<std::int8_t, 2>{{1, 2}, {3, 4}}));
    // Binary form carries the array itself: threshold, dims, offsets, count, values.
    EXPECT_EQ(hex(trelk::serializeToBuffer(l)),
              "00 00 02 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
              "04 00 00 00 00 00 00 00 01 02 03 04");
}

TEST(Reflection, RegisteredNamesAndDeclaredExtras) {
    EXPECT_EQ(trelk::RegisterImplementation<device::DeviceInfo>::registerName(), "device::DeviceInfo");
    EXPECT_EQ(trelk::RegisterImplementation<fixture::Sink<int>>::registerName(), "Sink_int");
    // Tensor arrays register under their rank followed by the element type, without angle
    // brackets.
    EXPECT_EQ((trelk::RegisterImplementation<util::tensor::Array<bool, 3>>::registerName()),
              "util::tensor::Array3Bool");
    EXPECT_EQ((trelk::RegisterImplementation<util::tensor::Array<std::int16_t, 1>>::registerName()),
              "util::tensor::Array1Int16");
    static_assert(std::is_same<trelk::BasesOf<fixture::Board>, trelk::Bases<fixture::Base>>::value);
    static_assert(std::is_same<trelk::ConstructorsOf<fixture::Board>, trelk::Constructors<trelk::Args<>>>::value);
    static_assert(std::is_same<trelk::BasesOf<device::DeviceInfo>, trelk::Bases<>>::value);
}

TEST(Reflection, EnumeratorTablesMapNamesAndValues) {
    EXPECT_EQ(trelk::enumName(fixture::Mode::Auto), "Auto");
    // A value with no enumerator gives an empty name, not an error.
    EXPECT_EQ(trelk::enumName(static_cast<fixture::Mode>(3)), "");
    EXPECT_FALSE(trelk::isEnumerator(static_cast<fixture::Mode>(3)));
    EXPECT_EQ(trelk::enumFromName<fixture::Mode>("On"), fixture::Mode::On);
    // Lookup by name is case-sensitive, and a miss is an empty optional.
    EXPECT_FALSE(trelk::enumFromName<fixture::Mode>("on").has_value());
    EXPECT_EQ(trelk::enumEntries<fixture::Mode>().size(), 3u);
    static_assert(trelk::hasEnumTable<fixture::Mode>() && !trelk::hasEnumTable<int>());
}

TEST(Reflection, WorkedDeviceInfoIs31Bytes) {
    // Each string is an 8-byte length, low byte first, and then its characters: 9 bytes for "A",
    // 12 for the three 4-byte numbers, 9 for "B" and 1 for the last field make 31.
    const auto encoded = trelk::serializeToBuffer(workedInfo);
    EXPECT_EQ(hex(encoded), workedBytes);
    EXPECT_EQ(trelk::deserializeBuffer<device::DeviceInfo>(encoded), workedInfo);
}

TEST(Reflection, TruncatedRecordFailsInsideTheFieldThatIsCut) {
    auto encoded = bytes(workedBytes);
    // logic_version occupies bytes 17 to 20 counting from 0, so keeping 20 bytes leaves it 3 of
    // its 4.
    encoded.resize(20);
    trelk::ByteInputStream stream(encoded);
    device::DeviceInfo info;
    // A non-empty value here shows whether the field was touched. Reading fills info in place:
    // fields before the cut keep their new values after the exception, and this later one keeps
    // its old value.
    info.device_type_name = "old";
    cereal::ComposablePortableBinaryInputArchive archive(stream);
    EXPECT_THROW_TEXT(archive(info), cereal::Exception, "Failed to read 4 bytes from input stream! Read 3");
    EXPECT_EQ(info.serial_number, "A");
    EXPECT_EQ(info.usb_bus_number, 1u);
    EXPECT_EQ(info.usb_device_address, 2u);
    EXPECT_EQ(info.device_type_name, "old");
}

TEST(Reflection, DeclarationOrderIsWireOrder) {
    // No padding is written: a is one byte and b two, so each pair takes 3 bytes whatever its size
    // in memory.
    EXPECT_EQ(hex(trelk::serializeToBuffer(fixture::Pair1{})), "01 02 00");
    EXPECT_EQ(hex(trelk::serializeToBuffer(fixture::Pair2{})), "02 00 01");
    // A nested record adds no framing: its 31 bytes come first, followed directly by the length 3
    // and "kit".
    const auto opened = device::OpenedDevice{workedInfo, "kit"};
    EXPECT_EQ(hex(trelk::serializeToBuffer(opened)), std::string(workedBytes) + " 03 00 00 00 00 00 00 00 6B 69 74");
}

}  // namespace
