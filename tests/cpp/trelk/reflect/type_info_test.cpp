/*
 * Checks how types are described at run time: the text typeName and gnuName give for a type, the
 * rewriting gnuSpelling does on Clang's text, and the name, meta and rtti held by a TypeInfo. Name
 * cases go through expectName, which holds both name functions to one literal, while gnuSpelling
 * is fed plain strings and so gets the same input under every compiler. Literals are compared
 * exactly, spaces included.
 */
#include "trelk/reflect/type_info.hpp"
#include "trelk/reflect/type_spelling.hpp"

#include <gtest/gtest.h>

#include <any>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace fixture {
struct X {};
enum class E : std::uint8_t { a };
// The default for U shows whether a spelling keeps default arguments: Defaulted<long> alone is
// "Defaulted<long int>", but as an argument of another template it is "Defaulted<long int, int>".
template <class T, class U = int>
struct Defaulted {};
template <class T, int N>
struct Sized {};
// A name for Inner has to carry the arguments of the enclosing template as well as its own.
template <class T>
struct Outer {
    template <class U>
    struct Inner {};
};
}  // namespace fixture

namespace {

// The unnamed namespace has no name to print: g++ writes {anonymous} where Clang writes (anonymous
// namespace).
struct Local {};

using trelk::traits::getTypeInfo;
using trelk::traits::TypeInfo;

// Names are g++'s spelling whichever compiler built the program; gnuName is how a
// program built by another compiler spells them, checked here under every compiler.
template <class T>
void expectName(std::string_view name) {
    // A failure is reported at these lines, not at the caller's, so the printed strings are what
    // identify the type.
    EXPECT_EQ(typeName<T>(), name);
    EXPECT_EQ(trelk::detail::gnuName<T>(), name);
}

TEST(TypeInfo, NamesAsGnuSpellsThem) {
    expectName<unsigned long>("long unsigned int");
    expectName<unsigned short>("short unsigned int");
    expectName<long>("long int");
    expectName<long long>("long long int");
    expectName<unsigned long long>("long long unsigned int");
    expectName<short>("short int");
    expectName<unsigned>("unsigned int");
    expectName<signed char>("signed char");
    expectName<long double>("long double");
    expectName<std::string>("std::basic_string<char>");
    expectName<std::vector<unsigned int>>("std::vector<unsigned int>");
    // Defaults are left out of the outermost template only; templates among its
    // arguments are spelled in full.
    expectName<std::vector<std::string>>(
        "std::vector<std::basic_string<char, std::char_traits<char>, std::allocator<char> > >");
    expectName<std::vector<std::vector<int>>>("std::vector<std::vector<int, std::allocator<int> > >");
    expectName<std::array<unsigned int, 8>>("std::array<unsigned int, 8>");
    expectName<std::pair<unsigned short, unsigned short>>("std::pair<short unsigned int, short unsigned int>");
    // The map's own comparator and allocator are defaults and disappear; the key is an argument,
    // so its traits and allocator stay.
    expectName<std::map<std::string, long>>(
        "std::map<std::basic_string<char, std::char_traits<char>, std::allocator<char> >, long int>");
    expectName<std::optional<std::string>>(
        "std::optional<std::basic_string<char, std::char_traits<char>, std::allocator<char> > >");
    expectName<std::function<void(int)>>("std::function<void(int)>");
    expectName<fixture::X>("fixture::X");
    expectName<fixture::E>("fixture::E");
    expectName<fixture::Defaulted<std::string>>(
        "fixture::Defaulted<std::basic_string<char, std::char_traits<char>, std::allocator<char> > >");
    expectName<fixture::Defaulted<fixture::Defaulted<long>>>("fixture::Defaulted<fixture::Defaulted<long int, int> >");
    // A second argument that differs from the default is kept even on the outermost template.
    expectName<fixture::Defaulted<long, long>>("fixture::Defaulted<long int, long int>");
    expectName<fixture::Sized<unsigned long, 3>>("fixture::Sized<long unsigned int, 3>");
    expectName<fixture::Outer<long>::Inner<short>>("fixture::Outer<long int>::Inner<short int>");
    expectName<Local>("{anonymous}::Local");
    // const and & do not count as a level: the vector under them is still outermost and drops its
    // allocator.
    expectName<const std::vector<double>&>("const std::vector<double>&");
    expectName<std::string&&>("std::basic_string<char>&&");
    expectName<const char* const&>("const char* const&");
    expectName<const std::any*>("const std::any*");
    // Array bounds and pointer declarators are set off by a space, unlike the parameter list in
    // std::function<void(int)> above.
    expectName<int[3]>("int [3]");
    expectName<void (*)(int)>("void (*)(int)");
    // The arguments of a variadic template are spelled in full, defaults too.
    expectName<trelk::FunctionParams<>>("trelk::FunctionParams<>");
    expectName<trelk::FunctionParams<unsigned long>>("trelk::FunctionParams<long unsigned int>");
    expectName<trelk::FunctionParams<std::string, fixture::X>>(
        "trelk::FunctionParams<std::basic_string<char, std::char_traits<char>, std::allocator<char> >, fixture::X>");
    // Nothing is dropped inside the pack: the vector keeps its allocator even behind a const
    // reference, and Defaulted<short> shows its int.
    expectName<trelk::FunctionParams<const std::vector<long>&, fixture::Defaulted<short>>>(
        "trelk::FunctionParams<const std::vector<long int, std::allocator<long int> >&, "
        "fixture::Defaulted<short int, int> >");
    expectName<std::variant<std::string, int>>(
        "std::variant<std::basic_string<char, std::char_traits<char>, std::allocator<char> >, int>");
    // The outer vector still omits its own allocator. The four closing brackets belong to
    // allocator<char>, basic_string, tuple and vector.
    expectName<std::vector<std::tuple<std::string>>>(
        "std::vector<std::tuple<std::basic_string<char, std::char_traits<char>, std::allocator<char> > > >");
}

TEST(TypeInfo, ClangSpellingsRewritten) {
    // gnuSpelling works on text alone, so it cannot add default arguments: the nested vector gains
    // only the space in "> >". Words have to match whole, which leaves longest and unsigned_value
    // intact, and signed char and long double must not gain an int.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"unsigned long", "long unsigned int"},
        {"const unsigned short &", "const short unsigned int&"},
        {"std::pair<long long, unsigned long long>", "std::pair<long long int, long long unsigned int>"},
        {"std::vector<std::vector<int>>", "std::vector<std::vector<int> >"},
        {"char *const", "char* const"},
        {"const char *const &", "const char* const&"},
        {"int[3]", "int [3]"},
        {"int (int, double)", "int(int, double)"},
        {"void (*)(int)", "void (*)(int)"},
        {"const int (&)[3]", "const int (&)[3]"},
        {"(anonymous namespace)::Local", "{anonymous}::Local"},
        {"signed char", "signed char"},
        {"long double", "long double"},
        {"ns::longest::unsigned_value", "ns::longest::unsigned_value"},
        {"fixture::Sized<long, 3>", "fixture::Sized<long int, 3>"},
    };
    for (const auto& [clang, gnu] : cases) {
        EXPECT_EQ(trelk::detail::gnuSpelling(clang), gnu) << clang;
        // Text already in g++'s form has to pass through unchanged, so applying the rewrite twice
        // is harmless.
        EXPECT_EQ(trelk::detail::gnuSpelling(gnu), gnu) << gnu;
    }
}

TEST(TypeInfo, EachTypeCarriesItsCategoryFlags) {
    struct Case {
        TypeInfo info;
        std::uint32_t meta;
    };
    // Each number is the whole flag word, so changing the value of one flag can break several
    // rows. bool shares its word with unsigned long, and float with double: meta gives a category,
    // not an exact type.
    const Case cases[] = {
        {getTypeInfo<bool>(), 983048},         {getTypeInfo<unsigned long>(), 983048},
        {getTypeInfo<double>(), 983056},       {getTypeInfo<float>(), 983056},
        {getTypeInfo<void>(), 65538},          {getTypeInfo<fixture::E>(), 1835072},
        {getTypeInfo<std::string>(), 1573120}, {getTypeInfo<trelk::FunctionParams<>>(), 1573120},
        {getTypeInfo<fixture::X&>(), 1053696}, {getTypeInfo<const std::vector<double>&>(), 9442304},
    };
    // The printable form is added to the message because the numbers alone would not say which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(c.info.meta, c.meta) << c.info();
    EXPECT_EQ(getTypeInfo<void>().name, "void");
}

TEST(TypeInfo, EqualityAndPrintableForm) {
    EXPECT_EQ(getTypeInfo<unsigned long>()(), "trelk::traits::TypeInfo {name = long unsigned int, meta = 983048}");
    // A default TypeInfo has an empty name and all 32 bits of meta set, 2^32 - 1 = 4294967295. It
    // is not equal even to itself, so a search with == does not find one.
    const TypeInfo none;
    EXPECT_EQ(none(), "trelk::traits::TypeInfo {name = , meta = 4294967295}");
    EXPECT_FALSE(none == none);
    // Equal meta with unequal results shows that comparison has to look beyond the flags.
    EXPECT_EQ(getTypeInfo<int>().meta, getTypeInfo<unsigned int>().meta);
    EXPECT_FALSE(getTypeInfo<int>() == getTypeInfo<unsigned int>());
    // typeid ignores references and top-level const, so rtti is the same for X and X&, and the
    // inequality has to come from another field.
    EXPECT_EQ(getTypeInfo<fixture::X&>().rtti, getTypeInfo<fixture::X>().rtti);
    EXPECT_FALSE(getTypeInfo<fixture::X&>() == getTypeInfo<fixture::X>());
    EXPECT_FALSE(getTypeInfo<const fixture::X&>() == getTypeInfo<fixture::X&>());
    EXPECT_FALSE(getTypeInfo<trelk::FunctionParams<>>() == getTypeInfo<trelk::FunctionParams<unsigned long>>());
    EXPECT_TRUE(getTypeInfo<std::vector<int>>() == getTypeInfo<std::vector<int>>());
}

}  // namespace
