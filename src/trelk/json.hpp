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
