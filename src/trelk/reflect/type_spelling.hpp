// A type's name in g++'s words, whatever the compiler. Type names travel between nodes
// and are stored in files, so every build must name a type alike. The compilers differ in:
//   - integer types: "long unsigned int" for clang's "unsigned long";
//   - punctuation: "const char* const&", "std::vector<std::vector<int> >", "int [3]",
//     "void(int)" for clang's "const char *const &", "...<int>>", "int[3]", "void (int)";
//   - "{anonymous}" for clang's "(anonymous namespace)";
//   - default template arguments, which each leaves out in its own places. A name leaves
//     them out of its outermost template only (unless that is variadic); every template
//     among its arguments is spelled in full: "std::basic_string<char>" but
//     "std::vector<std::basic_string<char, std::char_traits<char>, std::allocator<char> > >",
//     as in "FunctionParams<std::basic_string<char, std::char_traits<char>,
//     std::allocator<char> > >".
// The structure (qualifiers, references, template arguments) is rebuilt from the type
// itself; only the names of classes, enums, fundamental types and of templates with
// non-type parameters come from the compiler's text, rewritten by `gnuSpelling`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace trelk::detail {

inline bool isIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Rewrites a name as clang spells it into g++'s spelling (see above, all but default
// template arguments). A name already in g++'s spelling comes back unchanged.
std::string gnuSpelling(std::string_view in);

// Appends the g++ spelling of a compiler's text.
void appendSpelling(std::string& out, std::string_view compilerText);

// The compiler's own text for T (trelk/reflect/type_name.hpp).
template <class T>
constexpr std::string_view compilerName();

// Appends g++'s spelling of T to `out`; Full spells every template argument, defaults too.
template <class T, bool Full>
struct Spell {
    static void to(std::string& out) { appendSpelling(out, compilerName<T>()); }
};

void closeArguments(std::string& out);

template <bool Full, class... A>
void spellArguments(std::string& out) {
    bool first = true;
    ((out += first ? "" : ", ", first = false, Spell<A, Full>::to(out)), ...);
}

template <class T, bool Full>
struct Spell<const T, Full> {
    static void to(std::string& out) {
        if constexpr (std::is_array_v<T>) {
            appendSpelling(out, compilerName<const T>());
        } else if constexpr (std::is_pointer_v<T>) {
            Spell<T, Full>::to(out);
            out += " const";
        } else {
            out += "const ";
            Spell<T, Full>::to(out);
        }
    }
};

// `Whole` is T followed by `declarator` ("*", "&", "&&"). Pointers to and references of
// arrays and functions keep the compiler's text.
template <class Whole, class T, bool Full>
void spellDeclarator(std::string& out, const char* declarator) {
    if constexpr (std::is_array_v<std::remove_cv_t<T>> || std::is_function_v<T>) {
        appendSpelling(out, compilerName<Whole>());
    } else {
        Spell<T, Full>::to(out);
        out += declarator;
    }
}

template <class T, bool Full>
struct Spell<T*, Full> {
    static void to(std::string& out) { spellDeclarator<T*, T, Full>(out, "*"); }
};

template <class T, bool Full>
struct Spell<T&, Full> {
    static void to(std::string& out) { spellDeclarator<T&, T, Full>(out, "&"); }
};

template <class T, bool Full>
struct Spell<T&&, Full> {
    static void to(std::string& out) { spellDeclarator<T&&, T, Full>(out, "&&"); }
};

// Whether TT<A[0], ..., A[N-1]> names a type and the same one as TT<A...>: the shortest
// such N drops the default arguments.
template <template <class...> class TT, class Tuple, class Indices, class = void>
struct SameWithFirst : std::false_type {};
template <template <class...> class TT, class... A, std::size_t... I>
struct SameWithFirst<TT, std::tuple<A...>, std::index_sequence<I...>,
                     std::void_t<TT<std::tuple_element_t<I, std::tuple<A...>>...>>>
    : std::is_same<TT<std::tuple_element_t<I, std::tuple<A...>>...>, TT<A...>> {};

template <template <class...> class TT, std::size_t N, class... A>
constexpr std::size_t shortestArguments() {
    if constexpr (N >= sizeof...(A) ||
                  SameWithFirst<TT, std::tuple<A...>, std::make_index_sequence<N>>::value) {
        return N;
    } else {
        return shortestArguments<TT, N + 1, A...>();
    }
}

struct OneMoreArgument;
template <template <class...> class TT, class Tuple, class = void>
struct IsVariadic : std::false_type {};
template <template <class...> class TT, class... A>
struct IsVariadic<TT, std::tuple<A...>, std::void_t<TT<A..., OneMoreArgument>>> : std::true_type {};

template <bool Full, class Tuple, std::size_t... I>
void spellFirst(std::string& out, std::index_sequence<I...>) {
    spellArguments<Full, std::tuple_element_t<I, Tuple>...>(out);
}

// The template's name: the compiler's text before the argument list that ends it.
std::string_view templateName(std::string_view name);
// Appends the spelling of the template a compiler's text names, and the opening '<'.
void openArguments(std::string& out, std::string_view compilerText);

template <template <class...> class TT, class... A, bool Full>
struct Spell<TT<A...>, Full> {
    static void to(std::string& out) {
        openArguments(out, compilerName<TT<A...>>());
        if constexpr (Full || IsVariadic<TT, std::tuple<A...>>::value) {
            spellArguments<true, A...>(out);
        } else {
            spellFirst<true, std::tuple<A...>>(out, std::make_index_sequence<shortestArguments<TT, 0, A...>()>{});
        }
        closeArguments(out);
    }
};

template <class T>
std::string gnuName() {
    std::string out;
    Spell<T, false>::to(out);
    return out;
}

}  // namespace trelk::detail
