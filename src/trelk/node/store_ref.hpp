// Where an element lives: the id of its store and its object id there.
#pragma once

#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <limits>

namespace trelk {

struct StoreRef {
    std::uint64_t storeId = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t objId = std::numeric_limits<std::uint64_t>::max();
};
TRELK_REFLECT_HERE(StoreRef) { TRELK_MEMBERS(storeId, objId); };

inline bool operator==(const StoreRef& a, const StoreRef& b) { return a.storeId == b.storeId && a.objId == b.objId; }

}  // namespace trelk
