/*
 * Checks trelk/type_info.hpp through its two entry points: typeName, compared with exact literals
 * in g++'s spelling, and getTypeInfo, whose meta word, equality and printed form are tested. The
 * tests share no state, so they can run in any order.
 */
#include "trelk/type_info.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace fixture {
struct X {};
enum class E : std::uint8_t { a };
}  // namespace fixture

namespace {

using trelk::traits::getTypeInfo;
using trelk::traits::TypeInfo;

TEST(TypeInfo, NamesAsTheCompilerSpellsThem) {
    EXPECT_EQ(typeName<unsigned long>(), "long unsigned int");
    EXPECT_EQ(typeName<unsigned short>(), "short unsigned int");
    EXPECT_EQ(typeName<long>(), "long int");
    // The alias is resolved to the template behind it. Its traits and allocator are left out here
    // but appear once the string is an argument, as in the FunctionParams case below.
    EXPECT_EQ(typeName<std::string>(), "std::basic_string<char>");
    EXPECT_EQ(typeName<std::vector<unsigned int>>(), "std::vector<unsigned int>");
    EXPECT_EQ((typeName<std::array<unsigned int, 8>>()), "std::array<unsigned int, 8>");
    EXPECT_EQ((typeName<std::pair<unsigned short, unsigned short>>()),
              "std::pair<short unsigned int, short unsigned int>");
    // An empty pack still prints its brackets.
    EXPECT_EQ(typeName<trelk::FunctionParams<>>(), "trelk::FunctionParams<>");
    EXPECT_EQ(typeName<trelk::FunctionParams<unsigned long>>(), "trelk::FunctionParams<long unsigned int>");
    EXPECT_EQ((typeName<trelk::FunctionParams<std::string, fixture::X>>()),
              "trelk::FunctionParams<std::basic_string<char, std::char_traits<char>, std::allocator<char> >, "
              "fixture::X>");
    EXPECT_EQ(typeName<const std::vector<double>&>(), "const std::vector<double>&");
}

TEST(TypeInfo, CategoryFlags) {
    struct Case {
        TypeInfo info;
        std::uint32_t meta;
    };
    // An enum has its own word, 1835072, not the 983048 of the integers, although its underlying
    // type is an integer. std::string and FunctionParams<> share one word, so meta cannot tell
    // class types apart.
    const Case cases[] = {
        {getTypeInfo<bool>(), 983048},         {getTypeInfo<unsigned long>(), 983048},
        {getTypeInfo<double>(), 983056},       {getTypeInfo<float>(), 983056},
        {getTypeInfo<void>(), 65538},          {getTypeInfo<fixture::E>(), 1835072},
        {getTypeInfo<std::string>(), 1573120}, {getTypeInfo<trelk::FunctionParams<>>(), 1573120},
        {getTypeInfo<fixture::X&>(), 1053696}, {getTypeInfo<const std::vector<double>&>(), 9442304},
    };
    for (const auto& c : cases) EXPECT_EQ(c.info.meta, c.meta) << c.info();
    EXPECT_EQ(getTypeInfo<void>().name, "void");
}

TEST(TypeInfo, EqualityAndPrintableForm) {
    EXPECT_EQ(getTypeInfo<unsigned long>()(), "trelk::traits::TypeInfo {name = long unsigned int, meta = 983048}");
    const TypeInfo none;
    EXPECT_EQ(none(), "trelk::traits::TypeInfo {name = , meta = 4294967295}");
    // Two default objects never match, so equality cannot serve as a test for an unset TypeInfo.
    EXPECT_FALSE(none == none);
    EXPECT_EQ(getTypeInfo<int>().meta, getTypeInfo<unsigned int>().meta);
    EXPECT_FALSE(getTypeInfo<int>() == getTypeInfo<unsigned int>());
    // Neither meta nor rtti is enough alone: int and unsigned int agree in the first, X& and X in
    // the second, yet both pairs must compare unequal.
    EXPECT_EQ(getTypeInfo<fixture::X&>().rtti, getTypeInfo<fixture::X>().rtti);
    EXPECT_FALSE(getTypeInfo<fixture::X&>() == getTypeInfo<fixture::X>());
    EXPECT_FALSE(getTypeInfo<const fixture::X&>() == getTypeInfo<fixture::X&>());
    EXPECT_FALSE(getTypeInfo<trelk::FunctionParams<>>() == getTypeInfo<trelk::FunctionParams<unsigned long>>());
    // Separate calls for one type give equal results, so callers may compare values without
    // keeping a particular object.
    EXPECT_TRUE(getTypeInfo<std::vector<int>>() == getTypeInfo<std::vector<int>>());
}

}  // namespace
