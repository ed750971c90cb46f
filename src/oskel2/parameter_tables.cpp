/*
 * Defines the constant bias tables, the register and latch lists, and the cookie tables that the
 * parameter code reads. Each bias row becomes one Oskel2Parameter: its id, after mapping, is the
 * branch, and its letter or the end of its name sets the type. The included header declares these
 * constants extern, which gives them the external linkage other sources need.
 */
#include "oskel2/parameter_tables.hpp"

// The tables are aligned by hand.
// clang-format off
namespace oskel2 {

// Built in this order while the module loads, before any chip is constructed.

const std::vector<ParameterInfo> GlobalParameterInfo = {
    {"R2R_BUFFER_AMPB", 125, 'p'},
    {"R2R_BUFFER_CCB", 126, 'n'},
};

// Ids of the even core of a pair; the odd core flips bit 0.
const std::vector<ParameterInfo> CoreSpecificParameterInfo = {
    {"SOIF_GAIN_N", 3, 0},     {"SOIF_LEAK_N", 5, 0},     {"SOIF_REFR_N", 7, 0},     {"SOIF_DC_P", 9, 0},
    {"SOIF_SPKTHR_P", 11, 0},  {"SOIF_CC_N", 13, 0},      {"SOAD_PWTAU_N", 15, 0},   {"SOAD_GAIN_P", 17, 0},
    {"SOAD_TAU_P", 19, 0},     {"SOAD_W_N", 21, 0},       {"SOAD_CASC_P", 23, 0},    {"SOCA_W_N", 25, 0},
    {"SOCA_GAIN_P", 27, 0},    {"SOCA_TAU_P", 29, 0},     {"SOHO_VB_P", 31, 0},      {"SOHO_VH_P", 33, 0},
    {"SOHO_VREF_P", 35, 0},    {"SOHO_VREF_L_P", 37, 0},  {"SOHO_VREF_H_P", 39, 0},  {"SOHO_VREF_M_P", 41, 0},
    {"SOHO_VRST_P", 43, 0},    {"DEAM_ETAU_P", 45, 0},    {"DEAM_EGAIN_P", 47, 0},   {"DEAM_ITAU_P", 49, 0},
    {"DEAM_IGAIN_P", 51, 0},   {"DENM_ETAU_P", 53, 0},    {"DENM_EGAIN_P", 55, 0},   {"DENM_ITAU_P", 57, 0},
    {"DENM_IGAIN_P", 59, 0},   {"DEGA_IGAIN_P", 61, 0},   {"DEGA_ITAU_P", 63, 0},    {"DESC_IGAIN_P", 64, 0},
    {"DESC_ITAU_P", 66, 0},    {"DEAM_REV_N", 68, 0},     {"DENM_REV_N", 70, 0},     {"DEGA_REV_P", 72, 0},
    {"DENM_NMREV_N", 74, 0},   {"DEAM_VRES_P", 76, 0},    {"DEAM_HRES_P", 78, 0},    {"DEAM_NRES_P", 80, 0},
    {"SYSA_VRES_N", 82, 0},    {"SYSA_VB_P", 84, 0},      {"SYPD_EXT_N", 86, 0},     {"SYPD_DYL0_P", 88, 0},
    {"SYPD_DYL1_P", 90, 0},    {"SYPD_DYL2_P", 92, 0},    {"SYAM_W0_P", 94, 0},      {"SYAM_W1_P", 96, 0},
    {"SYAM_W2_P", 98, 0},      {"SYAM_W3_P", 100, 0},     {"SYAW_STDSTR_N", 102, 0}, {"SYAM_STDW_N", 104, 0},
};

// With both cores of a pair (2 to 105) and the three SADC groups (107 to 121), these rows fill ids
// 0 to 124 without a collision; a new row must keep ids distinct within its generator. The two
// names ending in B need an explicit letter, or the Oskel2Parameter constructor would throw.
const std::vector<ParameterInfo> PairSpecificParameterInfo = {
    {"PG_BUF_N", 0, 0},
    {"LBWR_VB_P", 1, 0},
    {"NCCF_CAL_REFBIAS_V", 106, 0},
    {"NCCF_CAL_OFFBIAS_P", 122, 0},
    {"SYAM_STDWCCB", 123, 'n'},
    {"SYAM_STDWAMPB", 124, 'p'},
};

// Ids 3 apart: group g subtracts g, so the three groups cover 107 to 121.
const std::vector<ParameterInfo> SadcGroupParameterInfo = {
    {"NCCF_PWLK_P", 109, 0},
    {"NCCF_HYS_P", 112, 0},
    {"NCCF_BIAS_P", 115, 0},
    {"NCCF_REF_L_V", 118, 'n'},
    {"NCCF_REF_H_V", 121, 'n'},
};

// Ids 1 to 112 are left free for the channel rows: channel 7 adds 98 and takes 99 to 112, so an
// eighth offset would run into 113. PG_BUF_N is also a name in the pair table, so the two tables
// cannot share one map: the second entry would be dropped.
const std::vector<ParameterInfo> BioampCommonParameterInfo = {
    {"PG_BUF_N", 0, 0},      {"BF1VG", 113, 'n'},     {"BF1VF", 114, 'n'},          {"BF1VQ", 115, 'n'},
    {"BAVBSS", 116, 'p'},    {"BFVBIAS", 117, 'p'},   {"BAVBIAS", 118, 'p'},        {"BAVCAS", 119, 'n'},
    {"BAVCASC", 120, 'n'},   {"BADCVBIAS", 121, 'p'}, {"BBVBIAS", 122, 'p'},        {"BADCREFRACTORY", 123, 'p'},
    {"BCCB", 124, 'n'},      {"BAMPB", 125, 'p'},
};

// Channel k adds 14 * k (14 = the row count).
const std::vector<ParameterInfo> BioampChannelParameterInfo = {
    {"BADCTHD", 1, 'n'},   {"BADCTHU", 2, 'p'},    {"BF2VG", 3, 'n'},      {"BF2VF", 4, 'n'},
    {"BF2VQ", 5, 'n'},     {"BADCTHDC", 6, 'n'},   {"BADCTHUC", 7, 'p'},   {"BF3VG", 8, 'n'},
    {"BADCTHDR", 9, 'n'},  {"BADCTHUR", 10, 'p'},  {"BF3VF", 11, 'n'},     {"BF3VQ", 12, 'n'},
    {"BADCTHDFR", 13, 'n'}, {"BADCTHUFR", 14, 'p'},
};

// Holds each listed register once; position in the list matters, not just membership.
const std::vector<AercRegister> AercRegisters = {
    AercRegister::DvsControl,    AercRegister::DvsOrigin,     AercRegister::DvsMax,
    AercRegister::BioampControl, AercRegister::BioampRoutes,  AercRegister::SadcDisable01,
    AercRegister::SadcDisable23, AercRegister::MonitorBufferEnable,
};

// After NeuronMonitor, which has no member in Oskel2Neuron, the other fourteen follow the
// declaration order of that struct's latch members.
const std::vector<Latch> LatchTypes = {
    Latch::NeuronMonitor, Latch::SoDc,          Latch::SoAdaptation, Latch::SoifKill,  Latch::CohoCaMem,
    Latch::HoEnable,      Latch::HoSoDe,        Latch::DeamAmpa,     Latch::DenmNmda,  Latch::DeConductance,
    Latch::DeamAlpha,     Latch::DenmAlpha,     Latch::DeMux,        Latch::SoifType,  Latch::HoActive,
};

const util::CookieMap<4> coreCookieMap;
// Three generators of 128 branches make 384 entries, which is why Oskel2Parameter::validate stops
// at index 383. Generator 2 with branch 5 uses entry 261.
const util::CookieMap<384> parameterCookieMap;

}  // namespace oskel2
// clang-format on
