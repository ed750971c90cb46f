/*
 * Holds the configuration of one chip and of a set of chips, checks it and turns parts of it into
 * register words. Construction fills the parameter maps from shared tables; after that callers
 * change the fields and validate reports what is not allowed. getAercRegisterContent then builds a
 * register from the current fields, merging what the cores, the DVS interface and the bioamps
 * contribute. It does not validate, so validate should be called first. Equality and text output
 * serve to compare and show configurations.
 */
#include "oskel2/chip.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace oskel2 {

std::string chipStr(std::uint32_t chipIndex) { return "Chip " + std::to_string(chipIndex); }

// Each core learns its index, then the maps get their table entries. Cores 0 and 1 share generator
// PG0 and cores 2 and 3 share PG1; the global parameters are on PG0.
Oskel2Chip::Oskel2Chip() {
    for (std::uint32_t i = 0; i < NumCores; ++i) cores[i].init(i);
    initParameterMap(globalParameters, GlobalParameterInfo, ParamGen::PG0);
    initParameterMap(sharedParameters01, PairSpecificParameterInfo, ParamGen::PG0);
    initParameterMap(sharedParameters23, PairSpecificParameterInfo, ParamGen::PG1);
    initSadcParameterMap(sadcGroupParameters01, ParamGen::PG0);
    initSadcParameterMap(sadcGroupParameters23, ParamGen::PG1);
}

void Oskel2Chip::initParameterMap(ParameterMap& map, const std::vector<ParameterInfo>& table, ParamGen generator,
                                  const IdTransform& mapId) {
    // The qualified name is needed: inside the class the member hides the free function, and an
    // unqualified call would find the member itself.
    oskel2::initParameterMap(map, table, generator, mapId);
}

void Oskel2Chip::initSadcParameterMap(std::array<ParameterMap, 3>& maps, ParamGen generator) {
    // The table gives the ids of group 0, and each further group lies one id lower: a table id of
    // 30 becomes 30, 29 and 28. The ids must therefore be at least 2, or the 8-bit result wraps. g
    // is captured by value, so each transform keeps its own group.
    for (std::uint8_t g = 0; g < 3; ++g)
        initParameterMap(maps[g], SadcGroupParameterInfo, generator,
                         [g](std::uint8_t id) { return static_cast<std::uint8_t>(id - g); });
}

// Results are combined with &= and not &&, so every check runs and one call reports all problems.
// Each message begins with the chip's label.
bool Oskel2Chip::validate(std::uint32_t chipIndex, std::ostream& out) const {
    const std::string label = chipStr(chipIndex);
    // The contexts are functions that build their text when called. They refer to label, so they
    // must not be kept after this method returns.
    const util::ValidationContext chipContext = [&label] { return label; };
    bool valid = true;

    // Counted over all cores, because the limit of one holds for the chip: one monitor on core 0
    // and another on core 3 are already too many.
    unsigned pulseExtenderMonitors = 0;
    for (const auto& core : cores) {
        valid &= core.validate(chipContext, out);
        pulseExtenderMonitors += core.enablePulseExtenderMonitor1 ? 1u : 0u;
        pulseExtenderMonitors += core.enablePulseExtenderMonitor2 ? 1u : 0u;
    }

    valid &= validateParameters(globalParameters, GlobalParameterInfo, [&label] { return label + " global parameters"; },
                                out);
    valid &= validateParameters(sharedParameters01, PairSpecificParameterInfo,
                                [&label] { return label + " core 0/1 shared parameters"; }, out);
    valid &= validateParameters(sharedParameters23, PairSpecificParameterInfo,
                                [&label] { return label + " core 2/3 shared parameters"; }, out);
    // Both pairs of cores are checked against the same table, and the group number in the context
    // tells the maps apart.
    for (std::size_t g = 0; g < 3; ++g) {
        valid &= validateParameters(
            sadcGroupParameters01[g], SadcGroupParameterInfo,
            [&label, g] { return label + " core 0/1 SADC group " + std::to_string(g) + " parameters"; }, out);
        valid &= validateParameters(
            sadcGroupParameters23[g], SadcGroupParameterInfo,
            [&label, g] { return label + " core 2/3 SADC group " + std::to_string(g) + " parameters"; }, out);
    }

    valid &= dvsIf.validate(chipContext, out);
    valid &= bioamps.validate(chipContext, out);

    // Each flag is fine alone and both may be off; only the combination is refused.
    if (enablePg0ReferenceMonitor && enablePg1ReferenceMonitor) {
        out << label
            << ": only one of enablePG0ReferenceMonitor and enablePG1ReferenceMonitor can be enabled at one time."
            << std::endl;
        valid = false;
    }
    // Up to eight flags, two per core, may have been counted. Zero or one passes.
    if (pulseExtenderMonitors > 1) {
        out << label
            << ": only one of enablePulseExtenderMonitor1 and enablePulseExtenderMonitor2 across all cores can be "
               "enabled at one time."
            << std::endl;
        valid = false;
    }
    return valid;
}

// Builds the value afresh from the fields on each call and changes nothing. Registers of the DVS
// interface and the bioamps are passed on to those objects; the rest are combined here from all
// cores or a pair of them.
std::uint32_t Oskel2Chip::getAercRegisterContent(AercRegister reg) const {
    using B = MonitorBufferEnableBits;
    switch (reg) {
        case AercRegister::DvsControl:
        case AercRegister::DvsOrigin:
        case AercRegister::DvsMax:
            return dvsIf.getAercRegisterContent(reg);
        case AercRegister::BioampControl:
        case AercRegister::BioampRoutes:
            return bioamps.getAercRegisterContent(reg);
        case AercRegister::SadcDisable01: {
            // A register covers two cores, whose bits are joined with OR, so each can only add
            // bits to the word.
            std::uint32_t value = cores[0].getSadcEnableBits() | cores[1].getSadcEnableBits();
            // The logic is inverted: a set bit switches the input off, so an enabled one adds
            // nothing. With all four flags off these lines add 0x80400021, which is bits 0, 5, 22
            // and 31.
            if (!sadcEnables.NccfExtinViGroup0Pg0) value |= 1u << 0;
            if (!sadcEnables.NccfCalRefbiasVGroup1Pg0) value |= 1u << 5;
            if (!sadcEnables.NccfCalRefbiasVGroup2Pg0) value |= 1u << 22;
            if (!sadcEnables.NccfExtinViGroup2Pg0) value |= 1u << 31;
            return value;
        }
        case AercRegister::SadcDisable23: {
            // Same layout as for cores 0 and 1, with the flags of the second generator.
            std::uint32_t value = cores[2].getSadcEnableBits() | cores[3].getSadcEnableBits();
            if (!sadcEnables.NccfExtinViGroup0Pg1) value |= 1u << 0;
            if (!sadcEnables.NccfCalRefbiasVGroup1Pg1) value |= 1u << 5;
            if (!sadcEnables.NccfCalRefbiasVGroup2Pg1) value |= 1u << 22;
            if (!sadcEnables.NccfExtinViGroup2Pg1) value |= 1u << 31;
            return value;
        }
        case AercRegister::MonitorBufferEnable: {
            // The cores have no fixed place in this register, so each is told which bits are its
            // own: one for the stdbuf, one for the neuron monitor and two for the pulse extenders.
            std::uint32_t value =
                cores[0].getMbeContrib(B::SyawStdbufAnCore0, B::NeuronMonitorCore0, B::PulseExtender1Core0,
                                       B::PulseExtender2Core0) |
                cores[1].getMbeContrib(B::SyawStdbufAnCore1, B::NeuronMonitorCore1, B::PulseExtender1Core1,
                                       B::PulseExtender2Core1) |
                cores[2].getMbeContrib(B::SyawStdbufAnCore2, B::NeuronMonitorCore2, B::PulseExtender1Core2,
                                       B::PulseExtender2Core2) |
                cores[3].getMbeContrib(B::SyawStdbufAnCore3, B::NeuronMonitorCore3, B::PulseExtender1Core3,
                                       B::PulseExtender2Core3);
            // The enumerators of B are bit positions, not masks, hence the shift.
            if (enablePg0ReferenceMonitor) value |= 1u << static_cast<int>(B::Pg0ReferenceMonitor);
            if (enablePg1ReferenceMonitor) value |= 1u << static_cast<int>(B::Pg1ReferenceMonitor);
            // Unlike the monitor bits, a set bit here powers a parameter generator down.
            if (paramGen0Powerdown) value |= 1u << static_cast<int>(B::ParamGen0Powerdown);
            if (paramGen1Powerdown) value |= 1u << static_cast<int>(B::ParamGen1Powerdown);
            return value;
        }
    }
    // Reached for any register without a case above, including numbers cast to the enum, so a
    // caller never gets a made-up value.
    throw std::invalid_argument("Bad reg argument (" + std::to_string(static_cast<int>(reg)) + ") to " +
                                "getAercRegisterContent");
}

// Compares flag by flag, so a new enable has to be added here, in toString and in the register
// that carries it.
bool Oskel2Chip::ConfigSadcEnables::operator==(const ConfigSadcEnables& o) const {
    return NccfExtinViGroup0Pg1 == o.NccfExtinViGroup0Pg1 && NccfCalRefbiasVGroup1Pg1 == o.NccfCalRefbiasVGroup1Pg1 &&
           NccfCalRefbiasVGroup2Pg1 == o.NccfCalRefbiasVGroup2Pg1 && NccfExtinViGroup2Pg1 == o.NccfExtinViGroup2Pg1 &&
           NccfExtinViGroup0Pg0 == o.NccfExtinViGroup0Pg0 && NccfCalRefbiasVGroup1Pg0 == o.NccfCalRefbiasVGroup1Pg0 &&
           NccfCalRefbiasVGroup2Pg0 == o.NccfCalRefbiasVGroup2Pg0 && NccfExtinViGroup2Pg0 == o.NccfExtinViGroup2Pg0;
}

// Compares cores, DVS interface and bioamps as well as the parameters, which makes it wider than
// toString. A new field must be added, or two differing chips would count as equal.
bool Oskel2Chip::operator==(const Oskel2Chip& o) const {
    return cores == o.cores && globalParameters == o.globalParameters && sharedParameters01 == o.sharedParameters01 &&
           sharedParameters23 == o.sharedParameters23 && sadcGroupParameters01 == o.sadcGroupParameters01 &&
           sadcGroupParameters23 == o.sadcGroupParameters23 && sadcEnables == o.sadcEnables && dvsIf == o.dvsIf &&
           bioamps == o.bioamps && enablePg0ReferenceMonitor == o.enablePg0ReferenceMonitor &&
           enablePg1ReferenceMonitor == o.enablePg1ReferenceMonitor && paramGen0Powerdown == o.paramGen0Powerdown &&
           paramGen1Powerdown == o.paramGen1Powerdown;
}

std::string Oskel2Chip::ConfigSadcEnables::toString() const {
    std::ostringstream out;
    out << "NCCF_EXTIN_VI_Group0_PG1 = " << flag(NccfExtinViGroup0Pg1)
        << "\nNCCF_CAL_REFBIAS_V_Group1_PG1 = " << flag(NccfCalRefbiasVGroup1Pg1)
        << "\nNCCF_CAL_REFBIAS_V_Group2_PG1 = " << flag(NccfCalRefbiasVGroup2Pg1)
        << "\nNCCF_EXTIN_VI_Group2_PG1 = " << flag(NccfExtinViGroup2Pg1)
        << "\nNCCF_EXTIN_VI_Group0_PG0 = " << flag(NccfExtinViGroup0Pg0)
        << "\nNCCF_CAL_REFBIAS_V_Group1_PG0 = " << flag(NccfCalRefbiasVGroup1Pg0)
        << "\nNCCF_CAL_REFBIAS_V_Group2_PG0 = " << flag(NccfCalRefbiasVGroup2Pg0)
        << "\nNCCF_EXTIN_VI_Group2_PG0 = " << flag(NccfExtinViGroup2Pg0) << "\n";
    return out.str();
}

// Writes the parameter maps, SADC enables and chip-wide flags. The prefixes tell apart maps that
// are filled from the same table, such as those of cores 0/1 and 2/3.
std::string Oskel2Chip::toString() const {
    std::ostringstream out;
    out << parameterMapToString(globalParameters, "") << parameterMapToString(sharedParameters01, "Core 0/1 ")
        << parameterMapToString(sharedParameters23, "Core 2/3 ");
    for (std::size_t g = 0; g < 3; ++g)
        out << parameterMapToString(sadcGroupParameters01[g], "Core 0/1 Group " + std::to_string(g) + " ");
    for (std::size_t g = 0; g < 3; ++g)
        out << parameterMapToString(sadcGroupParameters23[g], "Core 2/3 Group " + std::to_string(g) + " ");
    out << sadcEnables.toString();
    out << "enablePG0ReferenceMonitor = " << int(enablePg0ReferenceMonitor)
        << "\nenablePG1ReferenceMonitor = " << int(enablePg1ReferenceMonitor)
        << "\nparamGen0Powerdown = " << int(paramGen0Powerdown) << "\nparamGen1Powerdown = " << int(paramGen1Powerdown)
        << "\n";
    return out.str();
}

bool Oskel2Configuration::validate(std::ostream& out) const {
    bool valid = true;
    // The position in the list is the chip number shown in messages. Every chip is checked even
    // after a failure, and an empty list is valid.
    for (std::size_t i = 0; i < chips.size(); ++i) valid &= chips[i].validate(static_cast<std::uint32_t>(i), out);
    return valid;
}

void Oskel2Configuration::setNumberOfChips(std::uint32_t count) {
    // The list only grows: asking for 2 when there are 3 leaves all 3, and existing chips keep
    // their settings. A count above MaxChips is cut to it without an error.
    const std::size_t target = std::min(count, MaxChips);
    while (chips.size() < target) chips.emplace_back();
}

}  // namespace oskel2
