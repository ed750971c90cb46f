// JSON state of reflected types: {"value0": {members by declared name, in table order}}.
#pragma once

// Iterative parsing: a deeply nested document cannot exhaust the stack.
#ifndef RAPIDJSON_PARSE_DEFAULT_FLAGS
#define RAPIDJSON_PARSE_DEFAULT_FLAGS kParseFullPrecisionFlag | kParseNanAndInfFlag | kParseIterativeFlag
#endif

#include <cereal/archives/json.hpp>

#include "trelk/serialization.hpp"

#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

namespace trelk {

namespace detail {
// The JSON reader's full-precision path counts the leading zeros of a zero significand
// (undefined behaviour) for zeros written with a fraction or exponent beyond its fast
// range ("0e52", "0.000000000000000000000000001" is fine, "0.00000000000000000000000"
// is not). A well-formed zero with a fraction or exponent is the double 0.0 whatever
// its digits, so such tokens are rewritten to "0.0" (sign kept) before parsing.
inline bool isDecoratedZero(std::string_view token) {
    std::size_t k = token.size() > 0 && token[0] == '-';
    const auto digit = [&](std::size_t at) { return at < token.size() && token[at] >= '0' && token[at] <= '9'; };
    if (k >= token.size() || token[k] != '0' || digit(k + 1)) return false;
    ++k;
    bool decorated = false;
    if (k < token.size() && token[k] == '.') {
        if (!digit(k + 1)) return false;
        for (++k; digit(k); ++k)
            if (token[k] != '0') return false;
        decorated = true;
    }
    if (k < token.size() && (token[k] == 'e' || token[k] == 'E')) {
        ++k;
        if (k < token.size() && (token[k] == '+' || token[k] == '-')) ++k;
        if (!digit(k)) return false;
        while (digit(k)) ++k;
        decorated = true;
    }
    return decorated && k == token.size();
}

inline void neutraliseLongZeros(std::string& text) {
    const auto numberChar = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < text.size() && numberChar(text[end])) ++end;
            if (isDecoratedZero(std::string_view(text).substr(i, end - i))) {
                const char* zero = c == '-' ? "-0.0" : "0.0";
                text.replace(i, end - i, zero);
                end = i + std::strlen(zero);
            }
            i = end;
        } else {
            ++i;
        }
    }
}
}  // namespace detail

inline constexpr const char* emptyJsonNodeText =
    "JSONInputArchive internal error: null or empty iterator to object or array!";

template <class T>
std::string saveStateToJSON(const T& object) {
    std::ostringstream stream;
    {
        cereal::JSONOutputArchive archive(stream);
        archive(object);
    }
    return stream.str();
}

// Reads the first value of the document into `object`, members by name. Members
// read before a failure keep their new values.
template <class T>
void loadStateFromJSON(T& object, std::string text) {
    detail::neutraliseLongZeros(text);
    std::istringstream stream(std::move(text));
    try {
        cereal::JSONInputArchive archive(stream);
        archive(object);
    } catch (const cereal::RapidJSONException&) {
        throw;
    } catch (const cereal::Exception& error) {
        // A node that holds fewer values than are read from it (an empty one included).
        if (std::strcmp(error.what(), "No more objects in input") == 0) throw cereal::Exception(emptyJsonNodeText);
        throw;
    }
}

}  // namespace trelk
