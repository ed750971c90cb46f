// The oskel1 board on the camera-access layer: its configuration modules, the words of
// its chips' biases, CAM (synapse) and SRAM (destination) entries, and its memory writes.
// Every word decodes back exactly into the values it was made from; a value wider than its
// field is refused (std::invalid_argument), not cut.
#pragma once

#include "camera/access/access.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camera::access::oskel1 {

// Configuration modules and parameter addresses of the board.
inline constexpr std::int8_t moduleSystem = 0;
inline constexpr std::uint8_t paramTimestampReset = 2;
inline constexpr std::int8_t moduleChip = 5;
inline constexpr std::uint8_t paramChipId = 1;       // selects the chip later chip writes address
inline constexpr std::uint8_t paramBias = 2;         // one bias word of the selected chip
inline constexpr std::uint8_t paramChipContent = 3;  // CAM and SRAM words of the selected chip
inline constexpr std::int8_t moduleClearCam = 10;
inline constexpr std::int8_t moduleClearSram = 11;  // parameter address: the chip
inline constexpr std::int8_t moduleMonitorNeuron = 12;
inline constexpr std::int8_t moduleFpgaMemory = 13;    // words: base address, then 16-bit words
inline constexpr std::int8_t modulePoissonRates = 14;  // words: neuron address, rate (float bits)
inline constexpr std::int8_t moduleFpgaSpikeGen = 16;
inline constexpr std::int8_t moduleSetTau2 = 17;
inline constexpr std::int8_t modulePoissonGen = 18;
inline constexpr std::int8_t moduleResetTau1 = 19;
inline constexpr std::int8_t moduleResetTau2 = 20;

// Spike data word of a spike packet: bit 0 valid, bits 1-5 core, bits 6-11 chip (14: a
// timestamp wrap), bits 12-31 neuron.
inline constexpr std::uint32_t chipFieldWrap = 14;
inline std::uint32_t spikeWord(std::uint32_t chip, std::uint32_t core, std::uint32_t neuron) {
    return (neuron << 12) | ((chip & 0x3F) << 6) | ((core & 0x1F) << 1) | 1u;
}

struct Bias {
    std::uint8_t address = 0;
    std::uint8_t coarseValue = 0;  // 3 bits, the board's order (7 is the smallest range)
    std::uint8_t fineValue = 0;
    bool enabled = false;
    bool sexN = false;
    bool typeNormal = false;
    bool biasHigh = false;
};
// Bits 0-7 address, 8-15 fine, 16-18 coarse, 19 enabled, 20 sexN, 21 typeNormal, 22 high.
std::uint32_t biasWord(const Bias& bias);
Bias parseBias(std::uint32_t word);

// Bit 31 tells the two chip-content words apart: 0 a CAM word, 1 an SRAM word.
struct CamEntry {
    std::uint16_t inputNeuronAddr = 0;  // 10 bits
    std::uint16_t neuronAddr = 0;       // 10 bits
    std::uint8_t camId = 0;             // 6 bits
    std::uint8_t synapseType = 0;       // 2 bits
};
// Bits 0-9 input neuron, 10-19 neuron, 20-25 CAM id, 26-27 synapse type.
std::uint32_t camWord(const CamEntry& entry);

struct SramEntry {
    std::uint16_t neuronAddr = 0;    // 10 bits
    std::uint8_t sramId = 0;         // 2 bits
    std::uint8_t virtualCoreId = 0;  // 2 bits
    bool sx = false;
    std::uint8_t dx = 0;  // 2 bits
    bool sy = false;
    std::uint8_t dy = 0;               // 2 bits
    std::uint8_t destinationCore = 0;  // 4 bits
};
// Bits 0-9 neuron, 10-11 SRAM id, 12-13 virtual core, 14 sx, 15-16 dx, 17 sy, 18-19 dy,
// 20-23 destination cores, 31 set.
std::uint32_t sramWord(const SramEntry& entry);

inline bool isSramWord(std::uint32_t word) { return (word >> 31) != 0; }
CamEntry parseCam(std::uint32_t word);
SramEntry parseSram(std::uint32_t word);

// Chip-content words to the selected chip; false when the board refuses them.
bool sendChipWords(Device& device, const std::vector<std::uint32_t>& words);
// 16-bit words into FPGA memory from baseAddr on.
bool writeFpgaMemory(Device& device, const std::uint16_t* data, std::uint32_t baseAddr, std::size_t numWords);
// The Poisson rate of a neuron (0-1023) of the Poisson generator's chip.
bool writePoissonRate(Device& device, std::uint16_t neuronAddr, float rateHz);

// Words of a memory request, decoded: (base address, 16-bit words).
struct FpgaMemoryWrite {
    std::uint32_t baseAddr = 0;
    std::vector<std::uint16_t> words;
};
FpgaMemoryWrite parseFpgaMemory(const std::uint32_t* words, std::size_t count);

}  // namespace camera::access::oskel1
