// Constant bias tables of the oskel2 chip, the AER register and latch lists, and
// the process-wide cookie tables.
#pragma once

#include "oskel2/cookie_map.hpp"
#include "oskel2/enums.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace oskel2 {

// One bias: its name, its id in its generator before mapping (below 128) and its
// type letter ('p' or 'n'; 0 when the last letter of the name tells the type).
struct ParameterInfo {
    std::string name;
    std::uint8_t id;
    char typeLetter;
};

extern const std::vector<ParameterInfo> GlobalParameterInfo;         // 2 rows, PG0
extern const std::vector<ParameterInfo> CoreSpecificParameterInfo;   // 52 rows, per core
extern const std::vector<ParameterInfo> PairSpecificParameterInfo;   // 6 rows, per core pair
extern const std::vector<ParameterInfo> SadcGroupParameterInfo;      // 5 rows, per SADC group
extern const std::vector<ParameterInfo> BioampCommonParameterInfo;   // 14 rows, PG2
extern const std::vector<ParameterInfo> BioampChannelParameterInfo;  // 14 rows, per bioamp channel

// Every AER control register and every latch, in the order the model writes them.
extern const std::vector<AercRegister> AercRegisters;
extern const std::vector<Latch> LatchTypes;

// Cookie i belongs to core position i.
extern const util::CookieMap<4> coreCookieMap;
// Cookie i belongs to the parameter address index generator * 128 + branch.
extern const util::CookieMap<384> parameterCookieMap;

}  // namespace oskel2
