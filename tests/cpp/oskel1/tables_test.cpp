/*
 * Pins two lookup tables: the bias names with their ids and addresses, and the rows of (fine,
 * coarse, current) that turn bias pairs into currents and back. The current table is static state
 * shared by the LinearBias calls. It is empty at first and filled once by whichever lookup or
 * explicit build comes first, so the check for emptiness needs a process where none has run. The
 * other tests fix its rows, its rising order and what the lookups return between rows, past the
 * ends and for pairs without a row.
 */
#include "oskel1/linear_bias.hpp"
#include "oskel1/param_names.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using oskel1::LinearBias;
using Entry = std::tuple<int, int, float>;

// Runs first in its process (ctest runs every test in its own process).
TEST(Oskel1LinearBias, TableIsEmptyUntilFirstUse) { EXPECT_TRUE(LinearBias::linearBiasInfo.empty()); }

TEST(Oskel1ParamNames, TableOfTwentyFiveNames) {
    const auto& map = oskel1::ParamNameToIdMap;
    ASSERT_EQ(map.size(), 25u);
    std::set<int> ids;
    for (const auto& [name, id] : map) ids.insert(id);
    // 25 different integers with smallest 0 and largest 24 leave no gap, so each id from 0 to 24
    // is used exactly once.
    EXPECT_EQ(ids.size(), 25u);
    EXPECT_EQ(*ids.begin(), 0);
    EXPECT_EQ(*ids.rbegin(), 24);

    // The map is ordered by name and not by id, so its first entry has id 7.
    EXPECT_EQ(map.begin()->first, "IF_AHTAU_N");
    EXPECT_EQ(map.begin()->second, 7);
    EXPECT_EQ(map.rbegin()->first, "R2R_P");
    EXPECT_EQ(map.rbegin()->second, 24);

    const std::pair<const char*, int> rows[] = {
        {"PULSE_PWLK_P", 0},    {"PS_WEIGHT_EXC_F_N", 4}, {"IF_BUF_P", 10},       {"NPDPIE_THR_S_P", 13},
        {"NPDPII_THR_S_P", 16}, {"IF_NMDA_N", 17},        {"NPDPIE_TAU_S_P", 23}, {"R2R_P", 24},
    };
    for (const auto& [name, id] : rows) EXPECT_EQ(map.at(name), id) << name;
    // Only the exact name matches: other case, a cut-off name, a trailing space and the empty
    // string all miss.
    for (const char* absent : {"if_ahtau_n", "R2R", "R2R_P ", ""}) EXPECT_EQ(map.count(absent), 0u) << absent;

    // Bias id i of core c at 2i + 0, 1, 64, 65.
    EXPECT_EQ(oskel1::biasAddress(24, 3), 113);
    EXPECT_EQ(oskel1::biasAddress(7, 2), 78);
    EXPECT_EQ(oskel1::biasAddress(1, 1), 3);
    // Core 9 has none of the four offsets and is treated like core 0: 2 * 5 + 0 = 10.
    EXPECT_EQ(oskel1::biasAddress(5, 9), 10);
}

TEST(Oskel1LinearBias, CoarseValuesMapToCurrentsAndUnits) {
    EXPECT_EQ(LinearBias::coarseUnits,
              (std::vector<std::string>{"15p", "105p", "820p", "6.5n", "50n", "0.4u", "3.2u", "24u"}));
    const std::tuple<int, float, std::string> rows[] = {
        {0, 15.0f, "p"},
        {3, 6.5f, "n"},
        {5, 0.4f, "u"},
        {7, 24.0f, "u"},
    };
    for (const auto& [coarse, maximum, unit] : rows) {
        SCOPED_TRACE(coarse);
        // The result is the entry of coarseUnits as a number and a unit letter: 6.5n at coarse 3
        // gives 6.5 and n.
        EXPECT_EQ(LinearBias::getMaxCurrent(coarse), std::make_pair(maximum, unit));
    }
    for (int coarse : {-1, 8, 1000}) {
        SCOPED_TRACE(coarse);
        EXPECT_THROW(LinearBias::getMaxCurrent(coarse), std::out_of_range);
        EXPECT_THROW(LinearBias::getLinearBiasInfo(10, coarse), std::out_of_range);
    }
    EXPECT_THROW_TEXT(LinearBias::getMaxCurrent(8), std::out_of_range, "Coarse value 8 is outside 0 to 7.");
}

TEST(Oskel1LinearBias, CurrentOfAPair) {
    // At fine 255 the result is the maximum times 100, scaled by 1000 for n and 1000000 for u. So
    // 6.5 n gives 6.5 * 1000 * 100 = 650000, which puts all currents on one scale of hundredths of
    // p.
    EXPECT_EQ(LinearBias::getCurrent(255, 15, "p"), 1500.0f);
    EXPECT_EQ(LinearBias::getCurrent(255, 24, "u"), 2400000000.0f);
    EXPECT_EQ(LinearBias::getCurrent(255, 6.5f, "n"), 650000.0f);
    EXPECT_EQ(LinearBias::getCurrent(255, 1, "x"), 100.0f);  // any other letter scales like p
    for (int coarse = 0; coarse < 8; ++coarse) {
        const auto [maximum, unit] = LinearBias::getMaxCurrent(coarse);
        EXPECT_EQ(LinearBias::getCurrent(0, maximum, unit), 0.0f);
    }
}

TEST(Oskel1LinearBias, TableIsBuiltOnceWithItsRows) {
    LinearBias::generateLinearBiasInformation();
    LinearBias::generateLinearBiasInformation();  // built once: a second call adds nothing
    const auto& table = LinearBias::linearBiasInfo;
    ASSERT_EQ(table.size(), 1812u);

    // Most rows mark where a coarse value starts or ends. A higher coarse value begins at the
    // first fine value whose current exceeds the row before: at coarse 1, fine 36 gives about
    // 1482, below the 1500 of row 255, so fine 37 with 1524 becomes row 256.
    const std::pair<std::size_t, Entry> rows[] = {
        {0, {0, 0, 0.0f}},
        {1, {1, 0, 6.0f}},
        {255, {255, 0, 1500.0f}},
        {256, {37, 1, 1524.0f}},
        {475, {33, 2, 10612.0f}},
        {698, {33, 3, 84118.0f}},
        {921, {34, 4, 666667.0f}},
        {1143, {32, 5, 5019608.0f}},
        {1367, {32, 6, 40156864.0f}},
        {1591, {35, 7, 329411776.0f}},
        {1811, {255, 7, 2400000000.0f}},
    };
    for (const auto& [index, entry] : rows) EXPECT_EQ(table.at(index), entry) << index;

    std::vector<int> perCoarse(8, 0);
    for (const auto& [fine, coarse, current] : table) ++perCoarse.at(coarse);
    // The counts follow from those starts: coarse 1 runs from fine 37 to 255, which is 219 rows.
    // Together they make 1812.
    EXPECT_EQ(perCoarse, (std::vector<int>{256, 219, 223, 223, 222, 224, 224, 221}));
    // Strictly rising currents mean that a current belongs to one row at most.
    for (std::size_t i = 1; i < table.size(); ++i) ASSERT_LT(std::get<2>(table[i - 1]), std::get<2>(table[i])) << i;
}

TEST(Oskel1LinearBias, CurrentsLookUpTheirNearestEntries) {
    struct IndexCase {
        float current;
        bool roundUp;
        int index;
    };
    // 1510 lies between row 255 (1500) and row 256 (1524). The flag picks the side whatever the
    // distance, so rounding up gives 256 although 1500 is closer. An exact match ignores the flag,
    // and currents beyond either end get the first or last row.
    const IndexCase indexCases[] = {
        {1510.0f, true, 256}, {1510.0f, false, 255}, {6.0f, true, 1},      {6.0f, false, 1},
        {2.5e9f, true, 1811}, {2.5e9f, false, 1811}, {-5.0f, true, 0},     {-5.0f, false, 0},
        {0.0f, true, 0},      {0.0f, false, 0},      {1500.0f, true, 255}, {1500.0f, false, 255},
    };
    for (const auto& c : indexCases) {
        SCOPED_TRACE(std::to_string(c.current) + (c.roundUp ? " up" : " down"));
        EXPECT_EQ(LinearBias::getLinearBiasIndex(c.current, c.roundUp), c.index);
    }

    EXPECT_EQ(LinearBias::getFineCoarseValues(1510.0f, true), std::make_pair(37, 1));
    EXPECT_EQ(LinearBias::getFineCoarseValues(1510.0f, false), std::make_pair(255, 0));

    EXPECT_EQ(LinearBias::getLinearBiasIndex(37, 1), 256);
    // Fine 10 at coarse 1 has no row, because its current lies within the range of coarse 0; -1
    // reports that.
    EXPECT_EQ(LinearBias::getLinearBiasIndex(10, 1), -1);
    EXPECT_EQ(LinearBias::getLinearBiasIndex(255, 7), 1811);
    EXPECT_EQ(LinearBias::getLinearBiasIndex(256, 0), -1);

    // A pair without a row still gets an answer here: its own current of 10 / 255 * 10500, rounded
    // to 412, and the index of the row with that current, fine 70 at coarse 0.
    EXPECT_EQ(LinearBias::getLinearBiasInfo(10, 1), std::make_pair(412.0f, 70));
    EXPECT_EQ(LinearBias::getLinearBiasInfo(37, 1), std::make_pair(1524.0f, 256));
    EXPECT_EQ(LinearBias::getLinearBiasInfo(0, 0), std::make_pair(0.0f, 0));

    // An index outside the table is moved to the nearest end instead of being refused.
    EXPECT_EQ(LinearBias::getLinearBiasValue(5000), 2400000000.0f);
    EXPECT_EQ(LinearBias::getLinearBiasValue(-3), 0.0f);
    EXPECT_EQ(LinearBias::getLinearBiasValue(256), 1524.0f);
}

// Whichever lookup runs first, on however many threads, the table is built once.
TEST(Oskel1LinearBias, ConcurrentFirstUseBuildsOneTable) {
    std::vector<std::thread> threads;
    std::vector<int> results(16);
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([t, &results] {
            // Four threads take each path, so different lookups compete for the first build. Each
            // thread writes its own element of results, and t is captured by value because the
            // loop goes on changing it.
            switch (t % 4) {
                case 0:
                    results[t] = LinearBias::getLinearBiasIndex(1510.0f, true);
                    break;
                case 1:
                    results[t] = LinearBias::getLinearBiasInfo(10, 1).second;
                    break;
                case 2:
                    results[t] = static_cast<int>(LinearBias::getLinearBiasValue(1));
                    break;
                default:
                    LinearBias::generateLinearBiasInformation();
                    results[t] = 0;
            }
        });
    // All threads must be joined before the table and the results are read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(LinearBias::linearBiasInfo.size(), 1812u);
    for (int t = 0; t < 16; ++t) EXPECT_EQ(results[t], (std::vector<int>{256, 70, 6, 0})[t % 4]) << t;
}

}  // namespace
