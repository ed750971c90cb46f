/*
 * Translates between SADC channel addresses 0 to 63 and signal names. One table gives the text for
 * an address; two lookups go the other way, one for signals that exist per core and one for the
 * NCCF signals chosen by group and generator. Both lookups answer SadcNoChannel when nothing
 * matches.
 */
#include "oskel2/sadc_lookup.hpp"

namespace oskel2 {

// The position is the address, so entries must not be moved. Both halves list the signals in the
// same order, 32 apart: 10 and 42 are both DEAM_EDPI.
const std::array<const char*, 64> SadcDescriptions = {
    "NCCF_EXTIN_VI group 0 PG1",
    "Core2 SOIF_MEM",
    "Core3 SOIF_MEM",
    "Core2 SOIF_REFRACTORY",
    "Core3 SOIF_REFRACTORY",
    "NCCF_CAL_REFBIAS_V group1 PG1",
    "Core2 SOAD_DPI",
    "Core3 SOAD_DPI",
    "Core2 SOCA_DPI",
    "Core3 SOCA_DPI",
    "Core2 DEAM_EDPI",
    "Core3 DEAM_EDPI",
    "Core2 DEAM_IDPI",
    "Core3 DEAM_IDPI",
    "Core2 DENM_EDPI",
    "Core3 DENM_EDPI",
    "Core2 DENM_IDPI",
    "Core3 DENM_IDPI",
    "Core2 DEGA_IDPI",
    "Core3 DEGA_IDPI",
    "Core2 DESC_IDPI",
    "Core3 DESC_IDPI",
    "NCCF_CAL_REFBIAS_V group2 PG1",
    "Core2 SY_W42",
    "Core3 SY_W42",
    "Core2 SY_W21",
    "Core3 SY_W21",
    "Core2 SOHO_SOGAIN",
    "Core3 SOHO_SOGAIN",
    "Core2 SOHO_DEGAIN",
    "Core3 SOHO_DEGAIN",
    "NCCF_EXTIN_VI group2 PG1",
    "NCCF_EXTIN_VI group0 PG0",
    "Core0 SOIF_MEM",
    "Core1 SOIF_MEM",
    "Core0 SOIF_REFRACTORY",
    "Core1 SOIF_REFRACTORY",
    "NCCF_CAL_REFBIAS_V group1 PG0",
    "Core0 SOAD_DPI",
    "Core1 SOAD_DPI",
    "Core0 SOCA_DPI",
    "Core1 SOCA_DPI",
    "Core0 DEAM_EDPI",
    "Core1 DEAM_EDPI",
    "Core0 DEAM_IDPI",
    "Core1 DEAM_IDPI",
    "Core0 DENM_EDPI",
    "Core1 DENM_EDPI",
    "Core0 DENM_IDPI",
    "Core1 DENM_IDPI",
    "Core0 DEGA_IDPI",
    "Core1 DEGA_IDPI",
    "Core0 DESC_IDPI",
    "Core1 DESC_IDPI",
    "NCCF_CAL_REFBIAS_V group2 PG0",
    "Core0 SY_W42",
    "Core1 SY_W42",
    "Core0 SY_W21",
    "Core1 SY_W21",
    "Core0 SOHO_SOGAIN",
    "Core1 SOHO_SOGAIN",
    "Core0 SOHO_DEGAIN",
    "Core1 SOHO_DEGAIN",
    "NCCF_EXTIN_VI group2 PG0",
};

// Each value is the lower-half address for an even core; the odd core takes the next one. The
// addresses skipped, 0, 5, 22 and 31, belong to NCCF channels.
const std::map<std::string, std::uint32_t> nonNccfNameToEnBitsMap = {
    {"SOIF_MEM", 1},   {"SOIF_REFRACTORY", 3}, {"SOAD_DPI", 6},  {"SOCA_DPI", 8},      {"DEAM_EDPI", 10},
    {"DEAM_IDPI", 12}, {"DENM_EDPI", 14},      {"DENM_IDPI", 16}, {"DEGA_IDPI", 18},    {"DESC_IDPI", 20},
    {"SY_W42", 23},    {"SY_W21", 25},         {"SOHO_SOGAIN", 27}, {"SOHO_DEGAIN", 29},
};

// Returns null from address 64 on, so test the result before printing it. The text is a string
// literal and need not be freed.
const char* getSadcDescription(std::uint32_t aerAddress) {
    return aerAddress < SadcDescriptions.size() ? SadcDescriptions[aerAddress] : nullptr;
}

// The name must match a key exactly, without a "Core" prefix. DEAM_IDPI on core 3 gives 12 + 1 +
// 32 = 45.
std::uint32_t sadcLookupAerAddress(std::string name, std::uint32_t core) {
    if (core > 3) return SadcNoChannel;
    const auto entry = nonNccfNameToEnBitsMap.find(name);
    if (entry == nonNccfNameToEnBitsMap.end()) return SadcNoChannel;
    // Cores 2 and 3 take the upper half (the description table names that half after
    // cores 0 and 1; scripts rely on this assignment).
    return entry->second + (core & 1u) + (core >= 2 ? 32u : 0u);
}

// Only four pairs of name and group exist; NCCF_EXTIN_VI with group 1, for example, has no
// channel.
std::uint32_t sadcLookupAerAddressNccf(std::string name, std::uint32_t group, ParamGen paramGen) {
    std::uint32_t pg0Address = SadcNoChannel;
    if (name == "NCCF_EXTIN_VI") {
        if (group == 0) pg0Address = 32;
        if (group == 2) pg0Address = 63;
    } else if (name == "NCCF_CAL_REFBIAS_V") {
        if (group == 1) pg0Address = 37;
        if (group == 2) pg0Address = 54;
    }
    // Must precede the switch, or the PG1 case would subtract 32 from the marker and return a
    // number that no longer reads as "no channel".
    if (pg0Address == SadcNoChannel) return SadcNoChannel;
    switch (paramGen) {
        case ParamGen::PG0: return pg0Address;
        // Every address set above is at least 32, so the unsigned subtraction cannot wrap: 37
        // becomes 5 and 63 becomes 31.
        case ParamGen::PG1: return pg0Address - 32;
        default: return SadcNoChannel;
    }
}

}  // namespace oskel2
