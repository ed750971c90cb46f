#include "oskel1/configuration.hpp"

#include "oskel1/linear_bias.hpp"

#include <stdexcept>

namespace oskel1 {

namespace {

struct BiasDefault {
    const char* name;
    std::uint8_t coarse;
    std::uint8_t fine;
};

// In id order.
constexpr BiasDefault biasDefaults[] = {
    {"PULSE_PWLK_P", 4, 106},
    {"PS_WEIGHT_INH_S_N", 0, 0},
    {"PS_WEIGHT_INH_F_N", 0, 0},
    {"PS_WEIGHT_EXC_S_N", 0, 0},
    {"PS_WEIGHT_EXC_F_N", 0, 0},
    {"IF_RFR_N", 4, 3},
    {"IF_TAU1_N", 0, 5},
    {"IF_AHTAU_N", 4, 80},
    {"IF_CASC_N", 0, 0},
    {"IF_TAU2_N", 0, 100},
    {"IF_BUF_P", 4, 80},
    {"IF_AHTHR_N", 4, 80},
    {"IF_THR_N", 3, 120},
    {"NPDPIE_THR_S_P", 0, 40},
    {"NPDPIE_THR_F_P", 0, 0},
    {"NPDPII_THR_F_P", 0, 0},
    {"NPDPII_THR_S_P", 0, 0},
    {"IF_NMDA_N", 0, 0},
    {"IF_DC_P", 6, 30},
    {"IF_AHW_P", 0, 0},
    {"NPDPII_TAU_S_P", 0, 40},
    {"NPDPII_TAU_F_P", 0, 0},
    {"NPDPIE_TAU_F_P", 0, 40},
    {"NPDPIE_TAU_S_P", 0, 0},
    {"R2R_P", 3, 85},
};

void checkName(const std::string& name) {
    if (ParamNameToIdMap.count(name) == 0) throw std::runtime_error("Invalid parameter name\xEF\xBC\x81");
}

const Oskel1Parameter& entry(const Oskel1ParameterGroup& group, const std::string& name) {
    const auto found = group.paramMap.find(name);
    if (found == group.paramMap.end()) throw std::invalid_argument("there is no parameter name called " + name);
    return found->second;
}

}  // namespace

Oskel1Neuron::Oskel1Neuron(std::uint8_t chip, std::uint8_t core, std::uint16_t neuron)
    : chipId(chip), coreId(core), neuronId(neuron) {
    Oskel1Destination& first = destinations[0];
    first.targetChipId = 16;
    first.inUse = true;
    first.virtualCoreId = core;
    first.sx = first.dx = chip & 1u;
    first.sy = static_cast<std::uint8_t>(1u - ((chip >> 1) & 1u));
    first.dy = (chip >> 1) & 1u;
}

Oskel1Parameter::Oskel1Parameter(std::string name, std::uint8_t coarse, std::uint8_t fine)
    : paramName(std::move(name)), coarseValue(coarse), fineValue(fine) {
    checkName(paramName);
    type = paramName.substr(paramName.size() - 1);
}

Oskel1Parameter::Oskel1Parameter(std::string name, std::uint8_t coarse, std::uint8_t fine, std::string biasType)
    : paramName(std::move(name)), coarseValue(coarse), fineValue(fine), type(std::move(biasType)) {
    checkName(paramName);
}

Oskel1ParameterGroup::Oskel1ParameterGroup(std::uint8_t chip, std::uint8_t core) {
    for (const BiasDefault& d : biasDefaults) {
        const std::string name = d.name;
        paramMap.emplace(name, Oskel1Parameter(name, d.coarse, d.fine, name.substr(name.size() - 1)));
    }
    coreId = core;
    chipId = chip;
}

Oskel1Parameter Oskel1ParameterGroup::getParameterByName(std::string name) const { return entry(*this, name); }

float Oskel1ParameterGroup::getLinearParameter(std::string name) const {
    const Oskel1Parameter& p = entry(*this, name);
    return LinearBias::getLinearBiasInfo(p.fineValue, p.coarseValue).first;
}

Oskel1Core::Oskel1Core(std::uint8_t chip, std::uint8_t core) : chipId(chip), coreId(core), parameterGroup(chip, core) {
    for (std::size_t i = 0; i < numNeurons; ++i) neurons[i] = Oskel1Neuron(chip, core, static_cast<std::uint16_t>(i));
}

Oskel1Chip::Oskel1Chip(std::uint8_t chip) : chipId(chip) {
    for (std::size_t j = 0; j < numCores; ++j) cores[j] = Oskel1Core(chip, static_cast<std::uint8_t>(j));
}

Oskel1Configuration::Oskel1Configuration() {
    chips.reserve(numChips);
    for (std::size_t k = 0; k < numChips; ++k) chips.emplace_back(static_cast<std::uint8_t>(k));
}

int paramNameToId(std::string name) {
    const auto found = ParamNameToIdMap.find(name);
    if (found == ParamNameToIdMap.end()) throw std::invalid_argument("there is no parameter name called " + name);
    return 2 * found->second;
}

std::uint8_t getCmdChipId(std::uint8_t chipId) {
    if (chipId > 3) throw std::invalid_argument("Bad chipId argument (" + std::to_string(chipId) + ") to getCmdChipId");
    return chipId;
}

}  // namespace oskel1
