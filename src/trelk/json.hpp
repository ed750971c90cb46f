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

namespace trelk {

namespace detail {
// The JSON reader's full-precision path normalises a zero significand with a count-
// leading-zeros of 0 (undefined behaviour) when a zero has a large exponent ("0e52").
// The exponent of a zero changes nothing, so such exponents are rewritten to 0 first.
inline void neutraliseZeroExponents(std::string& text) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (!(c == '-' || isDigit(c))) {
            ++i;
            continue;
        }
        std::size_t j = i + (c == '-');
        bool zero = true;
        for (; j < text.size() && (isDigit(text[j]) || text[j] == '.'); ++j)
            if (text[j] != '0' && text[j] != '.') zero = false;
        if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
            std::size_t k = j + 1;
            if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
            std::size_t end = k;
            while (end < text.size() && isDigit(text[end])) ++end;
            if (zero && end > k) {
                text.replace(k, end - k, "0");
                end = k + 1;
            }
            j = end;
        }
        i = j;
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
    detail::neutraliseZeroExponents(text);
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
