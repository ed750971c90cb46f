// The command a remote-object message carries, and the id that names no store or object.
#pragma once

#include "trelk/reflect/enum.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace trelk {

enum class StoreCommand : std::int32_t {
    connect = 0,
    set = 1,
    call = 2,
    response = 3,
    directSet = 4,
    connectToDirect = 5,
    report = 6,
    internal = 7,
    get = 8,
    contentUpdate = 9,
    storeClosed = 10,
    // Answer to a call that failed on the serving node: an empty string (where a reply
    // holds its correlation id, so a caller that knows no errors files it nowhere), the
    // correlation id, then the text.
    error = 11,
};

}  // namespace trelk

TRELK_ENUM(trelk::StoreCommand, connect, set, call, response, directSet, connectToDirect, report, internal, get,
           contentUpdate, storeClosed, error);

namespace trelk {

inline constexpr std::uint64_t noId = std::numeric_limits<std::uint64_t>::max();

// The enumerator name, or "" for a value outside the enumeration.
inline std::string commandName(StoreCommand command) { return std::string(enumName(command)); }

}  // namespace trelk
