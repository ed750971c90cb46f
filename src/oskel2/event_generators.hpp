// The 64-bit configuration words of an oskel2 chip (bits 0 to 39 used).
#pragma once

#include "oskel2/enums.hpp"
#include "oskel2/neuron.hpp"
#include "oskel2/parameter.hpp"

#include <cstdint>

namespace oskel2 {

inline constexpr unsigned CamSynapseConfShift = 27;
inline constexpr std::uint64_t CamSynapseConfMask = 0x3FF8000000ull;
inline constexpr std::uint32_t DvsLutRowMask = 0xFFF;
inline constexpr std::uint32_t DvsFilterRowMask = 63;
inline constexpr unsigned DvsFilterXAddrShift = 6;
inline constexpr std::uint64_t DvsFilterXAddrMask = 0x7FC0;
inline constexpr unsigned DvsFilterYAddrShift = 15;
inline constexpr std::uint64_t DvsFilterYAddrMask = 0xFF8000;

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

}  // namespace oskel2
