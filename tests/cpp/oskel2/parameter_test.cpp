#include "oskel2/parameter.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace oskel2;

const util::ValidationContext chip0 = [] { return std::string("Chip 0"); };

TEST(Oskel2Parameter, ConstructionFromRows) {
    struct Case {
        ParameterInfo row;
        ParamGen generator;
        char type;
        ParameterType initial;
        bool switchable;
        std::uint64_t address;
    };
    const Case cases[] = {
        {{"SOIF_GAIN_N", 3, 0}, ParamGen::PG0, 'N', ParameterType::n, false, 0x3000},
        {{"SOIF_DC_P", 9, 0}, ParamGen::PG1, 'P', ParameterType::p, false, 0x80000 | 0x9000},
        {{"NCCF_CAL_REFBIAS_V", 106, 0}, ParamGen::PG0, 'N', ParameterType::n, true, 106u << 12},
        {{"NCCF_REF_L_V", 118, 'n'}, ParamGen::PG1, 'N', ParameterType::n, false, 0x80000 | (118u << 12)},
        {{"BAVBSS", 116, 'p'}, ParamGen::PG2, 'P', ParameterType::p, false, 0x100000 | (116u << 12)},
        {{"lower_p", 1, 0}, ParamGen::PG0, 'P', ParameterType::p, false, 0x1000},
        {{"X", 1, 'v'}, ParamGen::PG0, 'N', ParameterType::n, true, 0x1000},
        {{"X", 127, 'N'}, ParamGen::PG2, 'N', ParameterType::n, false, 0x100000 | (127u << 12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.name);
        const Oskel2Parameter parameter(c.row, c.generator);
        EXPECT_EQ(parameter.type, c.type);
        EXPECT_EQ(parameter.initialType, c.initial);
        EXPECT_EQ(parameter.switchableType, c.switchable);
        EXPECT_EQ(parameter.address, c.address);
        EXPECT_EQ(parameter.cookie, parameterCookieMap.at(c.address >> 12));
        EXPECT_EQ(parameter.coarseValue, 0u);
        EXPECT_EQ(parameter.fineValue, 0u);
        EXPECT_EQ(parameter.getInitialType(), c.initial == ParameterType::n ? 'N' : 'P');
    }
    const Oskel2Parameter top({"B", 127, 'p'}, ParamGen::PG2);
    EXPECT_EQ(top.getPGAndBranchPair(), std::make_pair(2u, 127u));
}

TEST(Oskel2Parameter, ConstructionRefusesBadIdsBeforeTransforming) {
    bool transformCalled = false;
    const IdTransform spy = [&](std::uint8_t id) {
        transformCalled = true;
        return id;
    };
    EXPECT_THROW_TEXT(Oskel2Parameter({"BIG_N", 128, 0}, ParamGen::PG0, spy), std::out_of_range,
                      "ID for bias name BIG_N is too large.");
    EXPECT_FALSE(transformCalled);
    EXPECT_THROW_TEXT(Oskel2Parameter({"ODD_X", 5, 0}, ParamGen::PG0), std::logic_error,
                      "Cannot determine P or N type for parameter name ODD_X");
    EXPECT_THROW(Oskel2Parameter({"A_N", 5, 0}, ParamGen::PG0, IdTransform()), std::bad_function_call);
    // A generator beyond the cookie table.
    EXPECT_THROW_TEXT(Oskel2Parameter({"A_N", 0, 0}, static_cast<ParamGen>(3)), std::out_of_range,
                      "array::at: __n (which is 384) >= _Nm (which is 384)");
}

TEST(Oskel2Parameter, ParametersAndMapsPrintTheirValues) {
    Oskel2Parameter parameter({"SOIF_GAIN_N", 5, 0}, ParamGen::PG1);
    parameter.coarseValue = 3;
    parameter.fineValue = 100;
    EXPECT_EQ(parameter.toString(), "PG1 branch 5: (3,100,N)");

    ParameterMap map;
    EXPECT_EQ(parameterMapToString(map, "Channel 3 "), "");
    map.emplace("SOIF_GAIN_N", parameter);
    EXPECT_EQ(parameterMapToString(map, "Channel 3 "), "Channel 3 SOIF_GAIN_N PG1 branch 5: (3,100,N)\n");

    Oskel2Parameter bare;
    bare.address = 1ull << 21;  // outside the generator and branch fields
    EXPECT_EQ(bare.getPGAndBranchPair(), std::make_pair(0u, 0u));
    bare.address = 0xFFF;
    EXPECT_EQ(bare.getPGAndBranchPair(), std::make_pair(0u, 0u));
}

TEST(Oskel2Parameter, ValidationRefusesOutOfRangeValues) {
    const Oskel2Parameter n({"SOIF_GAIN_N", 3, 0}, ParamGen::PG0);
    const Oskel2Parameter v({"NCCF_CAL_REFBIAS_V", 106, 0}, ParamGen::PG1);
    const std::string prefix = "Chip 0: Parameter X";
    const std::uint64_t pg3 = 3ull << 19;
    struct Case {
        const char* what;
        Oskel2Parameter parameter;
        std::string expected;
    };
    auto with = [](Oskel2Parameter p, auto change) {
        change(p);
        return p;
    };
    const Case cases[] = {
        {"valid N", n, ""},
        {"valid switchable as P", with(v, [](auto& p) { p.type = 'P'; }), ""},
        {"bounds pass", with(n, [](auto& p) { p.coarseValue = 5; p.fineValue = 255; }), ""},
        {"coarse", with(n, [](auto& p) { p.coarseValue = 6; }), prefix + ": coarseValue must be in [0,5]. Actual: 6\n"},
        {"fine", with(n, [](auto& p) { p.fineValue = 256; }), prefix + ": fineValue must be in [0,255]. Actual: 256\n"},
        {"fixed type", with(n, [](auto& p) { p.type = 'P'; }), prefix + ": type must be N. Actual: P\n"},
        {"switchable type", with(v, [](auto& p) { p.type = 'X'; }),
         prefix + ": type must be in {P, N}. Actual: X\n"},
        {"moved address", with(n, [](auto& p) { p.address = 0x5000; }),
         prefix + ": address 20480 is invalid.\n"},
        {"generator 3", with(n, [&](auto& p) { p.address = pg3; }),
         prefix + ": address 1572864 is invalid.\n" + prefix + ": address 1572864 is invalid.\n"},
        {"unknown initial type", with(v, [](auto& p) { p.initialType = static_cast<ParameterType>(5); }),
         prefix + ": _initialType must be in {0, 1}. Actual: 5\n"},
        {"cookie", with(n, [](auto& p) { p.cookie ^= 1; }), prefix + ": address 12288 is invalid.\n"},
        {"default", Oskel2Parameter(),
         prefix + ": address 0 is invalid.\n" + prefix + ": type must be P. Actual: " + std::string(1, '\0') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream out;
        const bool valid = c.parameter.validate(chip0, "X", out);
        EXPECT_EQ(valid, c.expected.empty());
        EXPECT_EQ(out.str(), c.expected);
    }
}

TEST(Oskel2Parameter, MapValidationVisitsEveryEntry) {
    ParameterMap map;
    EXPECT_TRUE(validateParameters(map, chip0, std::cerr));
    initParameterMap(map, {{"A_N", 1, 0}, {"B_P", 2, 0}, {"A_N", 9, 0}}, ParamGen::PG0);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("A_N").address, 0x1000u);  // the first row of a name stays
    map.at("A_N").coarseValue = 9;
    map.at("B_P").fineValue = 300;
    std::ostringstream out;
    EXPECT_FALSE(validateParameters(map, chip0, out));
    const std::string text = out.str();
    EXPECT_NE(text.find("Chip 0: Parameter A_N: coarseValue must be in [0,5]. Actual: 9\n"), std::string::npos);
    EXPECT_NE(text.find("Chip 0: Parameter B_P: fineValue must be in [0,255]. Actual: 300\n"), std::string::npos);
}

TEST(Oskel2Report, SingleValueChecks) {
    const util::ValidationContext label = [] { return std::string("L"); };
    struct Case {
        std::function<bool(std::ostream&)> check;
        bool valid;
        std::string text;
    };
    const Case cases[] = {
        {[&](std::ostream& o) { return util::reportIfNotInRange(0u, 0u, 3u, label, o); }, true, ""},
        {[&](std::ostream& o) { return util::reportIfNotInRange(3u, 0u, 3u, label, o); }, true, ""},
        {[&](std::ostream& o) { return util::reportIfNotInRange(4u, 0u, 3u, label, o); }, false,
         "L must be in [0,3]. Actual: 4\n"},
        {[&](std::ostream& o) { return util::reportIfNotInRange(-8, -7, 7, label, o); }, false,
         "L must be in [-7,7]. Actual: -8\n"},
        {[&](std::ostream& o) { return util::reportIfNotInRange<std::uint64_t, std::uint64_t>(65, 0, 64, label, o); },
         false, "L must be in [0,64]. Actual: 65\n"},
        {[&](std::ostream& o) { return util::reportIfNotInArray<char, 2>('X', {'P', 'N'}, label, o); }, false,
         "L must be in {P, N}. Actual: X\n"},
        {[&](std::ostream& o) { return util::reportIfNotInArray<std::uint32_t, 4>(12, {4, 8, 16, 32}, label, o); },
         false, "L must be in {4, 8, 16, 32}. Actual: 12\n"},
        {[&](std::ostream& o) { return util::reportIfNotInArray<std::uint32_t, 4>(16, {4, 8, 16, 32}, label, o); },
         true, ""},
        {[&](std::ostream& o) { return util::reportIfNotEqual('N', 'P', label, o); }, false,
         "L must be P. Actual: N\n"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        std::ostringstream out;
        EXPECT_EQ(cases[i].check(out), cases[i].valid);
        EXPECT_EQ(out.str(), cases[i].text);
    }
    // The label is made only for a failing value, once.
    int calls = 0;
    const util::ValidationContext counting = [&] {
        ++calls;
        return std::string("C");
    };
    std::ostringstream out;
    util::reportIfNotInRange(1, 0, 3, counting, out);
    util::reportIfNotInArray<int, 2>(1, {1, 2}, counting, out);
    util::reportIfNotEqual(1, 1, counting, out);
    EXPECT_EQ(calls, 0);
    util::reportIfNotInRange(4, 0, 3, counting, out);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out.str(), "C must be in [0,3]. Actual: 4\n");
}

}  // namespace
