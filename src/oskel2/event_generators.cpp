#include "oskel2/event_generators.hpp"

#include "oskel2/core.hpp"

#include <stdexcept>
#include <string>

namespace oskel2 {

namespace {

void require(bool condition, const char* builder, const char* bound) {
    if (!condition) throw std::out_of_range(std::string(builder) + ": bound violated: " + bound);
}

void requireDestination(const Oskel2Destination& destination, const char* builder) {
    require(destination.fits(TagWidthBits), builder,
            "destination hops within [-7,7] and tag < (1U << TagWidthBits)");
}

}  // namespace

std::uint64_t EventGenerators::genProgramCamEvent(std::uint32_t core, std::uint32_t neuron, std::uint32_t synapse,
                                                  std::uint32_t synapticTag, std::uint32_t synapseConfig) {
    constexpr const char* name = "genProgramCamEvent";
    require(core < NumCores, name, "core < NumCores");
    require(neuron < NeuronsPerCore, name, "neuron < NeuronsPerCore");
    require(synapse < SynapsesPerNeuron, name, "synapse < SynapsesPerNeuron");
    require(synapticTag < (1U << TagWidthBits), name, "synapticTag < (1U << TagWidthBits)");
    require(synapseConfig <= (CamSynapseConfMask >> CamSynapseConfShift), name,
            "synapseConfig <= (CamSynapseConfMask >> CamSynapseConfShift)");
    return (0x3ull << 38) | (static_cast<std::uint64_t>(synapseConfig) << CamSynapseConfShift) |
           (static_cast<std::uint64_t>(synapticTag) << 16) | (static_cast<std::uint64_t>(core) << 14) |
           (static_cast<std::uint64_t>(neuron >> 4) << 10) | (static_cast<std::uint64_t>(synapse) << 4) |
           (neuron & 0xFu);
}

std::uint64_t EventGenerators::genProgramR1LutEvent(std::uint32_t core, std::uint32_t neuron,
                                                    std::uint32_t fanoutTagIndex,
                                                    const Oskel2Destination& destination) {
    constexpr const char* name = "genProgramR1LutEvent";
    require(core < NumCores, name, "core < NumCores");
    require(neuron < NeuronsPerCore, name, "neuron < NeuronsPerCore");
    require(fanoutTagIndex < TagsPerNeuron, name, "fanoutTagIndex < TagsPerNeuron");
    requireDestination(destination, name);
    return (1ull << 39) | (1ull << 37) | (destination.toBits() << 12) | (static_cast<std::uint64_t>(core) << 10) |
           (static_cast<std::uint64_t>(neuron) << 2) | fanoutTagIndex;
}

std::uint64_t EventGenerators::genProgramDvsLutEvent(std::uint32_t row, const Oskel2Destination& destination) {
    constexpr const char* name = "genProgramDvsLutEvent";
    require(row <= DvsLutRowMask, name, "row <= DvsLutRowMask");
    requireDestination(destination, name);
    return (1ull << 39) | (1ull << 36) | (destination.toBits() << 12) | row;
}

std::uint64_t EventGenerators::genProgramDvsFilterEvent(std::uint32_t row, std::uint32_t x, std::uint32_t y) {
    constexpr const char* name = "genProgramDvsFilterEvent";
    require(row <= DvsFilterRowMask, name, "row <= DvsFilterRowMask");
    require(x <= (DvsFilterXAddrMask >> DvsFilterXAddrShift), name, "x <= (DvsFilterXAddrMask >> DvsFilterXAddrShift)");
    require(y <= (DvsFilterYAddrMask >> DvsFilterYAddrShift), name, "y <= (DvsFilterYAddrMask >> DvsFilterYAddrShift)");
    return (1ull << 39) | (static_cast<std::uint64_t>(y) << DvsFilterYAddrShift) |
           (static_cast<std::uint64_t>(x) << DvsFilterXAddrShift) | row;
}

std::uint64_t EventGenerators::genParamGenEvent(const Oskel2Parameter& param) {
    constexpr const char* name = "genParamGenEvent";
    require((param.getAddress() & ~(ParamGenPGMask | ParamGenBranchMask)) == 0, name,
            "(param.getAddress() & ~(ParamGenPGMask | ParamGenBranchMask)) == 0");
    require(param.type == 'P' || param.type == 'N', name, "param.type == 'P' || param.type == 'N'");
    require(param.coarseValue <= MaxParamGenMasterSrcSel, name, "param.coarseValue <= MaxParamGenMasterSrcSel");
    require(param.fineValue <= MaxParamGenIDivFine, name, "param.fineValue <= MaxParamGenIDivFine");
    return (1ull << 38) | param.getAddress() | (static_cast<std::uint64_t>(param.coarseValue) << 9) |
           (static_cast<std::uint64_t>(param.fineValue) << 1) | (param.type == 'N' ? 1u : 0u);
}

std::uint64_t EventGenerators::genInputSpikeEvent(const Oskel2Destination& destination) {
    requireDestination(destination, "genInputSpikeEvent");
    return (1ull << 37) | destination.toBits();
}

std::uint64_t EventGenerators::genAerControlEvent(AercRegister reg, std::uint32_t value) {
    require(trelk::isEnumerator(reg), "genAerControlEvent", "reg is an AER control register (0 to 7)");
    return (1ull << 36) | (static_cast<std::uint64_t>(value) << 4) | static_cast<std::uint64_t>(reg);
}

std::uint64_t EventGenerators::genConfigLatchEvent(std::uint32_t core, std::uint32_t neuron, Latch latch) {
    constexpr const char* name = "genConfigLatchEvent";
    require(core < NumCores, name, "core < NumCores");
    require(neuron < NeuronsPerCore, name, "neuron < NeuronsPerCore");
    require(trelk::isEnumerator(latch), name, "latch is a latch id (0 to 14)");
    return (static_cast<std::uint64_t>(core) << 13) | (1ull << 12) | (static_cast<std::uint64_t>(neuron) << 4) |
           static_cast<std::uint64_t>(latch);
}

std::uint64_t EventGenerators::genResetLatchesEvent(std::uint32_t core, Latch latch) {
    constexpr const char* name = "genResetLatchesEvent";
    require(core < NumCores, name, "core < NumCores");
    require(trelk::isEnumerator(latch), name, "latch is a latch id (0 to 14)");
    return (static_cast<std::uint64_t>(core) << 13) | static_cast<std::uint64_t>(latch);
}

}  // namespace oskel2
