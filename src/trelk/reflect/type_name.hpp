// typeName<T>(): the qualified name of T in g++'s words (trelk/reflect/type_spelling.hpp),
// with the ABI tag namespace "__cxx11::" removed so that std::string reads
// "std::basic_string<char>".
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace trelk::detail {

template <class T>
constexpr auto rawTypeName() {
    constexpr std::string_view signature = __PRETTY_FUNCTION__;
    // g++ writes "[with T = int]", clang "[T = int]".
    constexpr std::string_view gnu = "[with T = ";
    constexpr std::string_view clang = "[T = ";
    constexpr auto begin = signature.find(gnu) != std::string_view::npos ? signature.find(gnu) + gnu.size()
                                                                          : signature.find(clang) + clang.size();
    return signature.substr(begin, signature.size() - 1 - begin);
}

inline constexpr std::string_view abiTag = "__cxx11::";

constexpr std::size_t cleanedSize(std::string_view raw) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < raw.size();) {
        if (raw.substr(i, abiTag.size()) == abiTag) {
            i += abiTag.size();
        } else {
            ++size;
            ++i;
        }
    }
    return size;
}

template <std::size_t N>
constexpr std::array<char, N + 1> cleaned(std::string_view raw) {
    std::array<char, N + 1> out{};
    std::size_t o = 0;
    for (std::size_t i = 0; i < raw.size();) {
        if (raw.substr(i, abiTag.size()) == abiTag) {
            i += abiTag.size();
        } else {
            out[o++] = raw[i++];
        }
    }
    return out;
}

template <class T>
struct TypeNameStorage {
    static constexpr std::string_view raw = rawTypeName<T>();
    static constexpr std::size_t size = cleanedSize(raw);
    static constexpr std::array<char, size + 1> text = cleaned<size>(raw);
};

template <class T>
constexpr std::string_view compilerName() {
    return std::string_view(TypeNameStorage<T>::text.data(), TypeNameStorage<T>::size);
}

}  // namespace trelk::detail

#include <string>

#include "trelk/reflect/type_spelling.hpp"

namespace trelk::detail {
// The text spell gives, kept for the rest of the program: static destructors may still
// name types.
std::string_view keptName(std::string (*spell)());
}  // namespace trelk::detail

// Rebuilt from the type once, at first use, under every compiler: g++'s own text leaves
// default template arguments out of nested templates too.
template <class T>
std::string_view typeName() {
    static const std::string_view name = trelk::detail::keptName(&trelk::detail::gnuName<T>);
    return name;
}
