// Names and AER addresses of the 64 SADC channels of an oskel2 chip.
#pragma once

#include "oskel2/enums.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace oskel2 {

// "No such channel".
inline constexpr std::uint32_t SadcNoChannel = 0xFFFFFFFFu;

// Text of each AER address: 0 to 31 for cores 2 and 3 and PG1, 32 to 63 for cores 0
// and 1 and PG0.
extern const std::array<const char*, 64> SadcDescriptions;

// Core signal name to its base position (the even core of a half; the odd core is
// one higher).
extern const std::map<std::string, std::uint32_t> nonNccfNameToEnBitsMap;

// The text of an address, or nullptr above 63.
const char* getSadcDescription(std::uint32_t aerAddress);

// Address of a core signal ("SOIF_MEM", ...) of core 0 to 3, or SadcNoChannel.
std::uint32_t sadcLookupAerAddress(std::string name, std::uint32_t core);

// Address of a calibration signal ("NCCF_EXTIN_VI" groups 0 and 2,
// "NCCF_CAL_REFBIAS_V" groups 1 and 2) on PG0 or PG1, or SadcNoChannel.
std::uint32_t sadcLookupAerAddressNccf(std::string name, std::uint32_t group, ParamGen paramGen);

}  // namespace oskel2
