// Feature-space analysis of layer-to-layer routing, shared by the CNN chip families:
// which block of a layer's input features each source writes, and the report lines for
// overlapping, missing and out-of-range blocks. Callers collect the ranges from their
// configuration records; this unit sorts, checks and reports them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <algorithm>
#include <vector>

namespace cnn::features {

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
// sortFeatureRanges: each target's ranges by ascending bottom; equal bottoms keep their order.
// reportOverlaps: every pair a < b (sorted order) with top(a) >= bottom(b).
// reportGaps: every neighbouring pair with top(i) + 1 < bottom(i + 1).
// validateContiguousFeatureSpace: a target with two or more ranges forms one block.
// validateFeatureCount: a target's block starts at 0, its size equals the target's input
// feature count, and its top stays within 1023.
inline std::string layerToString(std::uint16_t layer) {
    if (layer == dvsSourceLayer) return "DVS";
    return "Layer[" + std::to_string(layer) + "]";
}

namespace detail {
inline void describe(const FeatureRange& r, std::ostream& out) {
    out << layerToString(r.layer) << " destination[" << r.destination << "] bottom: " << r.bottom
        << " top: " << r.top;
}
}  // namespace detail


inline void sortFeatureRanges(LayerInputRanges& ranges) {
    for (auto& target : ranges)
        std::stable_sort(target.begin(), target.end(),
                         [](const FeatureRange& a, const FeatureRange& b) { return a.bottom < b.bottom; });
}

inline void reportOverlaps(const std::vector<FeatureRange>& ranges, std::ostream& out) {
    for (std::size_t a = 0; a < ranges.size(); ++a)
        for (std::size_t b = a + 1; b < ranges.size(); ++b)
            if (ranges[a].top >= ranges[b].bottom) {
                out << "\tOverlap between:\n\t\t";
                detail::describe(ranges[a], out);
                out << " with\n\t\t";
                detail::describe(ranges[b], out);
                out << "\n";
            }
}

inline void reportGaps(const std::vector<FeatureRange>& ranges, std::ostream& out) {
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i)
        if (std::int64_t{ranges[i].top} + 1 < ranges[i + 1].bottom) {
            out << "\tGap between:\n\t\t";
            detail::describe(ranges[i], out);
            out << " with\n\t\t";
            detail::describe(ranges[i + 1], out);
            out << "\n";
        }
}

inline bool validateContiguousFeatureSpace(const LayerInputRanges& ranges, std::ostream& out) {
    bool valid = true;
    for (std::size_t t = 0; t < ranges.size(); ++t) {
        const auto& target = ranges[t];
        for (std::size_t i = 0; i + 1 < target.size(); ++i) {
            if (std::int64_t{target[i].top} + 1 != target[i + 1].bottom) {
                out << layerToString(static_cast<std::uint16_t>(t)) << "\n";
                reportOverlaps(target, out);
                reportGaps(target, out);
                valid = false;
                break;
            }
        }
    }
    return valid;
}

inline bool validateFeatureCount(const LayerInputRanges& ranges,
                          const std::array<std::uint16_t, featureSpaceLayerCount>& inputFeatureCounts,
                          std::ostream& out) {
    bool valid = true;
    for (std::size_t t = 0; t < ranges.size(); ++t) {
        const auto& target = ranges[t];
        if (target.empty()) continue;
        const auto name = layerToString(static_cast<std::uint16_t>(t));
        if (target.front().bottom != 0) {
            out << name << "\n\tInput range does not start from 0. Bottom: " << target.front().bottom << "\n";
            valid = false;
        }
        std::int64_t sum = 0;
        for (const auto& r : target) sum += std::int64_t{r.top} - r.bottom + 1;
        if (sum != inputFeatureCounts[t]) {
            out << name << "\n\tInput space feature count does not match target input feature count. " << sum
                << " versus " << inputFeatureCounts[t] << "\n";
            valid = false;
        }
        if (target.back().top > maxFeatureIndex) {
            out << name << " input feature space top is out of bounds; top:" << target.back().top
                << " Max: " << maxFeatureIndex << "\n";
            valid = false;
        }
    }
    return valid;
}

}  // namespace cnn::features
