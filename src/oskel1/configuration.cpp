/*
 * Builds the default state of the board from the top down and checks records against what the
 * board can hold. The Oskel1Configuration constructor makes the chips, a chip its cores, and a
 * core its neurons and bias group, with the ids handed down so that a record carries its own
 * position. Constructors check only bias names; checkCore enforces the limits through checkNeuron
 * and checkBias and throws at the first value that does not fit. The records are public and can be
 * edited, so the checks belong after the last edit.
 */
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

// Throws std::runtime_error, where the lookups below throw std::invalid_argument, so a handler for
// one misses the other.
void checkName(const std::string& name) {
    if (ParamNameToIdMap.count(name) == 0) throw std::runtime_error("Invalid parameter name\xEF\xBC\x81");
}

// Looks in the group's own map, so a valid bias name erased from paramMap is refused too. The
// reference points into that map and lasts only as long as the entry.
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
    // The low bit of the chip id sets the x fields and the next bit the y fields, with sy
    // inverted: chip 1 gets sx 1, dx 1, sy 1, dy 0; chip 2 gets sx 0, dx 0, sy 0, dy 1.
    first.sx = first.dx = chip & 1u;
    first.sy = static_cast<std::uint8_t>(1u - ((chip >> 1) & 1u));
    first.dy = (chip >> 1) & 1u;
}

Oskel1Parameter::Oskel1Parameter(std::string name, std::uint8_t coarse, std::uint8_t fine)
    : paramName(std::move(name)), coarseValue(coarse), fineValue(fine) {
    // Reads the member, since the argument has been moved from, and runs before substr so that
    // only a known name is cut: "IF_DC_P" gives "P".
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
        // The constructor passes each table name through checkName, so a row that ParamNameToIdMap
        // lacks would stop every group, core and chip from being built.
        paramMap.emplace(name, Oskel1Parameter(name, d.coarse, d.fine, name.substr(name.size() - 1)));
    }
    coreId = core;
    chipId = chip;
}

Oskel1Parameter Oskel1ParameterGroup::getParameterByName(std::string name) const { return entry(*this, name); }

float Oskel1ParameterGroup::getLinearParameter(std::string name) const {
    const Oskel1Parameter& p = entry(*this, name);
    // Fine goes before coarse here, the reverse of the Oskel1Parameter constructor; both are
    // 8-bit, so a swap would compile.
    return LinearBias::getLinearBiasInfo(p.fineValue, p.coarseValue).first;
}

Oskel1Core::Oskel1Core(std::uint8_t chip, std::uint8_t core) : chipId(chip), coreId(core), parameterGroup(chip, core) {
    // Until this loop each element is neuron 0 of core 0; checkNeuron later demands that the ids
    // match the index.
    for (std::size_t i = 0; i < numNeurons; ++i) neurons[i] = Oskel1Neuron(chip, core, static_cast<std::uint16_t>(i));
}

Oskel1Chip::Oskel1Chip(std::uint8_t chip) : chipId(chip) {
    for (std::size_t j = 0; j < numCores; ++j) cores[j] = Oskel1Core(chip, static_cast<std::uint8_t>(j));
}

Oskel1Configuration::Oskel1Configuration() {
    chips.reserve(numChips);
    for (std::size_t k = 0; k < numChips; ++k) chips.emplace_back(static_cast<std::uint8_t>(k));
}

namespace {

[[noreturn]] void refuse(const std::string& entry, const char* field, unsigned value, unsigned last) {
    throw std::invalid_argument(entry + ": " + field + " " + std::to_string(value) + " is outside 0 to " +
                                std::to_string(last) + ".");
}

void checkField(const std::string& entry, const char* field, unsigned value, unsigned last) {
    if (value > last) refuse(entry, field, value, last);
}

// Names the neuron by its place in the arrays, since the ids it carries may be the values being
// refused.
std::string neuronText(std::size_t chip, std::size_t core, std::size_t position) {
    return "neuron " + std::to_string(position) + " of core " + std::to_string(core) + " of chip " +
           std::to_string(chip);
}

}  // namespace

void checkBias(const std::string& name, const Oskel1Parameter& parameter) {
    if (parameter.coarseValue > 7)
        throw std::invalid_argument("Coarse value " + std::to_string(parameter.coarseValue) + " of " + name +
                                    " is outside 0 to 7.");
}

void checkNeuron(const Oskel1Neuron& neuron, std::size_t chip, std::size_t core, std::size_t position) {
    // neuronAddress uses the carried ids: coreId 1 with neuronId 5 means address 261, wherever the
    // record lies. The record's chipId is not compared.
    if (neuron.coreId != core || neuron.neuronId != position)
        throw std::invalid_argument("The " + neuronText(chip, core, position) + " carries coreId " +
                                    std::to_string(neuron.coreId) + " and neuronId " +
                                    std::to_string(neuron.neuronId) + ": the board addresses it by them.");
    for (std::size_t i = 0; i < numSynapses; ++i) {
        const Oskel1Synapse& s = neuron.synapses[i];
        const auto type = static_cast<std::int64_t>(s.synType);
        // Entries that fit skip the text building, which counts over 16384 synapses a core. The
        // condition must accept exactly what the tests below accept, or a bad entry would go
        // unreported.
        if (type >= 0 && type <= 3 && s.listenCoreId < numCores && s.listenNeuronId < numNeurons) continue;
        const std::string entry = "Synapse " + std::to_string(i) + " of " + neuronText(chip, core, position);
        if (type < 0 || type > 3)
            throw std::invalid_argument(entry + ": synType " + std::to_string(type) +
                                        " is none of GABA_B, GABA_A, NMDA, AMPA.");
        checkField(entry, "listenCoreId", s.listenCoreId, 3);
        checkField(entry, "listenNeuronId", s.listenNeuronId, 255);
    }
    for (std::size_t j = 0; j < numDestinations; ++j) {
        const Oskel1Destination& d = neuron.destinations[j];
        // targetChipId is not limited here, so the constructor's default of 16 passes.
        if (d.virtualCoreId <= 3 && d.dx <= 3 && d.dy <= 3 && d.coreMask <= 15) continue;
        const std::string entry = "Destination " + std::to_string(j) + " of " + neuronText(chip, core, position);
        checkField(entry, "virtualCoreId", d.virtualCoreId, 3);
        checkField(entry, "coreMask", d.coreMask, 15);
        checkField(entry, "dx", d.dx, 3);
        checkField(entry, "dy", d.dy, 3);
    }
}

void checkCore(const Oskel1Core& core, std::size_t chip, std::size_t position) {
    for (std::size_t n = 0; n < numNeurons; ++n) checkNeuron(core.neurons[n], chip, position, n);
    for (const auto& [name, parameter] : core.parameterGroup.paramMap) {
        // Tests the map key, not the entry's paramName, and only for entries present: a group with
        // fewer than 25 passes.
        if (ParamNameToIdMap.count(name) == 0)
            throw std::invalid_argument("Parameter " + name + " of core " + std::to_string(position) + " of chip " +
                                        std::to_string(chip) + " is no bias of an oskel1 core.");
        checkBias(name, parameter);
    }
}

int paramNameToId(std::string name) {
    const auto found = ParamNameToIdMap.find(name);
    if (found == ParamNameToIdMap.end()) throw std::invalid_argument("there is no parameter name called " + name);
    // "IF_RFR_N", with id 5, gives 10.
    return 2 * found->second;
}

std::uint8_t getCmdChipId(std::uint8_t chipId) {
    if (chipId > 3) throw std::invalid_argument("Bad chipId argument (" + std::to_string(chipId) + ") to getCmdChipId");
    return chipId;
}

}  // namespace oskel1
