/*
 * Checks saving reflected records as JSON and loading them back, down to the exact text and the
 * exact error. The fixtures are plain records whose member names and enum tables reach the archive
 * through the reflection macros, which must stand at global scope after the types they name. Tests
 * paste a JSON value into a small document, load it and compare; several also look at the target
 * after a failure, because a load is not rolled back. Later tests send the same values and altered
 * texts through trelk::detail and through cereal's own serializer search, and require equal text,
 * values and exceptions from both.
 */
#include "device/device_info.hpp"
#include "support/bytes.hpp"
#include "trelk/reflect/enum_check.hpp"
#include "trelk/archive/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <variant>
#include <vector>

namespace fixture {
struct Numbers {
    double d = 0;
    float f = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    std::int16_t i16 = 0;
};
struct Containers {
    std::array<std::uint16_t, 3> fixed{};
    std::vector<bool> flags;
    std::set<int> set;
    std::map<std::string, int> map;
    std::optional<std::uint8_t> maybe;
};
// Neither 0 nor 3 is an enumerator, though both fit the underlying type, so the tests can tell the
// table check from the range check.
enum class Speed : std::uint8_t { slow = 1, fast = 2 };
// Has no enumerators and no TRELK_ENUM table, so only the range of std::int8_t, -128 to 127,
// limits what is read into it.
enum class Bare : std::int8_t {};
struct Modes {
    Speed mode = Speed::slow;
    Bare bare{};
    std::vector<std::uint8_t> bytes;
};
struct Vectors {
    std::vector<bool> b;
    std::vector<std::int8_t> i8;
    std::vector<std::uint16_t> u16;
    std::vector<std::int32_t> i32;
    std::vector<std::uint32_t> u32;
    std::vector<std::int64_t> i64;
    std::vector<std::uint64_t> u64;
    std::vector<float> f;
    std::vector<double> d;
    std::vector<std::vector<std::uint8_t>> nested;
    // Stands last in the reflected order: it keeps its 0 when an earlier member fails to read, and
    // changes only once the arrays before it have been read.
    int after = 0;
    // Ties references to the members, so two records compare in one expression. A member added to
    // the struct has to be added here and to TRELK_MEMBERS, or the comparison passes over it.
    auto tied() const { return std::tie(b, i8, u16, i32, u32, i64, u64, f, d, nested, after); }
};
struct Gears {
    // Places Speed behind a nested record, a map of optionals and a variant, so a check for
    // enumerators has to walk through all three to find a bad one.
    std::vector<Modes> modes;
    std::map<int, std::optional<Speed>> byNumber;
    std::variant<int, Speed> either;
};
// Gears with the library's own member forms.
struct GearsByHand {
    // Members, their order and the names given in serialize have to match Gears exactly, since the
    // two types are expected to produce identical text.
    std::vector<Modes> modes;
    std::map<int, std::optional<Speed>> byNumber;
    std::variant<int, Speed> either;
    template <class Archive>
    void serialize(Archive& ar) {
        ar(cereal::make_nvp("modes", modes), cereal::make_nvp("byNumber", byNumber), cereal::make_nvp("either", either));
    }
};
}  // namespace fixture

// This table is what makes 99 an error for a Speed although it fits a std::uint8_t. The type's
// name in the error messages is the one given here, qualified.
TRELK_ENUM(fixture::Speed, slow, fast);
TRELK_REFLECT(fixture::Gears) {
    TRELK_MEMBERS(modes, byNumber, either);
};
TRELK_REFLECT(fixture::Modes) {
    TRELK_MEMBERS(mode, bare, bytes);
};
TRELK_REFLECT(fixture::Vectors) {
    TRELK_MEMBERS(b, i8, u16, i32, u32, i64, u64, f, d, nested, after);
};
TRELK_REFLECT(fixture::Numbers) {
    TRELK_MEMBERS(d, f, i64, u64, i16);
};
TRELK_REFLECT(fixture::Containers) {
    TRELK_MEMBERS(fixed, flags, set, map, maybe);
};

namespace {

using device::DeviceInfo;
using device::OpenedDevice;
using trelk::loadStateFromJSON;
using trelk::saveStateToJSON;

// This is the text for a scalar found where a node is needed, and also for a whole text that does
// not parse, since no object comes out of it. Tests that expect it therefore cannot tell those two
// causes apart by the message.
const char* isObject = "rapidjson internal assertion failure: IsObject()";
// The flags record which integer types a parsed number fits. A number written with a fraction or
// an exponent has none of them, even when its value is whole.
const char* kUint = "rapidjson internal assertion failure: data_.f.flags & kUintFlag";
const char* kInt = "rapidjson internal assertion failure: data_.f.flags & kIntFlag";
const char* kUint64 = "rapidjson internal assertion failure: data_.f.flags & kUint64Flag";
const char* kInt64 = "rapidjson internal assertion failure: data_.f.flags & kInt64Flag";

// Has to agree with infoText value for value: tests compare the two in both directions.
const DeviceInfo info{"A0001", 2, 7, 1, "Tarn2DevKit", 0};
const std::string infoText = R"({
    "value0": {
        "serial_number": "A0001",
        "usb_bus_number": 2,
        "usb_device_address": 7,
        "logic_version": 1,
        "device_type_name": "Tarn2DevKit",
        "daughter_board_num": 0
    }
})";

// A DeviceInfo text whose member `member` holds the JSON `value`.
std::string infoWith(const std::string& member, const std::string& value) {
    // Listed in the order in which the record is read. The values are raw JSON, so a string brings
    // its own quotes, and a caller can pass any text, valid or not. When member matches no name,
    // the defaults stand throughout.
    const std::pair<const char*, const char*> fields[] = {
        {"serial_number", "\"s\""},   {"usb_bus_number", "1"},       {"usb_device_address", "2"},
        {"logic_version", "3"},         {"device_type_name", "\"t\""}, {"daughter_board_num", "4"}};
    std::string text = "{\"value0\": {";
    // Only the first member follows an opening brace and goes without a comma. Comparing member
    // with name compares characters, not pointers, because member is a std::string.
    for (const auto& [name, v] : fields)
        text += std::string(text.back() == '{' ? "" : ", ") + "\"" + name + "\": " + (member == name ? value : v);
    return text + "}}";
}

TEST(JsonState, RecordsWriteTheirDocuments) {
    EXPECT_EQ(saveStateToJSON(info), infoText);
    // A record inside a record is written under its member name; the name "value0" is given only
    // to the unnamed outermost value.
    EXPECT_EQ(saveStateToJSON(OpenedDevice{info, "kit"}), R"({
    "value0": {
        "device_info": {
            "serial_number": "A0001",
            "usb_bus_number": 2,
            "usb_device_address": 7,
            "logic_version": 1,
            "device_type_name": "Tarn2DevKit",
            "daughter_board_num": 0
        },
        "name": "kit"
    }
})");
    DeviceInfo back;
    loadStateFromJSON(back, infoText);
    EXPECT_EQ(back, info);
    DeviceInfo empty;
    // back still holds the values of info here, so this also shows that empty strings and zeros
    // overwrite what was there.
    loadStateFromJSON(back, saveStateToJSON(empty));
    EXPECT_EQ(back, empty);
}

TEST(JsonState, StringsEscapeAndReadBack) {
    DeviceInfo d;
    // The length 5 counts a tab, a quote, a backslash, the byte 01 and the byte C3. C3 alone is an
    // incomplete UTF-8 sequence, and the writer passes it through as it is instead of refusing or
    // escaping it.
    d.serial_number = std::string("\t\"\\\x01\xC3", 5);
    // Without the length 3 the string would end at the NUL and hold just "a".
    d.device_type_name = std::string("a\0b", 3);
    const auto text = saveStateToJSON(d);
    EXPECT_NE(text.find(std::string("\"serial_number\": \"\\t\\\"\\\\\\u0001\xC3\"")), std::string::npos) << text;
    EXPECT_NE(text.find("\"device_type_name\": \"a\\u0000b\""), std::string::npos) << text;
    DeviceInfo back;
    loadStateFromJSON(back, text);
    EXPECT_EQ(back.serial_number, d.serial_number);
    EXPECT_EQ(back.device_type_name, d.device_type_name);  // the NUL and what follows it too
}

TEST(JsonState, IntegerRangesAndNarrowing) {
    DeviceInfo d;
    // The largest value of the 8-bit member; it must come out as the number 255, not as a
    // character.
    d.daughter_board_num = 255;
    d.logic_version = -3;
    const auto text = saveStateToJSON(d);
    EXPECT_NE(text.find("\"daughter_board_num\": 255"), std::string::npos);
    EXPECT_NE(text.find("\"logic_version\": -3"), std::string::npos);

    struct Case {
        std::string member, value;
        const char* error;  // or nullptr when the value reads back
    };
    // An 8-bit member passes two checks in turn. 256 fits an unsigned 32-bit integer, so it gets
    // past the flag and fails the range check with the member's name. 4294967296 is 2^32, which
    // lacks the flag, so it fails earlier and with the other text. The same goes for -1 and 1.5.
    const Case cases[] = {
        {"daughter_board_num", "255", nullptr},
        {"daughter_board_num", "256", "Value 256 of member daughter_board_num is outside the range 0 to 255"},
        {"daughter_board_num", "300", "Value 300 of member daughter_board_num is outside the range 0 to 255"},
        {"daughter_board_num", "-1", kUint},   {"daughter_board_num", "1.5", kUint},
        {"daughter_board_num", "4294967296", kUint},
        {"logic_version", "\"3\"", kInt},      {"logic_version", "1.0", kInt},
        {"logic_version", "4294967296", kInt}, {"usb_bus_number", "\"1\"", kUint},
    };
    for (const auto& c : cases) {
        DeviceInfo target;
        const auto textFor = infoWith(c.member, c.value);
        if (c.error) {
            EXPECT_THROW_TEXT(loadStateFromJSON(target, textFor), cereal::Exception, c.error) << c.value;
        } else {
            loadStateFromJSON(target, textFor);
            // Compares daughter_board_num alone, so a row without an error has to be about that
            // member.
            EXPECT_EQ(std::to_string(target.daughter_board_num), c.value);
        }
    }

    fixture::Numbers n;
    // 1e30 is written with an exponent and parsed as a double, so it has no integer flag at all.
    // The outer name is "v" here because the loader takes the first top-level member under any
    // name.
    EXPECT_THROW_TEXT(loadStateFromJSON(n, R"({"v": {"d": 0, "f": 0, "i64": 1e30, "u64": 0, "i16": 0}})"),
                      cereal::RapidJSONException, "rapidjson internal assertion failure: data_.f.flags & kInt64Flag");
    EXPECT_THROW_TEXT(loadStateFromJSON(n, R"({"v": {"d": 0, "f": 0, "i64": 0, "u64": -1, "i16": 0}})"),
                      cereal::RapidJSONException, "rapidjson internal assertion failure: data_.f.flags & kUint64Flag");
    // Both 64-bit limits have to arrive exactly; passing through a double would round
    // 18446744073709551615 to 2^64. The 3 for f shows that a floating member takes an integer too.
    loadStateFromJSON(n, R"({"v": {"d": 1, "f": 3, "i64": -9223372036854775808, "u64": 18446744073709551615,
                            "i16": -2}})");
    EXPECT_EQ(n.f, 3.0f);
    EXPECT_EQ(n.i64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(n.u64, std::numeric_limits<std::uint64_t>::max());

    // 64-bit members by length of digits, and integers run into other number characters.
    struct Wide {
        const char* i64;
        const char* u64;
        const char* error;  // or nullptr when both read back as written
    };
    // Three outcomes are covered. Digits within range read back exactly. A well-formed number
    // outside the type's range, or one with a fraction or an exponent, parses but lacks the flag.
    // Characters that break the number, as in 12-3, spoil the whole document, and the error is the
    // one for a text that does not parse.
    for (const auto& c : std::vector<Wide>{
             {"-0", "0", nullptr},
             {"-123456789012345678", "123456789012345678", nullptr},
             {"-1234567890123456789", "12345678901234567890", nullptr},
             {"9223372036854775807", "18446744073709551615", nullptr},
             {"-9223372036854775809", "0", kInt64},
             {"0", "18446744073709551616", kUint64},
             {"0", "-123456789012345678", kUint64},
             {"-12345678901234567890123", "0", kInt64},
             {"7e0", "0", kInt64},
             {"0", "12345.0", kUint64},
             {"12-3", "0", isObject},
             {"--1", "0", isObject},
             {"0", "123456789012345678e", isObject},
             {"-Infinity", "0", kInt64},
             {"0", "NaN", kUint64},
         }) {
        fixture::Numbers target;
        const auto text = std::string(R"({"v": {"d": 0, "f": 0, "i64": )") + c.i64 + R"(, "u64": )" + c.u64 +
                          R"(, "i16": 0}})";
        if (c.error) {
            EXPECT_THROW_TEXT(loadStateFromJSON(target, text), cereal::RapidJSONException, c.error) << text;
        } else {
            loadStateFromJSON(target, text);
            // The expected value comes from the same digits through strtoll, so a row without an
            // error has to be in range: strtoll would clamp any other to the limit.
            EXPECT_EQ(target.i64, std::strtoll(c.i64, nullptr, 10)) << text;
            EXPECT_EQ(target.u64, std::strtoull(c.u64, nullptr, 10)) << text;
        }
    }
}

TEST(JsonState, NarrowMembersAndEnumsAreRangeChecked) {
    const auto numbers = [](const std::string& i16) {
        return R"({"v": {"d": 0, "f": 0, "i64": 0, "u64": 0, "i16": )" + i16 + "}}";
    };
    fixture::Numbers n;
    // 70000 fits a 32-bit integer, so the parser's flag lets it through and only the check against
    // the member's own type stops it.
    EXPECT_THROW_TEXT(loadStateFromJSON(n, numbers("70000")), cereal::Exception,
                      "Value 70000 of member i16 is outside the range -32768 to 32767");
    EXPECT_THROW_TEXT(loadStateFromJSON(n, numbers("-32769")), cereal::Exception,
                      "Value -32769 of member i16 is outside the range -32768 to 32767");
    // -32768 is the last value inside the range, next to the refused -32769. The record is the one
    // the two failures above were loaded into.
    loadStateFromJSON(n, numbers("-32768"));
    EXPECT_EQ(n.i16, -32768);

    fixture::Modes m;
    loadStateFromJSON(m, saveStateToJSON(fixture::Modes{fixture::Speed::fast, fixture::Bare{7}, {1, 255}}));
    EXPECT_EQ(m.mode, fixture::Speed::fast);
    EXPECT_EQ(m.bare, fixture::Bare{7});
    const auto modes = [](const std::string& mode, const std::string& bare, const std::string& bytes) {
        return R"({"v": {"mode": )" + mode + R"(, "bare": )" + bare + R"(, "bytes": )" + bytes + "}}";
    };
    // 99 is within 0 to 255, so it passes the range check and is refused by the enumerator table.
    EXPECT_THROW_TEXT(loadStateFromJSON(m, modes("99", "0", "[]")), cereal::Exception,
                      "Value 99 of member mode names no enumerator of fixture::Speed");
    // The range is checked before the table: 300 must not be cut down to 44 first and then be
    // reported as that.
    EXPECT_THROW_TEXT(loadStateFromJSON(m, modes("300", "0", "[]")), cereal::Exception,
                      "Value 300 of member mode is outside the range 0 to 255");
    EXPECT_THROW_TEXT(loadStateFromJSON(m, modes("1", "-129", "[]")), cereal::Exception,
                      "Value -129 of member bare is outside the range -128 to 127");
    // An enum without a table takes any value of its type.
    loadStateFromJSON(m, modes("1", "-128", "[0, 255]"));
    EXPECT_EQ(m.bare, fixture::Bare{-128});
    // Elements of containers are checked too.
    EXPECT_THROW_TEXT(loadStateFromJSON(m, modes("1", "0", "[1, 256]")), cereal::Exception,
                      "Value 256 is outside the range 0 to 255");
}

// What writers of outside values refuse is what the reader refuses, in the same words;
// the walk reaches enumerations inside records, vectors, maps, optionals and variants.
TEST(JsonState, WritersRefuseWhatTheReaderRefusesInItsWords) {
    fixture::Modes m;
    // Caught by hand because the expected text is built at run time by noEnumeratorText, the
    // function behind the writer's message; this ties the reader's wording to the writer's.
    // Without an exception, ADD_FAILURE fails the test.
    try {
        loadStateFromJSON(m, R"({"v": {"mode": 99, "bare": 0, "bytes": []}})");
        ADD_FAILURE() << "read";
    } catch (const cereal::Exception& e) {
        EXPECT_EQ(e.what(), trelk::noEnumeratorText(fixture::Speed(99), "mode"));
    }
    // A null member name leaves out the "of member" part.
    EXPECT_EQ(trelk::noEnumeratorText(fixture::Speed(0), nullptr), "Value 0 names no enumerator of fixture::Speed");

    // Turns the outcome of requireEnumerators into a string: the message on refusal, empty on
    // acceptance. It throws std::invalid_argument, not the reader's cereal::Exception, and an
    // exception of any other type passes through and fails the test.
    const auto text = [](const auto& value) -> std::string {
        try {
            trelk::requireEnumerators(value);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    };
    using fixture::Speed;
    // Bare does not count as an enumeration to check, because it has no table; Numbers holds no
    // enumeration at all. Gears counts through its nested members.
    static_assert(trelk::containsEnum<fixture::Gears>() && !trelk::containsEnum<fixture::Numbers>() &&
                  !trelk::containsEnum<fixture::Bare>());
    // Accepted as a whole: a Bare of any value is let through, and an empty optional has nothing
    // to check.
    fixture::Gears fine{{fixture::Modes{Speed::fast, fixture::Bare{-3}, {}}}, {{1, Speed::slow}, {2, std::nullopt}},
                        Speed::fast};
    EXPECT_EQ(text(fine), "");
    // The message names the nearest enclosing member: mode for a record inside the vector, but
    // byNumber for a value inside the map, which has no name of its own. The last change puts 200
    // into the int alternative, where it is a plain number and passes.
    const std::vector<std::pair<std::function<void(fixture::Gears&)>, std::string>> cases{
        {[](fixture::Gears& g) { g.modes.push_back(fixture::Modes{Speed(7), {}, {}}); },
         "Value 7 of member mode names no enumerator of fixture::Speed"},
        {[](fixture::Gears& g) { g.byNumber[3] = Speed(0); },
         "Value 0 of member byNumber names no enumerator of fixture::Speed"},
        {[](fixture::Gears& g) { g.either = Speed(200); },
         "Value 200 of member either names no enumerator of fixture::Speed"},
        {[](fixture::Gears& g) { g.either = 200; }, ""},
    };
    for (const auto& [change, expected] : cases) {
        // A fresh copy for each case, so one bad value cannot show up in the next case's message.
        auto g = fine;
        change(g);
        EXPECT_EQ(text(g), expected);
    }
    // Elements of a bare vector have no member around them, so the message carries no name.
    EXPECT_EQ(text(std::vector<Speed>{Speed::slow, Speed(3)}), "Value 3 names no enumerator of fixture::Speed");
}

TEST(JsonState, EscapesAreDecodedAndARawNulEndsTheText) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* error;  // nullptr: the text reads, with this serial number
        std::string serial;
    };
    const std::string longEscaped = [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "\\u00e9\\\\x";
        return "\"" + s + "\"";
    }();
    std::string longDecoded;
    for (int i = 0; i < 20000; ++i) longDecoded += "\xC3\xA9\\x";
    const Case cases[] = {
        {infoWith("serial_number", R"("a\u00e9\n\"\\\/\ud83d\ude42b")"), nullptr, "a\xC3\xA9\n\"\\/\xF0\x9F\x99\x82" "b"},
        {infoWith("serial_number", R"("a\u0000b\u0000")"), nullptr, "a\0b\0"s},
        {infoWith("serial_number", R"("\u0000\"1e400 -0e52\\")"), nullptr, "\0\"1e400 -0e52\\"s},
        {infoWith("serial_number", longEscaped), nullptr, longDecoded},
        // Names are decoded too.
        {R"({"val\u0075e0": {"s\u0065rial_number": "n", "usb_bus_number": 1, "usb_device_address": 2,
            "logic_version": 3, "device_type_name": "t", "d\u0061ughter_board_num": 4}})",
         nullptr, "n"},
        // A raw NUL is the end of the text: what follows a whole document is not read.
        {infoWith("serial_number", R"("z")") + "\0 trailing {["s, nullptr, "z"},
        {"\0"s + infoText, isObject, ""},
        {infoWith("serial_number", "\"a\0b\""s), isObject, ""},
        {infoWith("serial_number", "\"a"s) + "\0\"}}"s, isObject, ""},
    };
    for (const auto& c : cases) {
        DeviceInfo d;
        // Staying "old" after an error shows that the text was refused before the first member was
        // stored.
        d.serial_number = "old";
        if (c.error) {
            EXPECT_THROW_TEXT(loadStateFromJSON(d, c.text), cereal::RapidJSONException, c.error) << c.text;
            EXPECT_EQ(d.serial_number, "old");
        } else {
            loadStateFromJSON(d, c.text);
            EXPECT_EQ(d.serial_number, c.serial) << c.text;
            // logic_version follows the serial number in the record, so the 3 shows that reading
            // went on correctly after the string. A row that reads has to supply that 3.
            EXPECT_EQ(d.logic_version, 3) << c.text;
        }
    }
}

// The text is read from its own bytes alone: none after its end, none of a longer buffer
// it lies in. A byte of a byte order mark first starts no value, as ever.
TEST(JsonState, TheTextIsReadFromItsBytesAlone) {
    const std::string longDigits = "1." + std::string(40, '3') + "e-5";  // handed to the reader rewritten
    const auto numbersWith = [](const std::string& d) {
        return R"({"v": {"d": )" + d + R"(, "f": 0, "i64": -9223372036854775808, "u64": 18446744073709551615, "i16": 0}})";
    };
    struct Case {
        std::string text;
        const char* error;  // nullptr: the text reads
        double d;           // read into fixture::Numbers when not NaN; else into a DeviceInfo
    };
    // NaN in the d column selects DeviceInfo as the target; a row for Numbers carries the expected
    // double there, or 0 when it expects an error.
    const double device = std::nan("");
    // The cut texts stop at places where a reader would want one more byte: inside a number, and
    // right after a backslash in a string. The last four rows begin with a whole byte order mark
    // or one of its bytes.
    const Case cases[] = {
        {infoText, nullptr, device},
        {numbersWith("0.1"), nullptr, 0.1},
        {numbersWith("7"), nullptr, 7},
        {numbersWith(longDigits), nullptr, std::strtod(longDigits.c_str(), nullptr)},
        {R"({"v": {"d": )" + longDigits, isObject, 0},  // cut in a number that is rewritten
        {R"({"v": {"d": 12)", isObject, 0},
        {R"({"value0": {"serial_number": "ab\)", isObject, device},
        {"\xEF\xBB\xBF" + infoText, isObject, device},
        {"\xEF" + infoText, isObject, device},
        {"\xBB" + infoText, isObject, device},
        {"\xBF" + infoText, isObject, device},
    };
    for (const auto& c : cases) {
        // Exactly as long as the text, with no NUL after it: a read past its end shows
        // under the sanitizers.
        const auto bytes = std::make_unique<char[]>(c.text.size());
        // Copies the characters without a terminator, so the view below has to carry the length
        // itself.
        std::memcpy(bytes.get(), c.text.data(), c.text.size());
        // The text at the start of a longer one that would not parse as a whole.
        const std::string longer = c.text + "} [5";
        // The second view ends in the middle of longer, where further characters follow. A reader
        // that ignored the view's length would run into "} [5" and fail, or take more digits into
        // a number. Both views borrow their bytes, so bytes and longer must live through this
        // loop.
        for (const std::string_view text :
             {std::string_view(bytes.get(), c.text.size()), std::string_view(longer).substr(0, c.text.size())}) {
            DeviceInfo d;
            fixture::Numbers n;
            // The error rows for DeviceInfo come first, and the plain c.error test after them can
            // then assume Numbers.
            if (c.error && std::isnan(c.d)) {
                EXPECT_THROW_TEXT(loadStateFromJSON(d, text), cereal::RapidJSONException, c.error) << c.text;
            } else if (c.error) {
                EXPECT_THROW_TEXT(loadStateFromJSON(n, text), cereal::RapidJSONException, c.error) << c.text;
            } else if (std::isnan(c.d)) {
                loadStateFromJSON(d, text);
                EXPECT_EQ(d, info) << c.text;
            } else {
                loadStateFromJSON(n, text);
                // Exact equality is meant: the rewritten long number must give the same double as
                // strtod gives for all of its digits.
                EXPECT_EQ(n.d, c.d) << c.text;
                EXPECT_EQ(n.i64, std::numeric_limits<std::int64_t>::min()) << c.text;
                EXPECT_EQ(n.u64, std::numeric_limits<std::uint64_t>::max()) << c.text;
            }
        }
    }
}

TEST(JsonState, LookupByNameAndTopLevelForms) {
    // Members are found by name, so reversed order is no obstacle, and "comment", which the record
    // does not have, is passed over.
    const std::string reversed = R"({"value0": {"daughter_board_num": 0, "device_type_name": "Tarn2DevKit",
        "logic_version": 1, "usb_device_address": 7, "usb_bus_number": 2, "serial_number": "A0001",
        "comment": "ignored"}})";
    // The outermost value may carry any name or be the first element of an array, and whitespace
    // around the document is accepted.
    const std::string forms[] = {
        reversed,
        R"({"state": {"serial_number": "A0001", "usb_bus_number": 2, "usb_device_address": 7, "logic_version": 1,
            "device_type_name": "Tarn2DevKit", "daughter_board_num": 0}})",
        R"([{"serial_number": "A0001", "usb_bus_number": 2, "usb_device_address": 7, "logic_version": 1,
            "device_type_name": "Tarn2DevKit", "daughter_board_num": 0}])",
        "  " + infoText + "\n\t",
    };
    for (const auto& text : forms) {
        DeviceInfo d;
        loadStateFromJSON(d, text);
        EXPECT_EQ(d, info) << text;
    }
    DeviceInfo d;
    // The first top-level member is taken even though a later one is called "value0". Had that
    // later one been chosen, the error would be a missing serial_number instead.
    EXPECT_THROW_TEXT(loadStateFromJSON(d, R"({"first": 5, "value0": {}})"), cereal::RapidJSONException, isObject);
}

TEST(JsonState, FailuresKeepWhatWasReadBefore) {
    DeviceInfo d;
    d.device_type_name = "old";
    // logic_version is missing. Members are read in the record's order, so the three before it are
    // already stored when the error comes, while device_type_name, present in the text but read
    // later, keeps "old".
    EXPECT_THROW_TEXT(loadStateFromJSON(d, R"({"value0": {"serial_number": "new", "usb_bus_number": 5,
        "usb_device_address": 6, "device_type_name": "x"}})"),
                      cereal::Exception, "JSON Parsing failed - provided NVP (logic_version) not found");
    EXPECT_EQ(d.serial_number, "new");
    EXPECT_EQ(d.usb_bus_number, 5u);
    EXPECT_EQ(d.usb_device_address, 6u);
    EXPECT_EQ(d.device_type_name, "old");

    // "5" is valid JSON but neither an object nor an array; the other texts do not parse. Trailing
    // commas, comments and characters after the document all count as errors.
    for (const std::string& text : std::vector<std::string>{"", "{", "[]x", "5", infoText + "x", "{\"value0\": 1,}", "// c\n{}"}) {
        DeviceInfo untouched;
        untouched.serial_number = "keep";
        EXPECT_THROW_TEXT(loadStateFromJSON(untouched, text), cereal::RapidJSONException, isObject) << text;
        EXPECT_EQ(untouched.serial_number, "keep");
    }
    // Both parse, but they hold no first value to read, which has an error text of its own.
    for (const std::string text : {"{}", "[]"}) {
        EXPECT_THROW_TEXT(loadStateFromJSON(d, text), cereal::Exception, trelk::emptyJsonNodeText) << text;
    }
    EXPECT_THROW_TEXT(loadStateFromJSON(d, R"({"value0": {}})"), cereal::Exception,
                      "JSON Parsing failed - provided NVP (serial_number) not found");
    // An array has no member names, so looking up serial_number fails in the same way as in an
    // empty object.
    EXPECT_THROW_TEXT(loadStateFromJSON(d, R"({"value0": []})"), cereal::Exception,
                      "JSON Parsing failed - provided NVP (serial_number) not found");

    OpenedDevice opened;
    // device_info is read before name, and 5 cannot be opened as a record.
    EXPECT_THROW_TEXT(loadStateFromJSON(opened, R"({"value0": {"device_info": 5, "name": "x"}})"),
                      cereal::RapidJSONException, isObject);
}

TEST(JsonState, VectorsOfNumbersReadEveryElementAsAMemberIsRead) {
    using Limits8 = std::numeric_limits<std::int8_t>;
    fixture::Vectors full;
    full.b = {true, false, true};
    full.i8 = {Limits8::min(), -1, 0, Limits8::max()};
    full.u16 = {0, 65535};
    full.i32 = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    full.u32 = {std::numeric_limits<std::uint32_t>::max()};
    full.i64 = {std::numeric_limits<std::int64_t>::min(), 5};
    full.u64 = {std::numeric_limits<std::uint64_t>::max(), 0};
    full.f = {0.1f, -3.5f};
    full.d = {0.1, -0.0, 1e300};
    full.nested = {{}, {1, 2}, {255}};
    full.after = 7;
    fixture::Vectors back;
    // Six elements against the four in the text: reading has to shrink the vector, not just
    // overwrite its start.
    back.i8 = {9, 9, 9, 9, 9, 9};
    loadStateFromJSON(back, saveStateToJSON(full));
    EXPECT_TRUE(back.tied() == full.tied());
    // Needed beside the comparison above, because -0.0 == 0.0 holds and a lost sign would go
    // unnoticed there.
    EXPECT_TRUE(std::signbit(back.d[1]));

    // One member's array; every other member empty.
    const auto withMember = [](const std::string& member, const std::string& value) {
        std::string text = R"({"v": {)";
        // Leaves out "after", which is appended last and needs no comma after it.
        for (const char* name : {"b", "i8", "u16", "i32", "u32", "i64", "u64", "f", "d", "nested"})
            text += std::string("\"") + name + "\": " + (member == name ? value : "[]") + ", ";
        return text + R"("after": 3}})";
    };
    struct Failure {
        const char* member;
        const char* value;
        const char* error;
    };
    // Elements have no name, so range errors lack the "of member" part. The same two checks apply
    // as for members: 128 passes the flag and fails the range of std::int8_t, while 2147483648,
    // one above the largest std::int32_t, already lacks the flag. An object in place of an array
    // fails IsArray(), but a scalar fails IsObject(), because it cannot be entered as a node at
    // all.
    const Failure failures[] = {
        {"i8", "[1, 128]", "Value 128 is outside the range -128 to 127"},
        {"i8", "[-129]", "Value -129 is outside the range -128 to 127"},
        {"i8", "[\"1\"]", kInt},
        {"u16", "[65536]", "Value 65536 is outside the range 0 to 65535"},
        {"u16", "[-1]", kUint},
        {"i32", "[2147483648]", kInt},
        {"u32", "[4294967296]", kUint},
        {"i64", "[9223372036854775808]", kInt64},
        {"u64", "[1.0]", kUint64},
        {"b", "[true, 1]", "rapidjson internal assertion failure: IsBool()"},
        {"f", "[null]", "rapidjson internal assertion failure: IsNumber()"},
        {"d", R"({"a": 1})", "rapidjson internal assertion failure: IsArray()"},
        {"d", "5", isObject},
        {"nested", "[[1], [2, 256]]", "Value 256 is outside the range 0 to 255"},
        {"nested", "[[1], 2]", isObject},
    };
    for (const auto& c : failures) {
        fixture::Vectors target;
        EXPECT_THROW_TEXT(loadStateFromJSON(target, withMember(c.member, c.value)), cereal::Exception, c.error)
            << c.member << " " << c.value;
        // The failure leaves the load at once, so the last member is not reached and keeps its
        // default.
        EXPECT_EQ(target.after, 0);
    }
    fixture::Vectors target;
    EXPECT_THROW_TEXT(loadStateFromJSON(target, withMember("i8", "[1, 2, 300, 4]")), cereal::Exception,
                      "Value 300 is outside the range -128 to 127");
    // The vector gets its full length of 4 before its elements are read: 1 and 2 are stored, 300
    // throws, and the last two places keep their zeros.
    EXPECT_EQ(target.i8, (std::vector<std::int8_t>{1, 2, 0, 0}));
    // Reuses the target with its four leftover elements: the empty array in this text has to clear
    // i8.
    loadStateFromJSON(target, withMember("b", "[false, true]"));
    EXPECT_EQ(target.b, (std::vector<bool>{false, true}));
    EXPECT_TRUE(target.i8.empty());
    EXPECT_EQ(target.after, 3);
}

TEST(JsonState, DoublesWriteShortestRoundTripText) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole values get ".0" so that they read back as doubles. Plain decimals reach from 0.000001
    // up to 1e20, which is written out in full; from 1e21 upward and at 1e-7 the exponent form
    // takes over, without a ".0".
    const Case cases[] = {
        {3, "3.0"},          {1e20, "100000000000000000000.0"}, {12.34, "12.34"},   {0.000001, "0.000001"},
        {1e21, "1e21"},      {1.234e33, "1.234e33"},            {1e-7, "1e-7"},     {1.25e-7, "1.25e-7"},
        {0.0, "0.0"},        {-0.0, "-0.0"},                    {-2.5, "-2.5"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},     {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) {
        fixture::Numbers n;
        n.d = c.value;
        const auto text = saveStateToJSON(n);
        // The comma and line break pin the end of the number; without them "0.0" would also be
        // found at the start of "0.000001".
        EXPECT_NE(text.find(std::string("\"d\": ") + c.text + ",\n"), std::string::npos) << text;
        fixture::Numbers back;
        loadStateFromJSON(back, text);
        // NaN equals nothing, itself included, so it needs its own test, and the sign is compared
        // apart because the two zeros are equal.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(back.d));
        else
            EXPECT_EQ(std::signbit(back.d), std::signbit(c.value));
        if (!std::isnan(c.value)) {
            EXPECT_EQ(back.d, c.value) << c.text;
        }
    }
    fixture::Numbers n;
    n.f = 0.1f;
    // The float is widened to a double and written with the digits that double needs, so 0.1f does
    // not appear as 0.1.
    EXPECT_NE(saveStateToJSON(n).find("\"f\": 0.10000000149011612"), std::string::npos);
    // The sum is 0.30000000000000004, which takes 17 significant digits; with fewer, a
    // neighbouring double would come back.
    n.d = 0.1 + 0.2;
    fixture::Numbers back;
    loadStateFromJSON(back, saveStateToJSON(n));
    EXPECT_EQ(back.d, n.d);
}

TEST(JsonState, ContainersWriteTheirDocuments) {
    fixture::Containers empty;
    // A std::array is written as an object with numbered names, not as a JSON array. Vectors and
    // sets become arrays, a map becomes an array of key and value objects, and an optional writes
    // a "nullopt" flag, followed by "data" only when it holds a value.
    EXPECT_EQ(saveStateToJSON(empty), R"({
    "value0": {
        "fixed": {
            "value0": 0,
            "value1": 0,
            "value2": 0
        },
        "flags": [],
        "set": [],
        "map": [],
        "maybe": {
            "nullopt": true
        }
    }
})");
    fixture::Containers full;
    full.fixed = {1, 2, 3};
    full.flags = {true, false};
    full.set = {3, 1};
    full.map = {{"a", 1}};
    full.maybe = 9;
    const auto text = saveStateToJSON(full);
    EXPECT_NE(text.find(R"("map": [
            {
                "key": "a",
                "value": 1
            }
        ])"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("maybe": {
            "nullopt": false,
            "data": 9
        })"),
              std::string::npos)
        << text;
    fixture::Containers back;
    // The entry "z" is not in the text, so it has to be gone after loading: a map is replaced, not
    // merged.
    back.map = {{"z", 0}};
    loadStateFromJSON(back, text);
    EXPECT_EQ(back.fixed, full.fixed);
    EXPECT_EQ(back.flags, full.flags);
    EXPECT_EQ(back.set, full.set);
    EXPECT_EQ(back.map, full.map);
    EXPECT_EQ(back.maybe, full.maybe);

    // Continues a document straight after the value of "fixed" and closes both objects, so the
    // pieces before it must leave them open.
    const std::string rest = R"(, "flags": [], "set": [], "map": [], "maybe": {"nullopt": true}}})";
    // The array takes its values by position: the names x, y and z do not matter, and a fourth
    // element is left unread.
    for (const std::string fixed : {R"({"x": 4, "y": 5, "z": 6})", "[4, 5, 6]", "[4, 5, 6, 7]"}) {
        fixture::Containers c;
        loadStateFromJSON(c, R"({"value0": {"fixed": )" + fixed + rest);
        EXPECT_EQ(c.fixed, (std::array<std::uint16_t, 3>{4, 5, 6})) << fixed;
    }
    fixture::Containers c;
    // Two elements cannot fill three places, so this is an error and not a partly filled array.
    EXPECT_THROW(loadStateFromJSON(c, R"({"value0": {"fixed": [4, 5])" + rest), cereal::Exception);
    EXPECT_THROW_TEXT(loadStateFromJSON(c, R"({"value0": {"fixed": [])" + rest), cereal::Exception,
                      trelk::emptyJsonNodeText);
    // "maybe" is absent from this text, which does no harm because flags fails before it would be
    // looked up.
    EXPECT_THROW_TEXT(
        loadStateFromJSON(c, R"({"value0": {"fixed": [1, 2, 3], "flags": {"a": true}, "set": [], "map": []}})"),
        cereal::RapidJSONException, "rapidjson internal assertion failure: IsArray()");
    // The flag promises a value, so "data" becomes a required member.
    EXPECT_THROW_TEXT(loadStateFromJSON(c, R"({"value0": {"fixed": [1, 2, 3], "flags": [], "set": [], "map": [],
        "maybe": {"nullopt": false}}})"),
                      cereal::Exception, "JSON Parsing failed - provided NVP (data) not found");
    EXPECT_THROW_TEXT(loadStateFromJSON(c, R"({"value0": {"fixed": [1, 2, 3], "flags": [2], "set": [], "map": []}})"),
                      cereal::RapidJSONException, "rapidjson internal assertion failure: IsBool()");
}

TEST(JsonState, ZeroWithAnyExponentReadsAsZero) {
    // The exponents lie far outside a double's range, yet a zero mantissa keeps the value zero,
    // neither overflowing nor failing. The sign still counts.
    for (const char* zero : {"0e52", "-0E400", "0.000e-999", "0e+7", "0.000000000000000000000000000000", "-0.0"}) {
        fixture::Numbers n;
        // Starts away from zero, so a member that was never written cannot pass for one that was
        // read as 0.
        n.d = 5;
        loadStateFromJSON(n, std::string(R"({"v": {"d": )") + zero + R"(, "f": 0, "i64": 0, "u64": 0, "i16": 0}})");
        EXPECT_EQ(n.d, 0.0) << zero;
        EXPECT_EQ(std::signbit(n.d), zero[0] == '-') << zero;
    }
    // These break the JSON number grammar: no digit after the point, a second leading zero, no
    // digit after the minus sign or after the exponent mark.
    for (const char* invalid : {"0.", "0.e5", "00.0e5", "-", "0e"}) {
        fixture::Numbers n;
        EXPECT_THROW(loadStateFromJSON(n, std::string(R"({"v": {"d": )") + invalid + "}}"), cereal::Exception)
            << invalid;
    }
    fixture::Numbers n;
    // Zero again, but written with a fraction and an exponent, which makes it a double and unfit
    // for an integer member.
    EXPECT_THROW(loadStateFromJSON(n, R"({"v": {"d": 0, "f": 0, "i64": 0.0e9, "u64": 0, "i16": 0}})"),
                 cereal::RapidJSONException);
    loadStateFromJSON(n, R"({"v": {"d": 1.0e0, "f": -10.0E-0, "i64": 0, "u64": 0, "i16": 0}})");
    EXPECT_EQ(n.d, 1.0);
    EXPECT_EQ(n.f, -10.0f);
    DeviceInfo d;
    // The escaped quote does not end the string, so both number-like parts are still inside it and
    // have to come back unchanged.
    loadStateFromJSON(d, infoWith("serial_number", R"("0e52 \" 1e5")"));
    EXPECT_EQ(d.serial_number, "0e52 \" 1e5");
}

TEST(JsonState, HostileDocumentsFailCleanly) {
    DeviceInfo d;
    fixture::Numbers n;
    // Digits beyond what a double can hold must still round to the nearest one, and 1e-99999, too
    // small for any double, becomes 0.
    for (const auto& [number, value] : std::vector<std::pair<std::string, double>>{
             {"1." + std::string(2000, '3') + "e-5", 1.3333333333333333e-5},
             {"2333.3333000000000000742000000000999900000000000000000000000000000000000", 2333.3333},
             {"123456789012345678901234567890", 1.2345678901234568e29},
             {"1e-99999", 0.0},
             {"0.1000000000000000055511151231257827", 0.1}}) {
        loadStateFromJSON(n, R"({"v": {"d": )" + number + R"(, "f": 0, "i64": 0, "u64": 0, "i16": 0}})");
        EXPECT_EQ(n.d, value) << number;
    }
    // The magnitudes are about 1e99999, 1e400 and 2.4e401, all above the largest double, near
    // 1.8e308. The last one needs its 101 leading digits and its zero-padded exponent taken
    // together, since 301 alone would still fit. Overflow is an error here, not an infinity.
    for (const std::string& tooBig : std::vector<std::string>{"1e99999", "-" + std::string(400, '9') + ".5", "2" + std::string(100, '4') + ".1e00301"})
        EXPECT_THROW(loadStateFromJSON(n, R"({"v": {"d": )" + tooBig + R"(, "f": 0, "i64": 0, "u64": 0, "i16": 0}})"),
                     cereal::RapidJSONException)
            << tooBig;
    // A zero with one exponent reads as zero, but a second exponent is not part of a number.
    EXPECT_THROW(loadStateFromJSON(n, R"({"v": {"d": 0e50e52}})"), cereal::RapidJSONException);
    // NaN and Infinity take no fraction or exponent; alone, and in strings, they read.
    const auto numbersWith = [](const std::string& d) {
        return R"({"v": {"d": )" + d + R"(, "f": 0, "i64": 0, "u64": 0, "i16": 0}})";
    };
    for (const std::string& literal : {"NaN.5", "-Infinity.0", "Infe5", "NaNE-2", "-NaN.0000000000000000000000001e-334",
                                       "Infinitye5000000001000000000000000000000000", "NaN.", "1NaN.0"}) {
        fixture::Numbers untouched;
        EXPECT_THROW_TEXT(loadStateFromJSON(untouched, numbersWith(literal)), cereal::RapidJSONException, isObject)
            << literal;
    }
    for (const auto& [literal, value] : std::vector<std::pair<std::string, double>>{
             {"NaN", std::numeric_limits<double>::quiet_NaN()},
             {"-Infinity", -std::numeric_limits<double>::infinity()},
             {"Inf", std::numeric_limits<double>::infinity()}}) {
        loadStateFromJSON(n, numbersWith(literal) + " ");
        EXPECT_TRUE(std::isnan(value) ? std::isnan(n.d) : n.d == value) << literal;
    }
    loadStateFromJSON(d, infoWith("serial_number", R"("NaN.5 Infe5")"));
    EXPECT_EQ(d.serial_number, "NaN.5 Infe5");
    // 200000 open brackets that are never closed. Nesting this deep could exhaust the stack of a
    // parser that recurses at each level, so the test requires an exception instead.
    const std::string deep(200000, '[');
    EXPECT_THROW(loadStateFromJSON(d, deep), cereal::Exception);
    EXPECT_THROW(loadStateFromJSON(d, "{\"value0\": " + deep), cereal::Exception);
    // Balanced this time, so the text is well-formed JSON. The record still finds an array where
    // it needs named members, and the call has to end in a cereal::Exception either way.
    std::string nested = "{\"value0\": ";
    for (int i = 0; i < 100000; ++i) nested += "[";
    for (int i = 0; i < 100000; ++i) nested += "]";
    nested += "}";
    EXPECT_THROW(loadStateFromJSON(d, nested), cereal::Exception);
}

TEST(JsonState, TextsReadAlikeAtEveryNestingDepth) {
    // The record's members sit beside a member nested `depth` brackets deep, with a string
    // of brackets that are not nesting; shallow and deep texts take different parses.
    for (const std::size_t depth : {1, 61, 62, 63, 64, 65, 300}) {
        // An integer, a fraction and an underflowing exponent, placed both in the record and at
        // the innermost level of the nesting.
        for (const std::string number : {"7", "2.5", "1e-99999"}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", " + number);
            const std::string members = R"({"v": {"d": )" + number + R"(, "f": 0, "i64": -3, "u64": 0, "i16": 0}, )";
            // The string holds 200 opening brackets that have no partner, so anything that counts
            // depth has to skip strings. With the outer object and the pad array, the number lies
            // depth + 2 levels deep, which is 64 for a depth of 62. The pad array is left open for
            // the callers below to close.
            const std::string pad = R"("pad": [")" + std::string(100, '{') + std::string(100, '[') + "\", " +
                                    std::string(depth, '[') + number + std::string(depth, ']');
            fixture::Numbers n;
            loadStateFromJSON(n, members + pad + "]}");
            EXPECT_EQ(n.d, std::strtod(number.c_str(), nullptr));
            EXPECT_EQ(n.i64, -3);
            fixture::Numbers untouched;
            // Leaving out the pad's closing bracket makes the text wrong only at its very end. The
            // record's members come before that, yet i64 stays 0, so the whole text has to parse
            // before a member is stored.
            EXPECT_THROW_TEXT(loadStateFromJSON(untouched, members + pad + "}"), cereal::RapidJSONException, isObject);
            EXPECT_EQ(untouched.i64, 0);
        }
    }
}

// Values written and read directly and through the archive library's own search for a
// serializer: `T` directly, `Library` (the same value, or a twin with the library's member
// forms) through the library.
template <class T>
void writeDirect(cereal::JSONOutputArchive& archive, const void* value) {
    // The void pointer gives this function the signature that saveJson takes, which lets the two
    // writers be swapped. The cast is unchecked: T must be the type of the object the pointer was
    // made from.
    trelk::detail::writeJson(archive, *static_cast<const T*>(value));
}
template <class T>
void writeByLibrary(cereal::JSONOutputArchive& archive, const void* value) {
    archive(*static_cast<const T*>(value));
}
template <class T>
void readDirect(cereal::JSONInputArchive& archive, void* value) {
    trelk::detail::readJson(archive, *static_cast<T*>(value));
}
template <class T>
void readByLibrary(cereal::JSONInputArchive& archive, void* value) {
    archive(*static_cast<T*>(value));
}

// What reading `text` into a fresh T gives: the exception and its text, if any, and the
// value as it was left, written again.
template <class T>
std::string readOutcome(const std::string& text, void (*read)(cereal::JSONInputArchive&, void*),
                        void (*write)(cereal::JSONOutputArchive&, const void*)) {
    T value{};
    std::string failure = "none";
    try {
        // loadJson hands the address of value on to read, so the T of the read and write functions
        // has to be the T of this function.
        trelk::detail::loadJson(text, read, &value);
    } catch (const std::exception& e) {
        // The type's name is part of the result, so two exceptions with equal text but different
        // types count as different.
        failure = std::string(typeid(e).name()) + ": " + e.what();
    }
    // The value is written even after a failure, which makes a partly read state part of the
    // comparison.
    return failure + "\n" + trelk::detail::saveJson(write, &value);
}

// Texts near a written one: cut after every line, and every value (a whole node, for one
// that opens one) replaced by values of other kinds, out of range, or a long array; every
// name misspelt.
std::vector<std::string> textsNear(const std::string& text) {
    std::vector<std::string> lines;
    // The bound includes text.size(), so the last line is taken although no line break follows it.
    // find then returns npos, min turns that into the text's end, and at moves past it and ends
    // the loop.
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    const auto join = [&](std::size_t from, std::size_t to) {
        std::string joined;
        for (std::size_t i = from; i < to; ++i) joined += lines[i] + "\n";
        return joined;
    };
    std::string longArray = "[0";
    for (int i = 0; i < 5000; ++i) longArray += ", 1";
    longArray += "]";
    // Chosen to miss or overflow integer types at different widths, to be of the wrong kind, or to
    // look almost right, as {"data": 3} does for an optional without its flag.
    const std::string others[] = {"\"x\"", "-1", "300", "70000", "4294967296", "-9223372036854775809", "1.5",
                                  "true", "null", "[]", "{}", "[1, 2]", "{\"a\": 1}", "{\"data\": 3}", longArray};
    std::vector<std::string> near;
    // The first cut, for i = 0, is the empty text; the uncut text is not among them.
    for (std::size_t i = 0; i < lines.size(); ++i) near.push_back(join(0, i));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) continue;
        // Finds the quote that closes the name; the value begins three characters on. In a line of
        // four spaces and "mode": 2, the quote is at 9 and the 2 at 12. A line without a name,
        // such as an array element, starts its value at the indent.
        const std::size_t colon = line.find("\": ");
        const std::size_t start = colon == std::string::npos ? indent : colon + 3;
        // Lines that only close a node have no value to replace.
        if (start >= line.size() || line[start] == '}' || line[start] == ']') continue;
        if (colon != std::string::npos) {
            std::string misspelt = line;
            // Inserted before the closing quote, so "mode" becomes "mode_" and the document still
            // parses; only the lookup by name can fail.
            misspelt.insert(colon, "_");
            near.push_back(join(0, i) + misspelt + "\n" + join(i + 1, lines.size()));
        }
        // The lines the value takes: up to the line that closes it, for a node.
        std::size_t last = i;
        // Keeps the comma after the replaced value, so that the text around the new value stays
        // well-formed.
        std::string tail = line.back() == ',' ? "," : "";
        // The printed text is indented, so a node spread over several lines is closed by the next
        // line with the indent of its first. The loop stops before that line, and the step after
        // it moves onto it.
        if (line[start] == '{' || line[start] == '[') {
            while (last + 1 < lines.size() && lines[last + 1].find_first_not_of(' ') != indent) ++last;
            ++last;
            if (last >= lines.size()) continue;
            // For a node, the comma stands after the closing bracket, not on the line that opened
            // it.
            tail = lines[last].back() == ',' ? "," : "";
        }
        for (const std::string& other : others)
            near.push_back(join(0, i) + line.substr(0, start) + other + tail + "\n" + join(last + 1, lines.size()));
    }
    return near;
}

// The library's output serves as the reference. The direct writer has to give the same text, the
// direct reader has to take it and write it again unchanged, and then both readers get each
// altered text and have to agree on exception, message and remaining value. byLibrary must hold
// the same data as value, or the first comparison already fails.
template <class T, class Library = T>
void expectTheLibrarysJson(const T& value, const Library& byLibrary) {
    SCOPED_TRACE(testing::internal::GetTypeName<T>());
    const std::string written = trelk::detail::saveJson(&writeByLibrary<Library>, &byLibrary);
    ASSERT_EQ(trelk::detail::saveJson(&writeDirect<T>, &value), written);
    EXPECT_EQ(readOutcome<T>(written, &readDirect<T>, &writeDirect<T>), "none\n" + written);
    // The assertion leaves this helper at the first text that differs, so one fault does not print
    // a message for each of the many texts.
    for (const std::string& text : textsNear(written))
        ASSERT_EQ(readOutcome<T>(text, &readDirect<T>, &writeDirect<T>),
                  readOutcome<Library>(text, &readByLibrary<Library>, &writeByLibrary<Library>))
            << text;
}
// Uses the value itself on both sides, for types that the library can handle without a twin.
template <class T>
void expectTheLibrarysJson(const T& value) {
    expectTheLibrarysJson(value, value);
}

// Containers, alone, nested and in records, take the text, values and errors of the archive
// library's own forms of them.
TEST(JsonState, ContainersTakeTheLibrarysForms) {
    using fixture::Speed;
    fixture::Modes modes{Speed::fast, fixture::Bare{-4}, {1, 250}};
    fixture::Gears gears{{modes, {}}, {{3, Speed::slow}, {-1, std::nullopt}}, Speed::fast};
    // Copied from gears, so the two start equal; a later change to either has to be made in both.
    fixture::GearsByHand byHand{gears.modes, gears.byNumber, gears.either};
    expectTheLibrarysJson(gears, byHand);
    // Moves the variant to its other alternative, so its stored index changes along with the kind
    // of its data.
    gears.either = 12;
    byHand.either = 12;
    expectTheLibrarysJson(gears, byHand);
    // Without the twin: here the library has to find a serializer for the reflected type itself.
    expectTheLibrarysJson(gears);
    expectTheLibrarysJson(std::vector<fixture::Modes>{modes, {}});

    fixture::Vectors vectors;
    vectors.b = {true, false};
    vectors.i8 = {-128, 127};
    vectors.u16 = {65535};
    vectors.i64 = {-5};
    vectors.f = {0.25f};
    vectors.d = {1e300, -0.0};
    vectors.nested = {{1, 2}, {}};
    expectTheLibrarysJson(vectors);
    fixture::Containers containers{{1, 2, 3}, {true}, {4, 5}, {{"k", 6}}, std::uint8_t(7)};
    expectTheLibrarysJson(containers);
    expectTheLibrarysJson(fixture::Numbers{-1.5, 2.5f, -7, 8, -9});

    expectTheLibrarysJson(std::vector<std::optional<std::string>>{"a", std::nullopt, ""});
    expectTheLibrarysJson(std::array<std::vector<bool>, 2>{{{true, false}, {}}});
    expectTheLibrarysJson(std::variant<std::int32_t, std::string, std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9}));
    expectTheLibrarysJson(std::variant<std::int32_t, std::string, std::vector<std::uint8_t>>("text"));
    expectTheLibrarysJson(std::make_tuple(Speed::fast, std::make_pair(std::uint8_t(9), std::string("pq")),
                                          std::vector<char>{'x'}, std::vector<double>{0.5}, std::int16_t(-300)));
    expectTheLibrarysJson(std::optional<std::vector<std::vector<std::int16_t>>>({{1, -2}, {}}));
    expectTheLibrarysJson(std::optional<std::vector<std::vector<std::int16_t>>>());
    // Covers an alternative without data, std::monostate, next to an enumeration and an array.
    expectTheLibrarysJson(std::vector<std::variant<Speed, std::array<std::int8_t, 2>, std::monostate>>{
        Speed::slow, std::array<std::int8_t, 2>{-1, 1}, std::monostate{}});
    expectTheLibrarysJson(std::vector<std::map<std::uint8_t, std::optional<std::uint16_t>>>{{{1, 2}, {3, std::nullopt}}});
    // 2^63 is one above the largest std::int64_t, so it comes through only if it is handled as
    // unsigned.
    expectTheLibrarysJson(std::make_pair(std::vector<Speed>{Speed::fast, Speed::slow}, std::uint64_t(1) << 63));
    expectTheLibrarysJson(std::array<std::optional<fixture::Numbers>, 2>{fixture::Numbers{1, 2, 3, 4, 5}, std::nullopt});
    expectTheLibrarysJson(std::make_tuple(true, 'c', std::int64_t(-1), std::uint32_t(7), 0.1f, std::string("s\"")));
}

struct Throws {
    Throws() = default;
    // Declaring a copy constructor suppresses the implicit move constructor, so constructing from
    // a temporary ends up here and throws as well.
    Throws(const Throws&) { throw std::runtime_error("copy"); }
    Throws& operator=(const Throws&) = default;
    template <class Archive>
    void serialize(Archive&) {}
};

// A variant with no value writes its index, then refuses, as through the library.
TEST(JsonState, AValuelessVariantIsRefusedAfterItsIndex) {
    std::variant<int, Throws> valueless;
    // emplace destroys the int before it builds the new alternative. The constructor then throws,
    // and the variant is left holding nothing.
    EXPECT_THROW(valueless.emplace<1>(Throws{}), std::runtime_error);
    ASSERT_TRUE(valueless.valueless_by_exception());
    // The archives live in inner scopes because the JSON document is finished when an archive is
    // destroyed; the streams are compared after that.
    std::ostringstream direct, library;
    {
        cereal::JSONOutputArchive archive(direct);
        EXPECT_THROW(trelk::detail::writeJson(archive, valueless), std::bad_variant_access);
    }
    {
        cereal::JSONOutputArchive archive(library);
        EXPECT_THROW(archive(valueless), std::bad_variant_access);
    }
    EXPECT_EQ(direct.str(), library.str());
}

}  // namespace

namespace {

// Takes at most `room` characters.
class RoomBuf : public std::streambuf {
public:
    // No put area is set up, so each character goes through overflow and the limit applies to the
    // exact character.
    explicit RoomBuf(std::size_t room) : room_(room) {}
    std::string taken;

protected:
    int_type overflow(int_type c) override {
        // Returning eof is how a buffer reports failure, and the stream answers by setting badbit.
        // With room 1 the first character is taken and the second refused.
        if (traits_type::eq_int_type(c, traits_type::eof()) || taken.size() >= room_) return traits_type::eof();
        taken += traits_type::to_char_type(c);
        return c;
    }

private:
    std::size_t room_;
};

// The writer's characters reach the stream as its put would put them: the same text,
// and the same state, on a stream that fills up or failed before.
TEST(JsonState, TheWriterPutsAsTheStreamsPutDoes) {
    const std::string text = saveStateToJSON(info);
    // Room for nothing, for one character, for a part, for all but the last character, and for
    // exactly the whole text, where no failure may appear.
    for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{40}, text.size() - 1, text.size()}) {
        for (const bool failedBefore : {false, true}) {
            SCOPED_TRACE("room " + std::to_string(room) + (failedBefore ? ", failed before" : ""));
            RoomBuf written(room), put(room);
            std::ostream writerStream(&written), putStream(&put);
            if (failedBefore) {
                // On a stream that has already failed, put stores nothing, so the writer must not
                // slip characters past the state into the buffer.
                writerStream.setstate(std::ios_base::failbit);
                putStream.setstate(std::ios_base::failbit);
            }
            {
                // The scope ends before the comparison, because destroying the archive writes the
                // end of the document and flushes.
                cereal::JSONOutputArchive archive(writerStream);
                trelk::detail::writeJson(archive, info);
            }
            // The writer flushes the stream at the end of the document.
            for (const char c : text) putStream.put(c);
            putStream.flush();
            EXPECT_EQ(written.taken, put.taken);
            EXPECT_EQ(writerStream.rdstate(), putStream.rdstate());
        }
    }
    // A stream built without a buffer starts with badbit set. Writing must cope with the null
    // buffer and leave that bit in place.
    std::ostream noBuffer(nullptr);
    cereal::JSONOutputArchive archive(noBuffer);
    trelk::detail::writeJson(archive, info);
    EXPECT_TRUE(noBuffer.bad());
}

}  // namespace
