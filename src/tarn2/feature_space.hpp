// Feature-space analysis of layer-to-layer routing: which block of a layer's input
// features each source writes, and the report lines for overlapping, missing and
// out-of-range blocks. Independent of the configuration records: callers collect the
// ranges, this unit sorts, checks and reports them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tarn2::configuration {

inline constexpr std::size_t featureSpaceLayerCount = 9;
inline constexpr std::uint16_t dvsSourceLayer = 9;
inline constexpr std::int32_t maxFeatureIndex = 1023;

// One block of input features [bottom, top] that source `layer` (0 to 8, or 9 for the
// DVS layer) writes through its destination `destination` into a target layer.
struct FeatureRange {
    std::uint16_t layer = 0;
    std::size_t destination = 0;
    std::int32_t bottom = 0;
    std::int32_t top = 0;
};

// Ranges per target CNN layer 0 to 8.
using LayerInputRanges = std::array<std::vector<FeatureRange>, featureSpaceLayerCount>;

// "DVS" for 9, else "Layer[<index>]".
std::string layerToString(std::uint16_t layer);

// Sorts each target's ranges by ascending bottom; equal bottoms keep their order.
void sortFeatureRanges(LayerInputRanges& ranges);

// Every pair a < b (sorted order) with top(a) >= bottom(b).
void reportOverlaps(const std::vector<FeatureRange>& ranges, std::ostream& out);
// Every neighbouring pair with top(i) + 1 < bottom(i + 1).
void reportGaps(const std::vector<FeatureRange>& ranges, std::ostream& out);

// Sorted ranges: a target with two or more ranges must form one contiguous block.
bool validateContiguousFeatureSpace(const LayerInputRanges& ranges, std::ostream& out);

// Sorted ranges: a target's block starts at 0, its size equals the target's input
// feature count, and its top stays within 1023.
bool validateFeatureCount(const LayerInputRanges& ranges,
                          const std::array<std::uint16_t, featureSpaceLayerCount>& inputFeatureCounts,
                          std::ostream& out);

}  // namespace tarn2::configuration
