/*
 * Converts bias, CAM and SRAM entries of the oskel1 board to 32-bit words and back, and sends word
 * lists to the board. The packing functions check field widths before they shift, so a value that
 * is too wide throws instead of spilling into its neighbour. The parsers mask the same bit ranges
 * and do not validate. Everything sent goes through Device::sendConfigWords, whose false result is
 * passed on to the caller.
 */
#include "camera/access/oskel1.hpp"

#include "camera/access/protocol.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace camera::access::oskel1 {

namespace {

// A field wider than its bits in a word is refused, not cut.
void checkBits(const char* word, const char* field, std::uint32_t value, unsigned bits) {
    // With 3 bits, 7 >> 3 is 0 and passes, while 8 >> 3 is 1 and throws. The width must stay below
    // 32, since shifting a 32-bit value by its full width is undefined.
    if (value >> bits == 0) return;
    throw std::invalid_argument(std::string(word) + ": " + field + " " + std::to_string(value) + " is wider than its " +
                                std::to_string(bits) + " bits.");
}

}  // namespace

// Only the coarse value needs a check, as address and fine value fill their 8-bit fields exactly.
// Address 5, fine 16, coarse 3 and enabled give 0xB1005.
std::uint32_t biasWord(const Bias& b) {
    checkBits("Bias word", "coarse value", b.coarseValue, 3);
    return std::uint32_t(b.address) | std::uint32_t(b.fineValue) << 8 | std::uint32_t(b.coarseValue & 0x7) << 16 |
           std::uint32_t(b.enabled) << 19 | std::uint32_t(b.sexN) << 20 | std::uint32_t(b.typeNormal) << 21 |
           std::uint32_t(b.biasHigh) << 22;
}

Bias parseBias(std::uint32_t word) {
    Bias b;
    b.address = std::uint8_t(word);
    b.fineValue = std::uint8_t(word >> 8);
    b.coarseValue = std::uint8_t((word >> 16) & 0x7);
    b.enabled = (word >> 19) & 1u;
    b.sexN = (word >> 20) & 1u;
    b.typeNormal = (word >> 21) & 1u;
    b.biasHigh = (word >> 22) & 1u;
    return b;
}

// Bits 28 to 31 stay 0, which is what makes isSramWord false for the result. Input neuron 1,
// neuron 2, CAM id 3 and synapse type 1 give 0x4300801.
std::uint32_t camWord(const CamEntry& e) {
    checkBits("CAM word", "input neuron", e.inputNeuronAddr, 10);
    checkBits("CAM word", "neuron", e.neuronAddr, 10);
    checkBits("CAM word", "CAM id", e.camId, 6);
    checkBits("CAM word", "synapse type", e.synapseType, 2);
    return std::uint32_t(e.inputNeuronAddr & 0x3FF) | std::uint32_t(e.neuronAddr & 0x3FF) << 10 |
           std::uint32_t(e.camId & 0x3F) << 20 | std::uint32_t(e.synapseType & 0x3) << 26;
}

// The set top bit marks the word as SRAM; the constant is unsigned so that the shift into bit 31
// is well defined.
std::uint32_t sramWord(const SramEntry& e) {
    checkBits("SRAM word", "neuron", e.neuronAddr, 10);
    checkBits("SRAM word", "SRAM id", e.sramId, 2);
    checkBits("SRAM word", "virtual core", e.virtualCoreId, 2);
    checkBits("SRAM word", "dx", e.dx, 2);
    checkBits("SRAM word", "dy", e.dy, 2);
    checkBits("SRAM word", "destination cores", e.destinationCore, 4);
    return std::uint32_t(e.neuronAddr & 0x3FF) | std::uint32_t(e.sramId & 0x3) << 10 |
           std::uint32_t(e.virtualCoreId & 0x3) << 12 | std::uint32_t(e.sx) << 14 | std::uint32_t(e.dx & 0x3) << 15 |
           std::uint32_t(e.sy) << 17 | std::uint32_t(e.dy & 0x3) << 18 | std::uint32_t(e.destinationCore & 0xF) << 20 |
           1u << 31;
}

// Bit 31 is not looked at here or in parseSram, so the caller has to choose the parser with
// isSramWord first.
CamEntry parseCam(std::uint32_t word) {
    CamEntry e;
    e.inputNeuronAddr = std::uint16_t(word & 0x3FF);
    e.neuronAddr = std::uint16_t((word >> 10) & 0x3FF);
    e.camId = std::uint8_t((word >> 20) & 0x3F);
    e.synapseType = std::uint8_t((word >> 26) & 0x3);
    return e;
}

SramEntry parseSram(std::uint32_t word) {
    SramEntry e;
    e.neuronAddr = std::uint16_t(word & 0x3FF);
    e.sramId = std::uint8_t((word >> 10) & 0x3);
    e.virtualCoreId = std::uint8_t((word >> 12) & 0x3);
    e.sx = (word >> 14) & 1u;
    e.dx = std::uint8_t((word >> 15) & 0x3);
    e.sy = (word >> 17) & 1u;
    e.dy = std::uint8_t((word >> 18) & 0x3);
    e.destinationCore = std::uint8_t((word >> 20) & 0xF);
    return e;
}

// The words go to whichever chip was selected last; nothing here selects one.
bool sendChipWords(Device& device, const std::vector<std::uint32_t>& words) {
    return device.sendConfigWords(moduleChip, paramChipContent, words);
}

bool writeFpgaMemory(Device& device, const std::uint16_t* data, std::uint32_t baseAddr, std::size_t numWords) {
    // Each request carries its own base address, so a long stimulus survives splitting.
    constexpr std::size_t perRequest = protocol::maxWordsPerRequest - 1;
    // One word of each request is taken by the address, leaving 1023 for data. Writing 2000 words
    // from address 100 sends 1023 words to 100, then 977 to 1123.
    for (std::size_t at = 0; at < numWords; at += perRequest) {
        const std::size_t end = std::min(numWords, at + perRequest);
        std::vector<std::uint32_t> request{baseAddr + std::uint32_t(at)};
        request.insert(request.end(), data + at, data + end);
        // Requests sent before a refused one are not undone, so false can mean a partly written
        // range.
        if (!device.sendConfigWords(moduleFpgaMemory, 0, request)) return false;
    }
    return true;
}

bool writePoissonRate(Device& device, std::uint16_t neuronAddr, float rateHz) {
    std::uint32_t bits = 0;
    // The rate travels as its IEEE float bits, not as a rounded integer: 1.0 is sent as
    // 0x3F800000.
    std::memcpy(&bits, &rateHz, sizeof bits);
    return device.sendConfigWords(modulePoissonRates, 0, {neuronAddr, bits});
}

FpgaMemoryWrite parseFpgaMemory(const std::uint32_t* words, std::size_t count) {
    FpgaMemoryWrite write;
    // Without words there is no base address to read, so the result keeps address 0 and an empty
    // list.
    if (count == 0) return write;
    write.baseAddr = words[0];
    for (std::size_t i = 1; i < count; ++i) write.words.push_back(std::uint16_t(words[i]));
    return write;
}

}  // namespace camera::access::oskel1
