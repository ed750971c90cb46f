#include "oskel1/param_names.hpp"

namespace oskel1 {

const std::map<std::string, std::uint8_t> ParamNameToIdMap = {
    {"PULSE_PWLK_P", 0},
    {"PS_WEIGHT_INH_S_N", 1},
    {"PS_WEIGHT_INH_F_N", 2},
    {"PS_WEIGHT_EXC_S_N", 3},
    {"PS_WEIGHT_EXC_F_N", 4},
    {"IF_RFR_N", 5},
    {"IF_TAU1_N", 6},
    {"IF_AHTAU_N", 7},
    {"IF_CASC_N", 8},
    {"IF_TAU2_N", 9},
    {"IF_BUF_P", 10},
    {"IF_AHTHR_N", 11},
    {"IF_THR_N", 12},
    {"NPDPIE_THR_S_P", 13},
    {"NPDPIE_THR_F_P", 14},
    {"NPDPII_THR_F_P", 15},
    {"NPDPII_THR_S_P", 16},
    {"IF_NMDA_N", 17},
    {"IF_DC_P", 18},
    {"IF_AHW_P", 19},
    {"NPDPII_TAU_S_P", 20},
    {"NPDPII_TAU_F_P", 21},
    {"NPDPIE_TAU_F_P", 22},
    {"NPDPIE_TAU_S_P", 23},
    {"R2R_P", 24},
};

std::uint8_t biasAddress(std::uint8_t id, std::uint8_t core) {
    static constexpr std::uint8_t coreOffset[4] = {0, 1, 64, 65};
    return static_cast<std::uint8_t>(2 * id + (core < 4 ? coreOffset[core] : 0));
}

}  // namespace oskel1
