// JSON state of reflected types: {"value0": {members by declared name, in table order}}.
#pragma once

// Iterative parsing: a deeply nested document cannot exhaust the stack.
#ifndef RAPIDJSON_PARSE_DEFAULT_FLAGS
#define RAPIDJSON_PARSE_DEFAULT_FLAGS kParseFullPrecisionFlag | kParseNanAndInfFlag | kParseIterativeFlag
#endif

#include <ios>
#include <ostream>
#include <streambuf>

// The writer puts each character of a document through this; the library's own does it
// through the stream's put, which sets up and checks a sentry per character (most of the
// time of writing a large document). This one puts them into the stream's buffer: a stream
// that is not good takes none (failbit), and a character the buffer refuses sets badbit, as
// put does; a tied stream is not flushed first, nor a unit-buffered one after each
// character. Its layout is the library's.
namespace rapidjson {
template <typename StreamType>
class BasicOStreamWrapper;
template <>
class BasicOStreamWrapper<std::ostream> {
public:
    typedef char Ch;
    BasicOStreamWrapper(std::ostream& stream) : stream_(stream) {}
    BasicOStreamWrapper(const BasicOStreamWrapper&) = delete;
    BasicOStreamWrapper& operator=(const BasicOStreamWrapper&) = delete;

    void Put(char c) {
        std::streambuf* const buffer = stream_.rdbuf();
        if (!stream_.good())
            stream_.setstate(std::ios_base::failbit);
        else if (!buffer || std::char_traits<char>::eq_int_type(buffer->sputc(c), std::char_traits<char>::eof()))
            stream_.setstate(std::ios_base::badbit);
    }
    void Flush() { stream_.flush(); }

private:
    std::ostream& stream_;
};
}  // namespace rapidjson

#include <cereal/archives/json.hpp>

#include "trelk/archive/serialization.hpp"

#include <string>
#include <string_view>

namespace trelk::detail {
// The JSON reader's string load stops at the first NUL of the text it read; this one takes
// the text's whole length, so that every string the writer wrote comes back. It reaches
// the reader's position, which the reader keeps to itself, through the template arguments
// of an explicit instantiation (where access is not checked); what it does with it is a
// function template of its own, which both compilers accept inside such a friend.
template <class Position>
void takeWholeString(Position& position, std::string& text) {
    text.assign(position.value().GetString(), position.value().GetStringLength());
    ++position;
}
template <auto Stack, auto Search>
struct JsonStringLoad {
    friend void loadWholeString(cereal::JSONInputArchive& archive, std::string& text) {
        (archive.*Search)();
        takeWholeString((archive.*Stack).back(), text);
    }
};
template struct JsonStringLoad<&cereal::JSONInputArchive::itsIteratorStack, &cereal::JSONInputArchive::search>;
void loadWholeString(cereal::JSONInputArchive& archive, std::string& text);

// The document that save(writer, object) writes through a writer made for it. Compiled once.
std::string saveJson(void (*save)(cereal::JSONOutputArchive&, const void*), const void* object);

// Reads the first value of the document text into a reader made for it, through
// load(reader, object); the failures as loadStateFromJSON gives them. Compiled once.
void loadJson(std::string_view text, void (*load)(cereal::JSONInputArchive&, void*), void* object);

// The values left at the reader's position, when it is in an array (else none): where
// they start and how many there are; `advance` moves the position past `count` of them.
struct JsonValues {
    const RAPIDJSON_NAMESPACE::Value* first = nullptr;
    std::size_t count = 0;
};
template <class Position, class Begin, class Index, class Size, class Kind>
JsonValues valuesOf(const Position& position, Begin begin, Index index, Size size, Kind kind) {
    if (static_cast<int>(position.*kind) != 0 || position.*index >= position.*size) return {};
    return {position.*begin + position.*index, position.*size - position.*index};
}
template <auto Stack, auto Begin, auto Index, auto Size, auto Kind>
struct JsonPosition {
    friend JsonValues valuesAt(cereal::JSONInputArchive& archive) {
        return valuesOf((archive.*Stack).back(), Begin, Index, Size, Kind);
    }
    friend void advance(cereal::JSONInputArchive& archive, std::size_t count) {
        (archive.*Stack).back().*Index += count;
    }
};
template struct JsonPosition<&cereal::JSONInputArchive::itsIteratorStack,
                             &cereal::JSONInputArchive::Iterator::itsValueItBegin,
                             &cereal::JSONInputArchive::Iterator::itsIndex,
                             &cereal::JSONInputArchive::Iterator::itsSize,
                             &cereal::JSONInputArchive::Iterator::itsType>;
JsonValues valuesAt(cereal::JSONInputArchive& archive);
void advance(cereal::JSONInputArchive& archive, std::size_t count);

// Element types whose vectors are read straight from the array's values.
template <class T>
inline constexpr bool isJsonElement =
    std::is_same<T, bool>::value || std::is_same<T, std::int8_t>::value || std::is_same<T, std::uint8_t>::value ||
    std::is_same<T, std::int16_t>::value || std::is_same<T, std::uint16_t>::value ||
    std::is_same<T, std::int32_t>::value || std::is_same<T, std::uint32_t>::value ||
    std::is_same<T, std::int64_t>::value || std::is_same<T, std::uint64_t>::value || std::is_same<T, float>::value ||
    std::is_same<T, double>::value;

// One element, as the reader's load of it reads it (narrow integers range-checked).
template <class T>
T jsonElement(const RAPIDJSON_NAMESPACE::Value& value) {
    if constexpr (std::is_same<T, bool>::value)
        return value.GetBool();
    else if constexpr (TextNumber<T>::checked && std::is_signed<T>::value)
        return checkedTextNumber<T>(std::int32_t{value.GetInt()}, nullptr);
    else if constexpr (TextNumber<T>::checked)
        return checkedTextNumber<T>(std::uint32_t{value.GetUint()}, nullptr);
    else if constexpr (std::is_same<T, std::int32_t>::value)
        return value.GetInt();
    else if constexpr (std::is_same<T, std::uint32_t>::value)
        return value.GetUint();
    else if constexpr (std::is_same<T, std::int64_t>::value)
        return value.GetInt64();
    else if constexpr (std::is_same<T, std::uint64_t>::value)
        return value.GetUint64();
    else
        return static_cast<T>(value.GetDouble());
}

// The elements of a vector sized to its array, in order, without a call through the
// reader for each; the reader's position ends where element by element it would, also
// when an element fails. Elements read before a failure keep their values.
template <class V>
void loadElements(cereal::JSONInputArchive& archive, V& vector) {
    using T = typename V::value_type;
    std::size_t i = 0;
    {
        const JsonValues values = valuesAt(archive);
        struct Advance {
            cereal::JSONInputArchive& archive;
            const std::size_t& count;
            ~Advance() { advance(archive, count); }
        } advanced{archive, i};
        for (const std::size_t n = std::min(vector.size(), values.count); i < n; ++i)
            vector[i] = jsonElement<T>(values.first[i]);
    }
    // Past the values at hand, as the reader itself reads (and fails).
    for (; i < vector.size(); ++i) {
        T element;
        readJson(archive, element);
        vector[i] = element;
    }
}
}  // namespace trelk::detail

namespace cereal {
// Preferred to the reader's own (a template) for every std::string it reads.
inline void CEREAL_LOAD_FUNCTION_NAME(JSONInputArchive& archive, std::string& text) {
    trelk::detail::loadWholeString(archive, text);
}

// Preferred to the reader's own for vectors of numbers and flags.
template <class T, class A>
std::enable_if_t<trelk::detail::isJsonElement<T> && !std::is_same<T, bool>::value>
CEREAL_LOAD_FUNCTION_NAME(JSONInputArchive& archive, std::vector<T, A>& vector) {
    size_type size;
    archive(make_size_tag(size));
    vector.resize(static_cast<std::size_t>(size));
    trelk::detail::loadElements(archive, vector);
}
template <class A>
void CEREAL_LOAD_FUNCTION_NAME(JSONInputArchive& archive, std::vector<bool, A>& vector) {
    size_type size;
    archive(make_size_tag(size));
    vector.resize(static_cast<std::size_t>(size));
    trelk::detail::loadElements(archive, vector);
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

namespace trelk::detail {
// The JSON forms the archive library gives the standard containers, written and read
// here through the archive's own nodes, names and sizes: every value below takes the same
// text, is read with the same checks and refused with the same texts as through the
// library, without its search for a serializer of each type. Types it does not cover take
// the library's path; so do maps, sets and types with a load, save or serialize of their own.
//
// Each value is written at the name the archive was given for it (none: "valueN"; none in
// an array) and read from the member of that name, else from the next value.

// Integers read as a wider one and range-checked, as elements are (json_detail::loadChecked).
template <class T>
inline constexpr bool isCheckedJsonElement = std::is_same<T, std::int8_t>::value || std::is_same<T, std::uint8_t>::value ||
                                             std::is_same<T, std::int16_t>::value || std::is_same<T, std::uint16_t>::value;

template <class V>
void writeJsonNamed(cereal::JSONOutputArchive& ar, const char* name, const V& value) {
    ar.setNextName(name);
    writeJson(ar, value);
}
template <class V>
void readJsonNamed(cereal::JSONInputArchive& ar, const char* name, V& value) {
    ar.setNextName(name);
    readJson(ar, value);
}

template <std::size_t I>
const char* tupleElementName() {
    return cereal::tuple_detail::tuple_element_name<I>::c_str();
}

template <std::size_t I, class V>
void writeJsonAlternative(cereal::JSONOutputArchive& ar, const V& variant) {
    writeJsonNamed(ar, "data", *std::get_if<I>(&variant));
}
template <std::size_t I, class V>
void readJsonAlternative(cereal::JSONInputArchive& ar, V& variant) {
    readJsonNamed(ar, "data", variant.template emplace<I>());
}

template <class V, std::size_t... I>
void writeJsonVariant(cereal::JSONOutputArchive& ar, const V& variant, std::index_sequence<I...>) {
    static constexpr void (*const write[])(cereal::JSONOutputArchive&, const V&) = {&writeJsonAlternative<I, V>...};
    writeJsonNamed(ar, "index", static_cast<std::int32_t>(variant.index()));
    if (variant.valueless_by_exception()) throw std::bad_variant_access();
    write[variant.index()](ar, variant);
}
template <class V, std::size_t... I>
void readJsonVariant(cereal::JSONInputArchive& ar, V& variant, std::index_sequence<I...>) {
    static constexpr void (*const read[])(cereal::JSONInputArchive&, V&) = {&readJsonAlternative<I, V>...};
    std::int32_t index = 0;
    readJsonNamed(ar, "index", index);
    if (index >= static_cast<std::int32_t>(sizeof...(I)))
        throw cereal::Exception("Invalid 'index' selector when deserializing std::variant");
    if (index < 0) throw cereal::Exception("Error traversing variant during load");
    read[index](ar, variant);
}

template <class V, std::size_t... I>
void writeJsonTuple(cereal::JSONOutputArchive& ar, const V& tuple, std::index_sequence<I...>) {
    (writeJsonNamed(ar, tupleElementName<I>(), std::get<I>(tuple)), ...);
}
template <class V, std::size_t... I>
void readJsonTuple(cereal::JSONInputArchive& ar, V& tuple, std::index_sequence<I...>) {
    (readJsonNamed(ar, tupleElementName<I>(), std::get<I>(tuple)), ...);
}

template <class V>
void writeJson(cereal::JSONOutputArchive& ar, const V& value) {
    constexpr form::Kind kind = form::kindOf<V>();
    if constexpr (std::is_arithmetic<V>::value || kind == form::Kind::string) {
        ar.writeName();
        ar.saveValue(value);
    } else if constexpr (std::is_enum<V>::value) {
        writeJson(ar, static_cast<std::underlying_type_t<V>>(value));
    } else if constexpr (kind == form::Kind::library && !form::isRecord<V>()) {
        ar(value);
    } else {
        ar.startNode();
        if constexpr (kind == form::Kind::vector) {
            ar.makeArray();
            if constexpr (std::is_same<typename V::value_type, bool>::value)
                for (const bool element : value) writeJson(ar, element);
            else
                for (const auto& element : value) writeJson(ar, element);
        } else if constexpr (kind == form::Kind::array) {
            for (const auto& element : value) writeJson(ar, element);
        } else if constexpr (kind == form::Kind::optional) {
            writeJsonNamed(ar, "nullopt", !value.has_value());
            if (value) writeJsonNamed(ar, "data", *value);
        } else if constexpr (kind == form::Kind::variant) {
            writeJsonVariant(ar, value, std::make_index_sequence<std::variant_size_v<V>>());
        } else if constexpr (kind == form::Kind::pair) {
            writeJsonNamed(ar, "first", value.first);
            writeJsonNamed(ar, "second", value.second);
        } else if constexpr (kind == form::Kind::tuple) {
            writeJsonTuple(ar, value, std::make_index_sequence<std::tuple_size<V>::value>());
        } else {
            cereal::serialize(ar, const_cast<V&>(value));
        }
        ar.finishNode();
    }
}

template <class V>
void readJson(cereal::JSONInputArchive& ar, V& value) {
    constexpr form::Kind kind = form::kindOf<V>();
    if constexpr (isCheckedJsonElement<V>) {
        cereal::json_detail::loadChecked(ar, value);
    } else if constexpr (std::is_arithmetic<V>::value) {
        ar.loadValue(value);
    } else if constexpr (std::is_enum<V>::value) {
        std::underlying_type_t<V> integer{};
        readJson(ar, integer);
        value = static_cast<V>(integer);
    } else if constexpr (kind == form::Kind::string) {
        loadWholeString(ar, value);
    } else if constexpr (kind == form::Kind::library && !form::isRecord<V>()) {
        ar(value);
    } else {
        ar.startNode();
        if constexpr (kind == form::Kind::vector) {
            cereal::size_type size = 0;
            ar.loadSize(size);
            value.resize(static_cast<std::size_t>(size));
            if constexpr (isJsonElement<typename V::value_type>)
                loadElements(ar, value);
            else
                for (auto& element : value) readJson(ar, element);
        } else if constexpr (kind == form::Kind::array) {
            for (auto& element : value) readJson(ar, element);
        } else if constexpr (kind == form::Kind::optional) {
            bool empty = false;
            readJsonNamed(ar, "nullopt", empty);
            if (empty)
                value = std::nullopt;
            else
                readJsonNamed(ar, "data", value.emplace());
        } else if constexpr (kind == form::Kind::variant) {
            readJsonVariant(ar, value, std::make_index_sequence<std::variant_size_v<V>>());
        } else if constexpr (kind == form::Kind::pair) {
            readJsonNamed(ar, "first", value.first);
            readJsonNamed(ar, "second", value.second);
        } else if constexpr (kind == form::Kind::tuple) {
            readJsonTuple(ar, value, std::make_index_sequence<std::tuple_size<V>::value>());
        } else {
            cereal::serialize(ar, value);
        }
        ar.finishNode();
    }
}
}  // namespace trelk::detail

namespace trelk {

inline constexpr const char* emptyJsonNodeText =
    "JSONInputArchive internal error: null or empty iterator to object or array!";

template <class T>
std::string saveStateToJSON(const T& object) {
    return detail::saveJson(
        [](cereal::JSONOutputArchive& archive, const void* value) { detail::writeJson(archive, *static_cast<const T*>(value)); },
        &object);
}

// Reads the first value of the document into `object`, members by name. Members
// read before a failure keep their new values. The text is read where it lies, unless a
// number in it must be given to the reader in another form.
template <class T>
void loadStateFromJSON(T& object, std::string_view text) {
    detail::loadJson(
        text, [](cereal::JSONInputArchive& archive, void* value) { detail::readJson(archive, *static_cast<T*>(value)); },
        &object);
}
}  // namespace trelk
