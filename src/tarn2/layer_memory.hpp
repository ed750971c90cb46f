// Per-layer memory of the CNN layers: the chip's limits and what a layer needs.
// Plain integers in and out, so every chip family with these memories can share it.
#pragma once

#include <cstdint>

namespace tarn2 {

// Entries of layer 0 to 8; a layer above 8 throws std::out_of_range.
std::uint32_t getMaximumWeightMemory(std::uint8_t layer);
std::uint32_t getMaximumNeuronMemory(std::uint8_t layer);

// (inputSize - kernelSize + 2 * padding) / stride + 1, signed, truncated toward zero,
// kept to 16 bits. A stride of 0 gives 0.
std::uint16_t getOutputSize(std::uint16_t inputSize, std::uint8_t kernelSize, std::uint8_t padding,
                            std::uint8_t stride);

// Smallest k with 2^k >= value; 0 for 0 and 1.
unsigned ceilLog2(std::uint64_t value);

// inputFeatures << (ceilLog2(outputFeatures) + ceilLog2(kernelSize^2)).
std::uint64_t weightMemoryEntries(std::uint64_t inputFeatures, std::uint64_t outputFeatures, std::uint64_t kernelSize);

// outputFeatures << (ceilLog2(sizeX) + ceilLog2(sizeY)).
std::uint64_t neuronMemoryEntries(std::uint64_t outputFeatures, std::uint64_t sizeX, std::uint64_t sizeY);

}  // namespace tarn2
