/*
 * Gives the memory limits of each layer and works out output sizes and the number of memory
 * entries a layer shape needs. Entry counts come from shifts by rounded-up logarithms, and
 * oversized results saturate, so they still compare as too large.
 */
#include "tarn2/layer_memory.hpp"

#include <array>

namespace tarn2 {

namespace {
constexpr std::array<std::uint32_t, 9> weightsMemorySize{16384, 16384, 16384, 32768, 32768, 65536, 65536, 16384, 16384};
constexpr std::array<std::uint32_t, 9> neuronsMemorySize{65536, 65536, 65536, 32768, 32768, 16384, 16384, 16384, 16384};

// value << shift, saturating where the shift would leave 64 bits.
std::uint64_t shifted(std::uint64_t value, unsigned shift) {
    // The early return for shift 0 also keeps the next line from shifting by 64, which is
    // undefined.
    if (value == 0 || shift == 0) return value;
    if (shift >= 64 || (value >> (64 - shift)) != 0) return UINT64_MAX;
    return value << shift;
}
}  // namespace

// at() throws std::out_of_range for layers above 8.
std::uint32_t getMaximumWeightMemory(std::uint8_t layer) { return weightsMemorySize.at(layer); }
std::uint32_t getMaximumNeuronMemory(std::uint8_t layer) { return neuronsMemorySize.at(layer); }

std::uint16_t getOutputSize(std::uint16_t inputSize, std::uint8_t kernelSize, std::uint8_t padding,
                            std::uint8_t stride) {
    if (stride == 0) return 0;
    // Input 128, kernel 3, padding 1, stride 2: span 127, 127 / 2 + 1 = 64.
    const int span = int{inputSize} - int{kernelSize} + 2 * int{padding};
    return static_cast<std::uint16_t>(span / int{stride} + 1);
}

// 5 gives 3; 0 and 1 give 0.
unsigned ceilLog2(std::uint64_t value) {
    unsigned k = 0;
    while (k < 64 && (std::uint64_t{1} << k) < value) ++k;
    return k;
}

std::uint64_t weightMemoryEntries(std::uint64_t inputFeatures, std::uint64_t outputFeatures, std::uint64_t kernelSize) {
    // 16 inputs, 20 outputs, kernel 3: 16 << (5 + 4) = 8192.
    return shifted(inputFeatures, ceilLog2(outputFeatures) + ceilLog2(kernelSize * kernelSize));
}

std::uint64_t neuronMemoryEntries(std::uint64_t outputFeatures, std::uint64_t sizeX, std::uint64_t sizeY) {
    return shifted(outputFeatures, ceilLog2(sizeX) + ceilLog2(sizeY));
}

}  // namespace tarn2
