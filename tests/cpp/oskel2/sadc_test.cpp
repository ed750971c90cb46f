#include "oskel2/sadc_lookup.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace oskel2;

TEST(Oskel2Sadc, EveryAddressHasItsOwnDescription) {
    std::set<std::string> distinct;
    for (std::uint32_t address = 0; address < 64; ++address) {
        ASSERT_NE(getSadcDescription(address), nullptr) << address;
        distinct.insert(getSadcDescription(address));
    }
    EXPECT_EQ(distinct.size(), 64u);
    EXPECT_STREQ(getSadcDescription(0), "NCCF_EXTIN_VI group 0 PG1");
    EXPECT_STREQ(getSadcDescription(32), "NCCF_EXTIN_VI group0 PG0");
    EXPECT_STREQ(getSadcDescription(37), "NCCF_CAL_REFBIAS_V group1 PG0");
    EXPECT_STREQ(getSadcDescription(63), "NCCF_EXTIN_VI group2 PG0");
    EXPECT_EQ(getSadcDescription(64), nullptr);
    EXPECT_EQ(getSadcDescription(0xFFFFFFFF), nullptr);
    EXPECT_EQ(nonNccfNameToEnBitsMap.size(), 14u);
}

TEST(Oskel2Sadc, CalibrationNamesLookUpTheirAddress) {
    struct Case {
        const char* name;
        std::uint32_t group;
        ParamGen generator;
        std::uint32_t address;
    };
    const Case cases[] = {
        {"NCCF_EXTIN_VI", 0, ParamGen::PG0, 32},       {"NCCF_EXTIN_VI", 0, ParamGen::PG1, 0},
        {"NCCF_EXTIN_VI", 2, ParamGen::PG0, 63},       {"NCCF_EXTIN_VI", 2, ParamGen::PG1, 31},
        {"NCCF_CAL_REFBIAS_V", 1, ParamGen::PG0, 37},  {"NCCF_CAL_REFBIAS_V", 1, ParamGen::PG1, 5},
        {"NCCF_CAL_REFBIAS_V", 2, ParamGen::PG0, 54},  {"NCCF_CAL_REFBIAS_V", 2, ParamGen::PG1, 22},
        {"NCCF_EXTIN_VI", 1, ParamGen::PG0, SadcNoChannel},
        {"NCCF_EXTIN_VI", 1, ParamGen::PG1, SadcNoChannel},
        {"NCCF_CAL_REFBIAS_V", 0, ParamGen::PG0, SadcNoChannel},
        {"NCCF_CAL_REFBIAS_V", 2, ParamGen::PG2, SadcNoChannel},
        {"NCCF_CAL_REFBIAS_V", 2, static_cast<ParamGen>(-1), SadcNoChannel},
        {"nccf_extin_vi", 0, ParamGen::PG0, SadcNoChannel},
        {"SOIF_MEM", 0, ParamGen::PG0, SadcNoChannel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.group));
        const auto address = sadcLookupAerAddressNccf(c.name, c.group, c.generator);
        EXPECT_EQ(address, c.address);
        if (address != SadcNoChannel) {
            const std::string text = getSadcDescription(address);
            EXPECT_EQ(text.find(c.name), 0u);
            EXPECT_NE(text.find(c.generator == ParamGen::PG0 ? "PG0" : "PG1"), std::string::npos);
        }
    }
}

TEST(Oskel2Sadc, CoreSignalLookup) {
    // Cores 0 and 1 address the lower half, 2 and 3 the upper one; the description texts
    // name the halves the other way round.
    for (const auto& [name, base] : nonNccfNameToEnBitsMap)
        for (std::uint32_t core = 0; core < 4; ++core) {
            const auto address = sadcLookupAerAddress(name, core);
            ASSERT_LT(address, 64u) << name;
            EXPECT_EQ(address, base + (core & 1u) + (core >= 2 ? 32u : 0u));
            EXPECT_EQ(getSadcDescription(address), "Core" + std::to_string(core ^ 2u) + " " + name);
        }
    EXPECT_EQ(sadcLookupAerAddress("SOIF_MEM", 0), 1u);
    EXPECT_EQ(sadcLookupAerAddress("SOIF_MEM", 3), 34u);
    EXPECT_EQ(sadcLookupAerAddress("SOHO_DEGAIN", 2), 61u);
    EXPECT_EQ(sadcLookupAerAddress("SOHO_DEGAIN", 3), 62u);
    EXPECT_EQ(sadcLookupAerAddress("SOIF_MEM", 4), SadcNoChannel);
    EXPECT_EQ(sadcLookupAerAddress("soif_mem", 0), SadcNoChannel);
    EXPECT_EQ(sadcLookupAerAddress("NCCF_EXTIN_VI", 0), SadcNoChannel);
}

}  // namespace
