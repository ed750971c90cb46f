// Why a value does not come back through one of its forms: the binary form, read back
// whole, or the JSON state, loaded into a fresh record and into one that held other values.
// support/record_forms.hpp runs them over every record of a family's list.
#pragma once

#include "support/random_records.hpp"
#include "trelk/archive/json.hpp"
#include "trelk/archive/serialization.hpp"

#include <cstddef>
#include <string>

namespace testutil {

// Records whose binary form is larger than this from the start (whole oskel chips) take
// seconds a case under the sanitizers; they take part in runs of `largeSeconds` or more.
constexpr std::size_t largeRecordBytes = 256 * 1024;
constexpr double largeSeconds = 60;

template <class T>
bool isLargeRecord() {
    return trelk::serializeToBuffer(T{}).size() > largeRecordBytes;
}

// Why `value` does not come back through its binary form; empty when it does.
template <class T>
std::string binaryFormDifference(const T& value) {
    std::string difference;
    const auto bytes = trelk::serializeToBuffer(value);
    trelk::ByteInputStream stream(bytes);
    const auto decoded = trelk::deserializeElement<T>(stream);
    if (stream.position() != bytes.size())
        return "binary form: read " + std::to_string(stream.position()) + " of " + std::to_string(bytes.size()) +
               " bytes";
    if (!same(value, decoded, difference)) return "binary form: " + difference;
    return {};
}

// Why `value` does not come back through its JSON state, loaded into a new record and into
// one `random` fills with other values; empty when it does.
template <class T>
std::string jsonStateDifference(const T& value, RandomValues& random) {
    std::string difference;
    const auto json = trelk::saveStateToJSON(value);
    T fresh{};
    trelk::loadStateFromJSON(fresh, json);
    if (!same(value, fresh, difference)) return "JSON state into a new record: " + difference;
    T other{};
    random.fill(other);
    trelk::loadStateFromJSON(other, json);
    if (!same(value, other, difference)) return "JSON state into a record with other values: " + difference;
    return {};
}

inline std::string shortened(const std::string& text, std::size_t limit = 4000) {
    return text.size() <= limit ? text : text.substr(0, limit) + " ... (" + std::to_string(text.size()) + " characters)";
}

}  // namespace testutil
