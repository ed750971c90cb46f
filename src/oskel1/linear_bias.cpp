/*
 * Builds one rising table of bias currents across the coarse ranges and answers lookups in both
 * directions, from a current to a (fine, coarse) pair and back. The ranges overlap, so a pair
 * whose rounded current is not above the last one stored gets no entry. Lookups reach the entries
 * through table(), which builds them on first use under a once flag.
 */
#include "oskel1/linear_bias.hpp"

#include <cmath>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace oskel1 {

const std::vector<std::string> LinearBias::coarseUnits = {"15p", "105p", "820p", "6.5n", "50n", "0.4u", "3.2u", "24u"};

std::vector<std::tuple<int, int, float>> LinearBias::linearBiasInfo;

namespace {

std::once_flag generated;

constexpr float epsilon = std::numeric_limits<float>::epsilon();

float currentOf(const std::tuple<int, int, float>& entry) { return std::get<2>(entry); }

}  // namespace

std::pair<float, std::string> LinearBias::getMaxCurrent(int coarse) {
    if (coarse < 0 || static_cast<std::size_t>(coarse) >= coarseUnits.size())
        throw std::out_of_range("Coarse value " + std::to_string(coarse) + " is outside 0 to " +
                                std::to_string(coarseUnits.size() - 1) + ".");
    // The last character is the unit, the rest the number: "0.4u" gives 0.4 and "u".
    const auto& entry = coarseUnits[static_cast<std::size_t>(coarse)];
    // Read independently of the process locale.
    std::istringstream number(entry.substr(0, entry.size() - 1));
    number.imbue(std::locale::classic());
    double maximum = 0;
    number >> maximum;
    return {static_cast<float>(maximum), entry.substr(entry.size() - 1)};
}

float LinearBias::getCurrent(int fine, float maximum, const std::string& unit) {
    // Fine 51 in the 6.5n range gives 51 * 6.5 / 255 = 1.3, times 100000 = 130000.
    const float factor = unit == "n" ? 100000.0f : unit == "u" ? 100000000.0f : 100.0f;
    const float x = static_cast<float>(fine) * maximum / 255.0f;
    return x * factor;
}

void LinearBias::generateLinearBiasInformation() {
    std::call_once(generated, [] {
        // Filled locally and moved in at the end: if the build throws, call_once leaves the flag
        // unset and the next lookup tries again.
        std::vector<std::tuple<int, int, float>> entries;
        // Below zero, so that fine 0 of coarse 0, a current of 0, becomes entry 0.
        float last = -1;
        for (int coarse = 0; coarse < static_cast<int>(coarseUnits.size()); ++coarse) {
            const auto [maximum, unit] = getMaxCurrent(coarse);
            for (int fine = 0; fine <= 255; ++fine) {
                const float current = std::round(getCurrent(fine, maximum, unit));
                // Coarse 0 ends at 1500 with fine 255. In coarse 1, fine 36 gives 1482 and is
                // skipped, while fine 37 gives 1524 and becomes entry 256.
                if (current > last) {
                    entries.emplace_back(fine, coarse, current);
                    last = current;
                }
            }
        }
        linearBiasInfo = std::move(entries);
    });
}

const std::vector<std::tuple<int, int, float>>& LinearBias::table() {
    generateLinearBiasInformation();
    // The lookups compute size - 1 as their last index, which would be -1 for an empty table.
    if (linearBiasInfo.empty()) throw std::logic_error("The linear bias table is empty.");
    return linearBiasInfo;
}

float LinearBias::getLinearBiasValue(int index) {
    const auto& entries = table();
    const int last = static_cast<int>(entries.size()) - 1;
    return currentOf(entries[static_cast<std::size_t>(index < 0 ? 0 : index > last ? last : index)]);
}

// A current of 1510 lies between two entries: rounding up gives (37, 1) with 1524, rounding down
// (255, 0) with 1500.
std::pair<int, int> LinearBias::getFineCoarseValues(float current, bool roundUp) {
    const auto& entry = table()[static_cast<std::size_t>(getLinearBiasIndex(current, roundUp))];
    return {std::get<0>(entry), std::get<1>(entry)};
}

int LinearBias::getLinearBiasIndex(float current, bool roundUp) {
    const auto& entries = table();
    const int count = static_cast<int>(entries.size());
    // Entries are whole numbers, and from 6 upwards neighbouring floats lie further apart than
    // epsilon, so the tolerance only has an effect at entry 0.
    const auto matches = [current](float value) { return std::fabs(current - value) <= epsilon; };
    if (roundUp) {
        for (int i = 0; i < count; ++i) {
            const float value = currentOf(entries[static_cast<std::size_t>(i)]);
            if (matches(value) || value > current) return i;
        }
        return count - 1;
    }
    for (int i = count - 1; i >= 0; --i) {
        const float value = currentOf(entries[static_cast<std::size_t>(i)]);
        if (matches(value) || value < current) return i;
    }
    return 0;
}

int LinearBias::getLinearBiasIndex(int fine, int coarse) {
    const auto& entries = table();
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (std::get<0>(entries[i]) == fine && std::get<1>(entries[i]) == coarse) return static_cast<int>(i);
    return -1;
}

std::pair<float, int> LinearBias::getLinearBiasInfo(int fine, int coarse) {
    const auto& entries = table();
    const int index = getLinearBiasIndex(fine, coarse);
    if (index >= 0) return {currentOf(entries[static_cast<std::size_t>(index)]), index};
    const auto [maximum, unit] = getMaxCurrent(coarse);
    // Pair (10, 1) has no entry: its current of about 411.8 rounds up to 412, entry 70, which is
    // fine 70 of coarse 0.
    const int chosen = getLinearBiasIndex(getCurrent(fine, maximum, unit), true);
    return {currentOf(entries[static_cast<std::size_t>(chosen)]), chosen};
}

}  // namespace oskel1
