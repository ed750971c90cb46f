/*
 * Packs a bias setting into a 16-bit word and unpacks it again, both ways using the same bit
 * positions.
 */
#include "camera/access/access.hpp"

namespace camera::access {

std::uint16_t biasCoarseFineGenerate(const BiasCoarseFine& bias) {
    // Bit 15 stays 0, and a coarse value above 7 loses its high bits, so 9 is stored as 1. All
    // four flags set with fine 2 and coarse 1 give 0x102F.
    return static_cast<std::uint16_t>(std::uint16_t(bias.enabled) | std::uint16_t(bias.sexN) << 1 |
                                      std::uint16_t(bias.typeNormal) << 2 |
                                      std::uint16_t(bias.currentLevelNormal) << 3 |
                                      std::uint16_t(bias.fineValue) << 4 | std::uint16_t(bias.coarseValue & 7) << 12);
}

BiasCoarseFine biasCoarseFineParse(std::uint16_t word) {
    BiasCoarseFine bias;
    bias.enabled = word & 1;
    bias.sexN = (word >> 1) & 1;
    bias.typeNormal = (word >> 2) & 1;
    bias.currentLevelNormal = (word >> 3) & 1;
    bias.fineValue = static_cast<std::uint8_t>(word >> 4);
    bias.coarseValue = static_cast<std::uint8_t>((word >> 12) & 7);
    return bias;
}

}  // namespace camera::access
