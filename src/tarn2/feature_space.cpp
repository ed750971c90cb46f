/*
 * Checks that the feature blocks written into each target layer join up and match the layer's
 * input size, and writes the findings as text to a stream. The ranges have to be sorted first,
 * since the checks compare them by position and do not sort. The contiguity check only detects a
 * broken boundary and leaves the details to the overlap and gap reports. Findings make a check
 * return false; no state is kept between calls.
 */
#include "tarn2/feature_space.hpp"

#include <algorithm>

namespace tarn2::configuration {

namespace {
void describe(const FeatureRange& r, std::ostream& out) {
    out << layerToString(r.layer) << " destination[" << r.destination << "] bottom: " << r.bottom
        << " top: " << r.top;
}
}  // namespace

std::string layerToString(std::uint16_t layer) {
    if (layer == dvsSourceLayer) return "DVS";
    return "Layer[" + std::to_string(layer) + "]";
}

void sortFeatureRanges(LayerInputRanges& ranges) {
    for (auto& target : ranges)
        std::stable_sort(target.begin(), target.end(),
                         [](const FeatureRange& a, const FeatureRange& b) { return a.bottom < b.bottom; });
}

void reportOverlaps(const std::vector<FeatureRange>& ranges, std::ostream& out) {
    // With ascending bottoms one comparison decides an overlap: [0, 63] and [32, 95] clash because
    // 63 >= 32. Pairs further apart are tried too, as a long range can reach past its neighbour.
    for (std::size_t a = 0; a < ranges.size(); ++a)
        for (std::size_t b = a + 1; b < ranges.size(); ++b)
            if (ranges[a].top >= ranges[b].bottom) {
                out << "\tOverlap between:\n\t\t";
                describe(ranges[a], out);
                out << " with\n\t\t";
                describe(ranges[b], out);
                out << "\n";
            }
}

void reportGaps(const std::vector<FeatureRange>& ranges, std::ostream& out) {
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty vector.
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i)
        if (std::int64_t{ranges[i].top} + 1 < ranges[i + 1].bottom) {
            out << "\tGap between:\n\t\t";
            describe(ranges[i], out);
            out << " with\n\t\t";
            describe(ranges[i + 1], out);
            out << "\n";
        }
}

bool validateContiguousFeatureSpace(const LayerInputRanges& ranges, std::ostream& out) {
    bool valid = true;
    for (std::size_t t = 0; t < ranges.size(); ++t) {
        const auto& target = ranges[t];
        for (std::size_t i = 0; i + 1 < target.size(); ++i) {
            // Widened to 64 bits so that adding 1 to the largest possible top cannot overflow.
            if (std::int64_t{target[i].top} + 1 != target[i + 1].bottom) {
                out << layerToString(static_cast<std::uint16_t>(t)) << "\n";
                reportOverlaps(target, out);
                reportGaps(target, out);
                valid = false;
                // One broken boundary is enough: the two reports already cover the whole target,
                // and going on would print them again.
                break;
            }
        }
    }
    return valid;
}

bool validateFeatureCount(const LayerInputRanges& ranges,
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
        // Both bounds are inclusive, so [0, 63] counts 64 features; a feature covered by two
        // ranges counts twice.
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

}  // namespace tarn2::configuration
