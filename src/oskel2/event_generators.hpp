// The 64-bit configuration words of an oskel2 chip (bits 0 to 39 used).
#pragma once

#include "oskel2/enums.hpp"
#include "oskel2/neuron.hpp"
#include "oskel2/parameter.hpp"

#include <cstdint>

namespace oskel2 {

// The configuration field spans bits 27 to 37, eleven bits, so the largest value is 0x3FF8000000
// >> 27 = 2047.
inline constexpr unsigned CamSynapseConfShift = 27;
inline constexpr std::uint64_t CamSynapseConfMask = 0x3FF8000000ull;
// Twelve row bits, 0 to 4095, end just below bit 12, where the destination starts in a lookup
// table word.
inline constexpr std::uint32_t DvsLutRowMask = 0xFFF;
inline constexpr std::uint32_t DvsFilterRowMask = 63;
// The x field takes bits 6 to 14 and y bits 15 to 23, nine bits each, so both end at 511. The
// masks are in place within the word, and shifting one down gives the bound that the builder
// checks.
inline constexpr unsigned DvsFilterXAddrShift = 6;
inline constexpr std::uint64_t DvsFilterXAddrMask = 0x7FC0;
inline constexpr unsigned DvsFilterYAddrShift = 15;
inline constexpr std::uint64_t DvsFilterYAddrMask = 0xFF8000;

namespace detail {
// Throws std::out_of_range "<builder>: bound violated: <bound>".
[[noreturn]] void throwBoundViolated(const char* builder, const char* bound);

// Failure is marked as the unlikely branch. Both texts are passed as plain pointers, and a string
// is built only once the check has failed.
inline void require(bool condition, const char* builder, const char* bound) {
    if (__builtin_expect(!condition, 0)) throwBoundViolated(builder, bound);
}

// The bound text is fixed, so it does not tell whether a hop or the tag was out of range.
inline void requireDestination(const Oskel2Destination& destination, const char* builder) {
    require(destination.fits(TagWidthBits), builder,
            "destination hops within [-7,7] and tag < (1U << TagWidthBits)");
}
}  // namespace detail

// Word builders. A value outside its field throws std::out_of_range naming the
// builder and the bound; no word is produced then.
class EventGenerators {
public:
    // One synapse of the content-addressable memory.
    static std::uint64_t genProgramCamEvent(std::uint32_t core, std::uint32_t neuron, std::uint32_t synapse,
                                            std::uint32_t synapticTag, std::uint32_t synapseConfig);
    // One of the four fan-out destinations of a neuron.
    static std::uint64_t genProgramR1LutEvent(std::uint32_t core, std::uint32_t neuron, std::uint32_t fanoutTagIndex,
                                              const Oskel2Destination& destination);
    // One row of the DVS lookup table.
    static std::uint64_t genProgramDvsLutEvent(std::uint32_t row, const Oskel2Destination& destination);
    // One row of the DVS filter.
    static std::uint64_t genProgramDvsFilterEvent(std::uint32_t row, std::uint32_t x, std::uint32_t y);
    // One bias setting.
    static std::uint64_t genParamGenEvent(const Oskel2Parameter& param);
    // An input spike sent to a destination.
    static std::uint64_t genInputSpikeEvent(const Oskel2Destination& destination);
    // An AER control register write.
    static std::uint64_t genAerControlEvent(AercRegister reg, std::uint32_t value);
    // Sets one latch of one neuron.
    static std::uint64_t genConfigLatchEvent(std::uint32_t core, std::uint32_t neuron, Latch latch);
    // Clears one latch in every neuron of a core.
    static std::uint64_t genResetLatchesEvent(std::uint32_t core, Latch latch);
};

// Sets bits 38 and 39, then places the configuration from bit 27, the tag from 16, the core from
// 14 and the synapse from 4. The neuron is split: its upper bits go from bit 10, its low four to
// bits 0 to 3. For core 1, neuron 37 and synapse 3 the low 16 bits are 0x4000 | 0x800 | 0x30 | 0x5
// = 0x4835.
inline std::uint64_t EventGenerators::genProgramCamEvent(std::uint32_t core, std::uint32_t neuron, std::uint32_t synapse,
                                                  std::uint32_t synapticTag, std::uint32_t synapseConfig) {
    constexpr const char* name = "genProgramCamEvent";
    // The fields are joined by OR without masking, here and in the other builders, so these checks
    // alone keep an oversized value from altering its neighbour.
    detail::require(core < NumCores, name, "core < NumCores");
    detail::require(neuron < NeuronsPerCore, name, "neuron < NeuronsPerCore");
    detail::require(synapse < SynapsesPerNeuron, name, "synapse < SynapsesPerNeuron");
    detail::require(synapticTag < (1U << TagWidthBits), name, "synapticTag < (1U << TagWidthBits)");
    detail::require(synapseConfig <= (CamSynapseConfMask >> CamSynapseConfShift), name,
            "synapseConfig <= (CamSynapseConfMask >> CamSynapseConfShift)");
    return (0x3ull << 38) | (static_cast<std::uint64_t>(synapseConfig) << CamSynapseConfShift) |
           (static_cast<std::uint64_t>(synapticTag) << 16) | (static_cast<std::uint64_t>(core) << 14) |
           (static_cast<std::uint64_t>(neuron >> 4) << 10) | (static_cast<std::uint64_t>(synapse) << 4) |
           (neuron & 0xFu);
}

// Bits 39 and 37 mark the word. The destination starts at bit 12, above the core at 10, the neuron
// at 2 and the index at 0: core 2, neuron 5, index 3 give 0x800 | 0x14 | 0x3 = 0x817.
inline std::uint64_t EventGenerators::genProgramR1LutEvent(std::uint32_t core, std::uint32_t neuron,
                                                    std::uint32_t fanoutTagIndex,
                                                    const Oskel2Destination& destination) {
    constexpr const char* name = "genProgramR1LutEvent";
    detail::require(core < NumCores, name, "core < NumCores");
    detail::require(neuron < NeuronsPerCore, name, "neuron < NeuronsPerCore");
    detail::require(fanoutTagIndex < TagsPerNeuron, name, "fanoutTagIndex < TagsPerNeuron");
    detail::requireDestination(destination, name);
    return (1ull << 39) | (1ull << 37) | (destination.toBits() << 12) | (static_cast<std::uint64_t>(core) << 10) |
           (static_cast<std::uint64_t>(neuron) << 2) | fanoutTagIndex;
}

// Places the destination as genProgramR1LutEvent does, but marks the word with bit 36 instead of
// 37 and uses the low twelve bits for the row.
inline std::uint64_t EventGenerators::genProgramDvsLutEvent(std::uint32_t row, const Oskel2Destination& destination) {
    constexpr const char* name = "genProgramDvsLutEvent";
    detail::require(row <= DvsLutRowMask, name, "row <= DvsLutRowMask");
    detail::requireDestination(destination, name);
    return (1ull << 39) | (1ull << 36) | (destination.toBits() << 12) | row;
}

// Of the marker bits 36 to 39 only 39 is set. Row 2 with x = 10 and y = 3 gives 0x18000 | 0x280 |
// 0x2 = 0x18282 below it.
inline std::uint64_t EventGenerators::genProgramDvsFilterEvent(std::uint32_t row, std::uint32_t x, std::uint32_t y) {
    constexpr const char* name = "genProgramDvsFilterEvent";
    detail::require(row <= DvsFilterRowMask, name, "row <= DvsFilterRowMask");
    detail::require(x <= (DvsFilterXAddrMask >> DvsFilterXAddrShift), name, "x <= (DvsFilterXAddrMask >> DvsFilterXAddrShift)");
    detail::require(y <= (DvsFilterYAddrMask >> DvsFilterYAddrShift), name, "y <= (DvsFilterYAddrMask >> DvsFilterYAddrShift)");
    return (1ull << 39) | (static_cast<std::uint64_t>(y) << DvsFilterYAddrShift) |
           (static_cast<std::uint64_t>(x) << DvsFilterXAddrShift) | row;
}

// Bit 0 is 1 for type N and 0 for P, the fine value starts at bit 1 and the coarse value at bit 9.
// Coarse 3, fine 5 and type N add 0x600 | 0xA | 0x1 = 0x60B to the address.
inline std::uint64_t EventGenerators::genParamGenEvent(const Oskel2Parameter& param) {
    constexpr const char* name = "genParamGenEvent";
    // The address is merged without a shift, so it must already sit in its final bit positions and
    // have no bit outside the two masks.
    detail::require((param.getAddress() & ~(ParamGenPGMask | ParamGenBranchMask)) == 0, name,
            "(param.getAddress() & ~(ParamGenPGMask | ParamGenBranchMask)) == 0");
    detail::require(param.type == 'P' || param.type == 'N', name, "param.type == 'P' || param.type == 'N'");
    detail::require(param.coarseValue <= MaxParamGenMasterSrcSel, name, "param.coarseValue <= MaxParamGenMasterSrcSel");
    detail::require(param.fineValue <= MaxParamGenIDivFine, name, "param.fineValue <= MaxParamGenIDivFine");
    return (1ull << 38) | param.getAddress() | (static_cast<std::uint64_t>(param.coarseValue) << 9) |
           (static_cast<std::uint64_t>(param.fineValue) << 1) | (param.type == 'N' ? 1u : 0u);
}

// Here the destination starts at bit 0, not at bit 12 as in the two lookup table words.
inline std::uint64_t EventGenerators::genInputSpikeEvent(const Oskel2Destination& destination) {
    detail::requireDestination(destination, "genInputSpikeEvent");
    return (1ull << 37) | destination.toBits();
}

// The value fills bits 4 to 35, directly below the marker at bit 36. Any 32-bit value fits, so
// only the register is checked, as a cast integer may be no enumerator.
inline std::uint64_t EventGenerators::genAerControlEvent(AercRegister reg, std::uint32_t value) {
    detail::require(trelk::isEnumerator(reg), "genAerControlEvent", "reg is an AER control register (0 to 7)");
    return (1ull << 36) | (static_cast<std::uint64_t>(value) << 4) | static_cast<std::uint64_t>(reg);
}

// Bit 12 makes this a set; without it the word is the core-wide clear of genResetLatchesEvent.
// Core 1, neuron 2 and latch 1 give 0x2000 | 0x1000 | 0x20 | 0x1 = 0x3021.
inline std::uint64_t EventGenerators::genConfigLatchEvent(std::uint32_t core, std::uint32_t neuron, Latch latch) {
    constexpr const char* name = "genConfigLatchEvent";
    detail::require(core < NumCores, name, "core < NumCores");
    detail::require(neuron < NeuronsPerCore, name, "neuron < NeuronsPerCore");
    detail::require(trelk::isEnumerator(latch), name, "latch is a latch id (0 to 14)");
    return (static_cast<std::uint64_t>(core) << 13) | (1ull << 12) | (static_cast<std::uint64_t>(neuron) << 4) |
           static_cast<std::uint64_t>(latch);
}

// The neuron bits stay zero because the word addresses the whole core. Core 1 and latch 1 give
// 0x2001. No builder clears a latch in a single neuron, which shapes how latch differences are
// written.
inline std::uint64_t EventGenerators::genResetLatchesEvent(std::uint32_t core, Latch latch) {
    constexpr const char* name = "genResetLatchesEvent";
    detail::require(core < NumCores, name, "core < NumCores");
    detail::require(trelk::isEnumerator(latch), name, "latch is a latch id (0 to 14)");
    return (static_cast<std::uint64_t>(core) << 13) | static_cast<std::uint64_t>(latch);
}

}  // namespace oskel2
