// The oskel2 parameter maps keep their names on every path that sets them whole, and the
// model keeps what the board holds: a configuration of another number of chips, or whose
// maps lack names, sends nothing; a write that fails part-way leaves the kept
// configuration equal to what the chips were sent.
#include "oskel2/model.hpp"
#include "oskel2/parameter_tables.hpp"
#include "oskel2/serialization.hpp"
#include "support/oskel2_board.hpp"
#include "trelk/archive/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace oskel2;

// Keeps each chip's words; a chip named in failOn refuses its write after taking none.
class RecordingBoard : public testutil::Oskel2WordBoard {
public:
    explicit RecordingBoard(std::uint32_t chips) : Oskel2WordBoard(chips), words(chips) {}
    std::vector<Words> words;
    int failOn = -1;

private:
    void written(std::uint32_t chip, Words w) override {
        if (int(chip) == failOn) throw std::runtime_error("the board refused the words");
        words.at(chip).insert(words.at(chip).end(), w.begin(), w.end());
    }
};

// Each map of fixed names of a chip, reached for a change, and the JSON load of the
// smallest record that holds it (from the chip's state): true when it was taken.
struct MapOf {
    const char* name;
    std::function<ParameterMap&(Oskel2Chip&)> map;
    std::function<bool(const Oskel2Chip&)> loadOwner;
    bool ownerIsChip = false;
};

// Loads the JSON state of part into a default record of its type; a refusal leaves that
// record as it was.
template <class R>
bool loadsInto(const R& part) {
    const std::string text = trelk::saveStateToJSON(part);
    R target{};
    const R before = target;
    try {
        trelk::loadStateFromJSON(target, text);
    } catch (const std::invalid_argument&) {
        EXPECT_TRUE(target == before);
        return false;
    }
    EXPECT_TRUE(target == part);
    return true;
}

const std::vector<MapOf>& chipMaps() {
    const auto core = [](std::size_t c) { return [c](const Oskel2Chip& chip) { return loadsInto(chip.cores[c]); }; };
    const auto chip = [](const Oskel2Chip& whole) { return loadsInto(whole); };
    const auto bioamps = [](const Oskel2Chip& whole) { return loadsInto(whole.bioamps); };
    static const std::vector<MapOf> maps = {
        {"core 0 parameters", [](Oskel2Chip& c) -> ParameterMap& { return c.cores[0].parameters; }, core(0)},
        {"core 3 parameters", [](Oskel2Chip& c) -> ParameterMap& { return c.cores[3].parameters; }, core(3)},
        {"globalParameters", [](Oskel2Chip& c) -> ParameterMap& { return c.globalParameters; }, chip, true},
        {"sharedParameters01", [](Oskel2Chip& c) -> ParameterMap& { return c.sharedParameters01; }, chip, true},
        {"sharedParameters23", [](Oskel2Chip& c) -> ParameterMap& { return c.sharedParameters23; }, chip, true},
        {"sadcGroupParameters01[1]", [](Oskel2Chip& c) -> ParameterMap& { return c.sadcGroupParameters01[1]; }, chip, true},
        {"sadcGroupParameters23[2]", [](Oskel2Chip& c) -> ParameterMap& { return c.sadcGroupParameters23[2]; }, chip, true},
        {"bioamps commonParameters", [](Oskel2Chip& c) -> ParameterMap& { return c.bioamps.commonParameters; }, bioamps},
        {"bioamps channelParameters[7]", [](Oskel2Chip& c) -> ParameterMap& { return c.bioamps.channelParameters[7]; },
         bioamps},
    };
    return maps;
}

// The ways a map of fixed names is broken: shorter, empty, longer, renamed, a value out of
// range. Only validation refuses an empty map (that of a record not made yet) or a value.
struct Breaking {
    const char* how;
    std::function<void(ParameterMap&)> apply;
    bool refusedWhenSet;
};
const std::vector<Breaking>& breakings() {
    static const std::vector<Breaking> ways = {
        {"one name fewer", [](ParameterMap& m) { m.erase(m.begin()); }, true},
        {"empty", [](ParameterMap& m) { m.clear(); }, false},
        {"one name more", [](ParameterMap& m) { m.emplace("NOT_A_BIAS", m.begin()->second); }, true},
        {"one name renamed",
         [](ParameterMap& m) {
             auto node = m.extract(m.begin());
             node.key() = "NOT_A_BIAS";
             m.insert(std::move(node));
         },
         true},
        {"a coarse value out of range", [](ParameterMap& m) { m.begin()->second.coarseValue = 6; }, false},
    };
    return ways;
}

// Every whole-value path refuses the broken map, naming it, and leaves the target as it was:
// the configuration's binary load (what a remote set_config decodes), the JSON load of
// the map's owner, Member::assign; validation refuses every breaking. A chip's loads take
// seconds under the sanitizers, so the loads run every breaking of the first map, the first
// breaking of every other map, and a chip's JSON once: each owner's rules and every map's
// declaration are still reached.
TEST(Oskel2ParameterMaps, BrokenMapsAreRefusedOnEveryPath) {
    const auto& maps = chipMaps();
    bool chipJsonLoaded = false;
    for (std::size_t m = 0; m < maps.size(); ++m) {
        const auto& map = maps[m];
        for (std::size_t b = 0; b < breakings().size(); ++b) {
            const auto& breaking = breakings()[b];
            SCOPED_TRACE(std::string(map.name) + ", " + breaking.how);
            Oskel2Configuration configuration;
            configuration.setNumberOfChips(1);
            breaking.apply(map.map(configuration.chips[0]));

            std::ostringstream findings;
            EXPECT_FALSE(configuration.validate(findings));
            EXPECT_NE(findings.str().find("Chip 0"), std::string::npos) << findings.str();

            if (m != 0 && b != 0) continue;
            const trelk::Buffer bytes = trelk::serializeToBuffer(configuration);
            trelk::ByteInputStream stream(bytes);
            if (!map.ownerIsChip || !chipJsonLoaded)
                EXPECT_EQ(map.loadOwner(configuration.chips[0]), !breaking.refusedWhenSet);
            chipJsonLoaded = chipJsonLoaded || map.ownerIsChip;
            Oskel2Core core;
            core.init(0);
            const auto& parameters = trelk::entry<3>(trelk::MetaHolder<Oskel2Core>::members);
            if (!breaking.refusedWhenSet) {
                EXPECT_TRUE(trelk::deserializeElement<Oskel2Configuration>(stream) == configuration);
                continue;
            }
            try {
                trelk::deserializeElement<Oskel2Configuration>(stream);
                ADD_FAILURE() << "the binary form was taken";
            } catch (const std::invalid_argument& error) {
                EXPECT_NE(std::string(error.what()).find("or exactly the"), std::string::npos) << error.what();
            }
            if (map.name == std::string("core 0 parameters")) {
                EXPECT_THROW(parameters.assign(core, configuration.chips[0].cores[0].parameters), std::invalid_argument);
                EXPECT_EQ(core.parameters.size(), CoreSpecificParameterInfo.size());
            }
        }
    }
}

TEST(Oskel2ParameterMaps, RefusalsNameWhatIsMissingAndUnknown) {
    ParameterMap map;
    initParameterMap(map, CoreSpecificParameterInfo, ParamGen::PG0);
    map.erase("DEAM_EGAIN_P");
    map.emplace("XYZ", Oskel2Parameter{});
    try {
        checkCoreParameterNames(map);
        ADD_FAILURE() << "taken";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "Oskel2Core parameters must hold no parameters or exactly the 52 parameters of its table; missing: "
                     "DEAM_EGAIN_P; "
                     "unknown: XYZ");
    }
    std::ostringstream out;
    EXPECT_FALSE(validateParameters(map, CoreSpecificParameterInfo, [] { return std::string("Chip 1 core 0"); }, out));
    EXPECT_NE(out.str().find("Chip 1 core 0: Parameter DEAM_EGAIN_P is missing."), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("Chip 1 core 0: Parameter XYZ is not a parameter of this map."), std::string::npos);
}

// A two-chip stack: a configuration it cannot hold whole sends nothing and changes nothing
// kept; the next full one is written as its differences.
TEST(Oskel2ModelRules, ConfigurationsTheStackCannotHoldSendNothing) {
    RecordingBoard board(2);
    Oskel2Model model(&board);
    Oskel2Configuration first = model.getConfig();
    ASSERT_EQ(first.chips.size(), 2u);
    ASSERT_TRUE(model.setConfig(first));
    const std::size_t full0 = board.words[0].size(), full1 = board.words[1].size();

    std::vector<std::pair<std::string, Oskel2Configuration>> refused;
    for (std::uint32_t chips : {0u, 1u, 3u, 5u}) {
        Oskel2Configuration other = first;
        other.chips.resize(chips);
        if (chips > 2)
            for (std::uint32_t i = 2; i < chips; ++i) other.chips[i] = Oskel2Chip();
        refused.emplace_back(std::to_string(chips) + " chips", other);
    }
    for (const auto& breaking : breakings()) {
        Oskel2Configuration other = first;
        other.chips[0].globalParameters.begin()->second.fineValue = 9;  // a change on chip 0 too
        breaking.apply(other.chips[1].cores[0].parameters);
        refused.emplace_back(std::string("chip 1 core 0 map: ") + breaking.how, other);
    }
    for (const auto& [what, configuration] : refused) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(model.setConfig(configuration));
        EXPECT_EQ(board.words[0].size(), full0);
        EXPECT_EQ(board.words[1].size(), full1);
        EXPECT_TRUE(model.getConfig() == first);
    }

    // One change on chip 0: one word, on chip 0 alone.
    Oskel2Configuration next = first;
    next.chips[0].cores[1].parameters.at("DEAM_EGAIN_P").fineValue = 77;
    ASSERT_TRUE(model.setConfig(next));
    EXPECT_EQ(board.words[0].size(), full0 + 1);
    EXPECT_EQ(board.words[1].size(), full1);
    EXPECT_TRUE(model.getConfig() == next);
    ASSERT_TRUE(model.setConfig(first));
    EXPECT_EQ(board.words[0].size(), full0 + 2);
}

// Chip 1 refuses its words after chip 0 took its own: the kept configuration holds chip 0
// as sent and chip 1 as before, and chip 1 is written whole the next time.
TEST(Oskel2ModelRules, AWriteFailingPartWayKeepsWhatTheChipsWereSent) {
    RecordingBoard board(2);
    Oskel2Model model(&board);
    const Oskel2Configuration first = model.getConfig();
    ASSERT_TRUE(model.setConfig(first));
    const std::size_t full0 = board.words[0].size(), full1 = board.words[1].size();

    Oskel2Configuration next = first;
    next.chips[0].cores[0].parameters.at("DEAM_EGAIN_P").fineValue = 11;
    next.chips[1].cores[0].parameters.at("DEAM_EGAIN_P").fineValue = 12;
    board.failOn = 1;
    EXPECT_THROW(model.setConfig(next), std::runtime_error);
    EXPECT_EQ(board.words[0].size(), full0 + 1);
    const Oskel2Configuration kept = model.getConfig();
    EXPECT_TRUE(kept.chips[0] == next.chips[0]);
    EXPECT_TRUE(kept.chips[1] == first.chips[1]);
    EXPECT_EQ(model.getConfiguredChips(), 1u);

    // Back to the first configuration: chip 0 gets its one difference back, chip 1 all.
    board.failOn = -1;
    ASSERT_TRUE(model.setConfig(first));
    EXPECT_EQ(board.words[0].size(), full0 + 2);
    EXPECT_EQ(board.words[1].size(), 2 * full1);
    EXPECT_TRUE(model.getConfig() == first);
}

}  // namespace
