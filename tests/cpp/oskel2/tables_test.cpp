/*
 * Pins down the constant tables that oskel2 chips are built from, and the default chip made out of
 * them. Row counts and single rows are compared with literals, so a row that is added, dropped or
 * moved shows up by its index. A default chip is then taken apart map by map, and its parameters
 * must fill the branches of three generators without a gap or an overlap. The cookie maps, which
 * are indexed by parameter address or by core, are checked for bounds and for repeatable seeding.
 * The tests share no state and need no board.
 */
#include "oskel2/bioamps.hpp"
#include "oskel2/chip.hpp"
#include "oskel2/parameter_tables.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace oskel2;

TEST(Oskel2Tables, RowCountsAndOrderedLists) {
    EXPECT_EQ(GlobalParameterInfo.size(), 2u);
    EXPECT_EQ(CoreSpecificParameterInfo.size(), 52u);
    EXPECT_EQ(PairSpecificParameterInfo.size(), 6u);
    EXPECT_EQ(SadcGroupParameterInfo.size(), 5u);
    EXPECT_EQ(BioampCommonParameterInfo.size(), 14u);
    EXPECT_EQ(BioampChannelParameterInfo.size(), 14u);

    // Position must equal enum value, because ChipImage in words_property_test.cpp indexes its
    // arrays with the value cast to int. ASSERT ends the test on a wrong size before the loop can
    // mislead.
    ASSERT_EQ(AercRegisters.size(), 8u);
    for (std::size_t i = 0; i < AercRegisters.size(); ++i) EXPECT_EQ(static_cast<int>(AercRegisters[i]), int(i));
    ASSERT_EQ(LatchTypes.size(), 15u);
    for (std::size_t i = 0; i < LatchTypes.size(); ++i) EXPECT_EQ(static_cast<int>(LatchTypes[i]), int(i));
}

TEST(Oskel2Tables, RowsThatMatter) {
    struct Row {
        const std::vector<ParameterInfo>* table;
        std::size_t index;
        const char* name;
        int id;
        // 0 means that the row has no letter of its own.
        char letter;
    };
    const Row rows[] = {
        {&GlobalParameterInfo, 0, "R2R_BUFFER_AMPB", 125, 'p'},
        {&GlobalParameterInfo, 1, "R2R_BUFFER_CCB", 126, 'n'},
        {&CoreSpecificParameterInfo, 0, "SOIF_GAIN_N", 3, 0},
        {&CoreSpecificParameterInfo, 30, "DEGA_ITAU_P", 63, 0},
        {&CoreSpecificParameterInfo, 31, "DESC_IGAIN_P", 64, 0},  // parity changes here
        {&CoreSpecificParameterInfo, 32, "DESC_ITAU_P", 66, 0},
        {&CoreSpecificParameterInfo, 51, "SYAM_STDW_N", 104, 0},
        {&PairSpecificParameterInfo, 0, "PG_BUF_N", 0, 0},
        {&PairSpecificParameterInfo, 2, "NCCF_CAL_REFBIAS_V", 106, 0},
        {&PairSpecificParameterInfo, 4, "SYAM_STDWCCB", 123, 'n'},
        {&SadcGroupParameterInfo, 3, "NCCF_REF_L_V", 118, 'n'},
        {&SadcGroupParameterInfo, 4, "NCCF_REF_H_V", 121, 'n'},
        {&BioampCommonParameterInfo, 0, "PG_BUF_N", 0, 0},
        {&BioampCommonParameterInfo, 13, "BAMPB", 125, 'p'},
        {&BioampChannelParameterInfo, 0, "BADCTHD", 1, 'n'},
        {&BioampChannelParameterInfo, 13, "BADCTHUFR", 14, 'p'},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto& info = row.table->at(row.index);
        EXPECT_EQ(info.name, row.name);
        EXPECT_EQ(info.id, row.id);
        EXPECT_EQ(info.typeLetter, row.letter);
    }
    // A row whose name does not end in P, N or V always carries its letter.
    for (const auto* table : {&GlobalParameterInfo, &CoreSpecificParameterInfo, &PairSpecificParameterInfo,
                              &SadcGroupParameterInfo, &BioampCommonParameterInfo, &BioampChannelParameterInfo}) {
        for (const auto& info : *table) {
            const char last = info.name.back();
            if (last != 'P' && last != 'N' && last != 'V') {
                EXPECT_NE(info.typeLetter, 0) << info.name;
            }
            // An id becomes a seven-bit branch number below the generator number, so 128 would
            // reach into the next generator. Id 9 on PG1, for example, has the address 0x80000 +
            // 0x9000.
            EXPECT_LT(info.id, 128) << info.name;
        }
    }
}

// Every bias of a default chip sits on its own branch: PG0 uses 0-126, PG1 0-124,
// PG2 0-125, each once.
TEST(Oskel2Tables, BranchCoverageOfTheThreeGenerators) {
    const Oskel2Chip chip;
    // A multiset keeps duplicates, so two parameters on one branch stay visible in the counts
    // below.
    std::map<std::uint32_t, std::multiset<std::uint32_t>> branches;
    std::size_t count = 0;
    auto collect = [&](const ParameterMap& map) {
        for (const auto& [name, parameter] : map) {
            const auto [generator, branch] = parameter.getPGAndBranchPair();
            branches[generator].insert(branch);
            ++count;
            // Address bits 12 and up hold the generator times 128 plus the branch: PG1 branch 9 is
            // entry 137. Three generators of 128 branches explain the 384 entries of the map.
            EXPECT_EQ(parameter.cookie, parameterCookieMap.at(parameter.address >> 12)) << name;
        }
    };
    for (const auto& core : chip.cores) collect(core.parameters);
    collect(chip.globalParameters);
    collect(chip.sharedParameters01);
    collect(chip.sharedParameters23);
    for (const auto& map : chip.sadcGroupParameters01) collect(map);
    for (const auto& map : chip.sadcGroupParameters23) collect(map);
    collect(chip.bioamps.commonParameters);
    for (const auto& map : chip.bioamps.channelParameters) collect(map);

    // 208 + 2 + 12 + 30 + 14 + 112 = 378, which is also 127 + 125 + 126, the branches expected of
    // the three generators.
    EXPECT_EQ(count, 4u * 52 + 2 + 2 * 6 + 6 * 5 + 14 + 8 * 14);
    const std::map<std::uint32_t, std::uint32_t> highest = {{0, 126}, {1, 124}, {2, 125}};
    ASSERT_EQ(branches.size(), 3u);
    for (const auto& [generator, used] : branches) {
        SCOPED_TRACE("PG" + std::to_string(generator));
        const auto top = highest.at(generator);
        // The total size together with one hit on each branch up to the top rules out any branch
        // above the top.
        EXPECT_EQ(used.size(), top + 1);
        for (std::uint32_t branch = 0; branch <= top; ++branch) EXPECT_EQ(used.count(branch), 1u) << branch;
    }
}

TEST(Oskel2Tables, CookieMapsAreBoundedAndSeeded) {
    for (std::size_t i = 0; i < 384; ++i) EXPECT_EQ(parameterCookieMap.at(i) >> 63, 0u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(coreCookieMap.at(i) >> 63, 0u);
    // The expected text is the message of libstdc++ for std::array::at, so these two checks depend
    // on that library.
    EXPECT_THROW_TEXT(coreCookieMap.at(4), std::out_of_range, "array::at: __n (which is 4) >= _Nm (which is 4)");
    EXPECT_THROW_TEXT(parameterCookieMap.at(384), std::out_of_range,
                      "array::at: __n (which is 384) >= _Nm (which is 384)");

    // The same seed draws the same cookies; another seed others.
    const util::CookieMap<8> a(42), b(42), c(43);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(a.at(i), b.at(i));
    EXPECT_NE(a.at(0), c.at(0));
}

}  // namespace
