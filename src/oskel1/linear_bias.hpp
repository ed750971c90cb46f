// Conversion between oskel1 bias settings (coarse 0-7, fine 0-255) and bias currents.
// Currents are single-precision values in units of 10 fA (hundredths of a pA).
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace oskel1 {

class LinearBias {
public:
    LinearBias() = delete;

    // Largest current of each coarse range, a decimal number and a unit letter
    // (p, n or u ampere), indexed by the coarse value.
    static const std::vector<std::string> coarseUnits;

    // (fine, coarse, current) of every distinct current in strictly increasing order:
    // empty until the first lookup, then 1812 entries. Built once; read-only after.
    static std::vector<std::tuple<int, int, float>> linearBiasInfo;

    // (maximum, unit letter) of a coarse range; a coarse value outside 0-7 throws
    // std::out_of_range.
    static std::pair<float, std::string> getMaxCurrent(int coarse);

    // Unrounded current of a fine value within a range: fine * maximum / 255 scaled by
    // the unit (100 for p and any other letter, 100000 for n, 100000000 for u).
    static float getCurrent(int fine, float maximum, const std::string& unit);

    // Fills linearBiasInfo; runs once per process, whichever thread gets there first.
    static void generateLinearBiasInformation();

    // Current of entry `index`, the index clamped to the table.
    static float getLinearBiasValue(int index);

    // (fine, coarse) of the entry chosen for a current (see getLinearBiasIndex).
    static std::pair<int, int> getFineCoarseValues(float current, bool roundUp);

    // Rounding up: the first entry from below that matches (within the float epsilon)
    // or exceeds the current, else the last. Rounding down: the first entry from above
    // that matches or lies below it, else entry 0.
    static int getLinearBiasIndex(float current, bool roundUp);

    // Index of the entry with exactly this pair, or -1 when the table skipped it.
    static int getLinearBiasIndex(int fine, int coarse);

    // (current, index) of the pair's entry or, for a pair the table skipped, of the
    // first entry at or above the pair's current.
    static std::pair<float, int> getLinearBiasInfo(int fine, int coarse);

private:
    static const std::vector<std::tuple<int, int, float>>& table();
};

}  // namespace oskel1
