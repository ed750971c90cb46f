// JSON state of reflected types: {"value0": {members by declared name, in table order}}.
#pragma once

// Iterative parsing: a deeply nested document cannot exhaust the stack.
#ifndef RAPIDJSON_PARSE_DEFAULT_FLAGS
#define RAPIDJSON_PARSE_DEFAULT_FLAGS kParseFullPrecisionFlag | kParseNanAndInfFlag | kParseIterativeFlag
#endif

#include <cereal/archives/json.hpp>

#include "trelk/archive/serialization.hpp"

#include <string>
#include <string_view>

namespace trelk::detail {
// The JSON reader's string load stops at the first NUL of the text it read; this one takes
// the text's whole length, so that every string the writer wrote comes back. It reaches
// the reader's position, which the reader keeps to itself, through the template arguments
// of an explicit instantiation (where access is not checked).
template <auto Stack, auto Search>
struct JsonStringLoad {
    friend void loadWholeString(cereal::JSONInputArchive& archive, std::string& text) {
        (archive.*Search)();
        auto& position = (archive.*Stack).back();
        text.assign(position.value().GetString(), position.value().GetStringLength());
        ++position;
    }
};
template struct JsonStringLoad<&cereal::JSONInputArchive::itsIteratorStack, &cereal::JSONInputArchive::search>;
void loadWholeString(cereal::JSONInputArchive& archive, std::string& text);

// The document that save(writer, object) writes through a writer made for it. Compiled once.
std::string saveJson(void (*save)(cereal::JSONOutputArchive&, const void*), const void* object);

// Reads the first value of the document text into a reader made for it, through
// load(reader, object); the failures as loadStateFromJSON gives them. Compiled once.
void loadJson(std::string_view text, void (*load)(cereal::JSONInputArchive&, void*), void* object);
}  // namespace trelk::detail

namespace cereal {
// Preferred to the reader's own (a template) for every std::string it reads.
inline void CEREAL_LOAD_FUNCTION_NAME(JSONInputArchive& archive, std::string& text) {
    trelk::detail::loadWholeString(archive, text);
}
}  // namespace cereal

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

namespace trelk {

}  // namespace trelk

namespace cereal {

// Elements of containers are range-checked as members are (trelk::detail::archiveMember),
// without a member name to give.
namespace json_detail {
template <class T>
void loadChecked(JSONInputArchive& ar, T& value) {
    typename trelk::detail::TextNumber<T>::Wide wide{};
    ar.loadValue(wide);
    value = trelk::detail::checkedTextNumber<T>(wide, nullptr);
}
}  // namespace json_detail

inline void CEREAL_LOAD_FUNCTION_NAME(JSONInputArchive& ar, std::int8_t& value) { json_detail::loadChecked(ar, value); }
inline void CEREAL_LOAD_FUNCTION_NAME(JSONInputArchive& ar, std::uint8_t& value) { json_detail::loadChecked(ar, value); }
inline void CEREAL_LOAD_FUNCTION_NAME(JSONInputArchive& ar, std::int16_t& value) { json_detail::loadChecked(ar, value); }
inline void CEREAL_LOAD_FUNCTION_NAME(JSONInputArchive& ar, std::uint16_t& value) { json_detail::loadChecked(ar, value); }

}  // namespace cereal

namespace trelk {

inline constexpr const char* emptyJsonNodeText =
    "JSONInputArchive internal error: null or empty iterator to object or array!";

template <class T>
std::string saveStateToJSON(const T& object) {
    return detail::saveJson(
        [](cereal::JSONOutputArchive& archive, const void* value) { archive(*static_cast<const T*>(value)); }, &object);
}

// Reads the first value of the document into `object`, members by name. Members
// read before a failure keep their new values. The text is read where it lies, unless a
// number in it must be given to the reader in another form.
template <class T>
void loadStateFromJSON(T& object, std::string_view text) {
    detail::loadJson(
        text, [](cereal::JSONInputArchive& archive, void* value) { archive(*static_cast<T*>(value)); }, &object);
}
}  // namespace trelk
