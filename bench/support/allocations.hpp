// The allocations this program has made so far, for the benchmarks that report them
// (allocations.cpp, a source of each such benchmark).
#pragma once

#include <cstdint>

namespace benchsupport {

std::uint64_t allocationsSoFar();

}  // namespace benchsupport
