// Bias names of an oskel1 core and their ids (0 to 24). Bias id i of core c sits at
// chip address 2 * i + o(c), o being 0, 1, 64 and 65 for cores 0 to 3.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace oskel1 {

// Ordered by name (byte-wise), so iteration does not follow the ids.
extern const std::map<std::string, std::uint8_t> ParamNameToIdMap;

// Chip address of bias `id` of `core` (offset 0 for a core number above 3).
std::uint8_t biasAddress(std::uint8_t id, std::uint8_t core);

}  // namespace oskel1
