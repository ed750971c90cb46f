// Random valid oskel2 configurations, written by the model as configuration words and
// read back by a decoder of those words, give the values the configuration holds: the
// first write in full, and a second configuration written as differences after it.
#include "oskel2/model.hpp"
#include "oskel2/parameter_tables.hpp"
#include "oskel2/serialization.hpp"
#include "support/form_properties.hpp"
#include "support/oskel2_board.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <map>
#include <sstream>
#include <stdexcept>

namespace {

using namespace oskel2;

// A board that keeps the configuration words of each chip.
class WordsBoard : public testutil::Oskel2WordBoard {
public:
    // One word list for each chip. A chip number past the count makes at() throw in written().
    explicit WordsBoard(std::uint32_t chips) : Oskel2WordBoard(chips), words(chips) {}
    std::vector<Words> words;

private:
    // Appends, because one configuration may arrive in several calls. The reader clears the lists
    // between configurations.
    void written(std::uint32_t chip, Words w) override { words.at(chip).insert(words.at(chip).end(), w.begin(), w.end()); }
};

// Unpacks a destination: bits 0 to 3 are the cores, 4 to 7 the x hop, 8 to 11 the y hop, and the
// tag starts at bit 12. A hop is a three-bit magnitude with its sign in the fourth bit, not two's
// complement. 0x7FF7FF therefore reads as all four cores, x hop -7 (nibble F), y hop +7 (nibble 7)
// and tag 2047.
Oskel2Destination destinationFromBits(std::uint64_t bits) {
    Oskel2Destination d;
    for (unsigned i = 0; i < 4; ++i) d.core[i] = (bits >> i & 1) != 0;
    const auto hop = [&](unsigned shift) {
        const auto magnitude = static_cast<std::int32_t>(bits >> shift & 7);
        return (bits >> (shift + 3) & 1) ? -magnitude : magnitude;
    };
    d.xHop = hop(4);
    d.yHop = hop(8);
    // The tag is not masked to its 11 bits. Callers pass 24 bits, so a stray bit above the tag
    // gives a value over 2047 and fails the comparison.
    d.tag = static_cast<std::uint32_t>(bits >> 12);
    return d;
}

// What a chip holds after a run of configuration words.
struct ChipImage {
    std::array<std::array<std::array<Oskel2Synapse, SynapsesPerNeuron>, NeuronsPerCore>, NumCores> synapses{};
    std::array<std::array<std::array<Oskel2Destination, TagsPerNeuron>, NeuronsPerCore>, NumCores> destinations{};
    std::array<Oskel2Destination, DvsLutRows> dvsLut{};
    std::array<util::Vec2<unsigned int>, DvsFilterSize> filter{};
    std::map<std::uint64_t, std::array<std::uint32_t, 3>> parameters;  // address -> coarse, fine, N
    // Empty until a word writes the register, so a register that was never written cannot pass for
    // one that holds 0.
    std::array<std::optional<std::uint32_t>, 8> aer{};
    std::array<std::array<std::bitset<NeuronsPerCore>, 15>, NumCores> latches{};

    // Replays words in order onto the image, where a later write replaces an earlier one. The
    // image is kept between calls, so a run of differences lands on top of the full write before
    // it. Only configuration words belong here: an input spike, marked by bit 37 alone, would be
    // taken for a latch word.
    void apply(const std::vector<std::uint64_t>& words) {
        for (const auto w : words) {
            const auto bit = [w](unsigned b) { return (w >> b & 1) != 0; };
            const auto field = [w](unsigned low, unsigned width) { return (w >> low) & ((1ull << width) - 1); };
            // The kind of a word is in bits 36 to 39, and the order of these tests matters. The 11
            // configuration bits of a synapse fill bits 27 to 37, so bits 36 and 37 mean something
            // else once bits 39 and 38 are both set. The filter word has bit 39 alone and must
            // come after the other kinds with that bit.
            if (bit(39) && bit(38)) {
                // The neuron number is split: its high four bits are at bit 10 and its low four at
                // bit 0. Neuron 17 has a 1 in both places, giving 0x401 in the low part of the
                // word.
                const auto core = field(14, 2), neuron = field(10, 4) << 4 | field(0, 4), conf = field(27, 11);
                auto& s = synapses[core][neuron][field(4, 6)];
                s.tag = static_cast<std::uint32_t>(field(16, 11));
                s.preciseDelay = conf & 1;
                s.mismatchedDelay = conf >> 1 & 1;
                for (unsigned i = 0; i < 4; ++i) s.weight[i] = conf >> (2 + i) & 1;
                s.stp = conf >> 6 & 1;
                // The dendrite values are themselves bits 7 to 10 of the configuration, so they
                // are masked and not shifted. In 0x47F the low seven bits are delays, weights and
                // stp, and the dendrite is 0x400.
                s.dendrite = static_cast<Dendrite>(conf & 0x780);
            } else if (bit(39) && bit(37)) {
                destinations[field(10, 2)][field(2, 8)][field(0, 2)] = destinationFromBits(field(12, 24));
            } else if (bit(39) && bit(36)) {
                dvsLut[field(0, 12)] = destinationFromBits(field(12, 24));
            } else if (bit(39)) {
                filter[field(0, 6)] = {static_cast<unsigned>(field(6, 9)), static_cast<unsigned>(field(15, 9))};
            } else if (bit(38)) {
                // The key is the address still in place at bits 12 to 20, the same form as the
                // address of a parameter, so difference() can look it up directly.
                parameters[w & 0x1FF000] = {static_cast<std::uint32_t>(field(9, 3)), static_cast<std::uint32_t>(field(1, 8)),
                                            static_cast<std::uint32_t>(field(0, 1))};
            } else if (bit(36)) {
                aer[field(0, 4)] = static_cast<std::uint32_t>(field(4, 32));
            } else {
                // A latch word has the latch in bits 0 to 3, the neuron in 4 to 11, the set flag
                // in bit 12 and the core in 13 and 14. With the flag clear, the latch is cleared
                // for all 256 neurons of the core, so neurons that should stay on must be set
                // again after it.
                const auto core = field(13, 2), latch = field(0, 4);
                if (bit(12))
                    latches[core][latch].set(field(4, 8));
                else
                    latches[core][latch].reset();
            }
        }
    }

    // Why the image differs from what the chip record holds; empty when it does not.
    std::string difference(const Oskel2Chip& chip) const {
        std::string d;
        for (std::size_t c = 0; c < NumCores; ++c) {
            const auto& core = chip.cores[c];
            for (std::size_t k = 0; k < NeuronsPerCore; ++k) {
                const auto at = "core " + std::to_string(c) + " neuron " + std::to_string(k);
                if (!testutil::same(core.neurons[k].synapses, synapses[c][k], d, at + " synapses")) return d;
                if (!testutil::same(core.neurons[k].destinations, destinations[c][k], d, at + " destinations")) return d;
                for (const Latch l : LatchTypes) {
                    // The monitor latch has no setting in the neuron. It follows from two fields
                    // of the core, and at most one neuron of a core may have it.
                    const bool expected = l == Latch::NeuronMonitor ? core.neuronMonitoringOn && core.monitoredNeuron == k
                                                                    : core.neurons[k].getLatch(l);
                    if (latches[c][static_cast<int>(l)][k] != expected)
                        return at + " latch " + std::string(trelk::enumName(l)) + " is " +
                               std::to_string(latches[c][static_cast<int>(l)][k]);
                }
            }
        }
        if (!testutil::same(chip.dvsIf.pixelDestinations, dvsLut, d, "DVS lookup table")) return d;
        auto entry = chip.dvsIf.filter.begin();
        for (std::size_t r = 0; r < DvsFilterSize; ++r) {
            // The entries fill the rows in the order of the container, and the remaining rows must
            // read (511, 511). With 3 entries, rows 3 to 63 are expected to hold that filler, so
            // leaving them unwritten is an error too.
            const util::Vec2<unsigned int> expected = entry != chip.dvsIf.filter.end() ? *entry++ : util::Vec2<unsigned>{511, 511};
            if (!(filter[r] == expected)) return "DVS filter row " + std::to_string(r) + " is " + filter[r].toString();
        }
        const auto checkMap = [&](const ParameterMap& map, const std::string& name) {
            for (const auto& [key, p] : map) {
                // Looked up by address, since words carry no names. The type is reduced to the one
                // bit that the word has for it, 1 for N.
                const auto found = parameters.find(p.address);
                const std::array<std::uint32_t, 3> expected{p.coarseValue, p.fineValue, p.type == 'N' ? 1u : 0u};
                if (found == parameters.end()) return name + " " + key + ": never written";
                if (found->second != expected)
                    return name + " " + key + ": written (" + std::to_string(found->second[0]) + "," +
                           std::to_string(found->second[1]) + "," + std::to_string(found->second[2]) + ")";
            }
            // Spelled out because the return type of the lambda is deduced, and each return must
            // give the same std::string.
            return std::string();
        };
        // Pointers keep the maps from being copied into the list.
        for (const auto& [map, name] : std::initializer_list<std::pair<const ParameterMap*, std::string>>{
                 {&chip.globalParameters, "global"}, {&chip.sharedParameters01, "shared 0/1"},
                 {&chip.sharedParameters23, "shared 2/3"}, {&chip.cores[0].parameters, "core 0"},
                 {&chip.cores[1].parameters, "core 1"}, {&chip.cores[2].parameters, "core 2"},
                 {&chip.cores[3].parameters, "core 3"}, {&chip.bioamps.commonParameters, "bioamps"}})
            if (auto e = checkMap(*map, name); !e.empty()) return e;
        for (std::size_t g = 0; g < 3; ++g) {
            if (auto e = checkMap(chip.sadcGroupParameters01[g], "SADC group 0/1"); !e.empty()) return e;
            if (auto e = checkMap(chip.sadcGroupParameters23[g], "SADC group 2/3"); !e.empty()) return e;
        }
        for (const auto& map : chip.bioamps.channelParameters)
            if (auto e = checkMap(map, "bioamp channel"); !e.empty()) return e;
        // An empty optional is unequal to any content, so this also reports a register that was
        // never written.
        for (const AercRegister r : AercRegisters)
            if (aer[static_cast<int>(r)] != chip.getAercRegisterContent(r))
                return "AER register " + std::string(trelk::enumName(r)) + " is not its content";
        return {};
    }
};

// Members a valid chip keeps as it was made (identities and the parameter tables), and
// what the checks bound.
testutil::Rules validRules() {
    // The keys are the qualified type and member names. Parameter maps are kept here because their
    // names, addresses and cookies must survive; randomParameters() changes their values
    // afterwards. The monitor flags and the bioamp routes are kept for a similar reason:
    // randomValidConfiguration() sets them under limits that a rule for a single member does not
    // express.
    const std::string ns = "oskel2::";
    return {
        {ns + "Oskel2Configuration::chips", testutil::lengthIn(1, 2)},
        {ns + "Oskel2Core::_id", testutil::keep()},
        {ns + "Oskel2Core::_cookie", testutil::keep()},
        {ns + "Oskel2Core::parameters", testutil::keep()},
        {ns + "Oskel2Core::enablePulseExtenderMonitor1", testutil::keep()},
        {ns + "Oskel2Core::enablePulseExtenderMonitor2", testutil::keep()},
        {ns + "Oskel2Chip::globalParameters", testutil::keep()},
        {ns + "Oskel2Chip::sharedParameters01", testutil::keep()},
        {ns + "Oskel2Chip::sharedParameters23", testutil::keep()},
        {ns + "Oskel2Chip::sadcGroupParameters01", testutil::keep()},
        {ns + "Oskel2Chip::sadcGroupParameters23", testutil::keep()},
        {ns + "Oskel2Chip::enablePg1ReferenceMonitor", testutil::keep()},
        {ns + "Oskel2Bioamps::commonParameters", testutil::keep()},
        {ns + "Oskel2Bioamps::channelParameters", testutil::keep()},
        {ns + "Oskel2Bioamps::gain", testutil::inRange(0, 3)},
        {ns + "Oskel2Bioamps::route", testutil::keep()},
        {ns + "Oskel2Destination::xHop", testutil::inRange(-7, 7)},
        {ns + "Oskel2Destination::yHop", testutil::inRange(-7, 7)},
        {ns + "Oskel2Destination::tag", testutil::inRange(0, 2047)},
        {ns + "Oskel2Synapse::tag", testutil::inRange(0, 2047)},
        {ns + "Oskel2DvsInterface::poolingShift", testutil::inRange(0, 3)},
        {ns + "Oskel2DvsInterface::copyHop", testutil::inRange(-1, 1)},
        {ns + "Oskel2DvsInterface::davisReqAckBugfixDelay_ns", testutil::oneOf({4, 8, 16, 32})},
        {ns + "Oskel2DvsInterface::origin", testutil::inRange(0, 511)},
        {ns + "Oskel2DvsInterface::max", testutil::inRange(0, 511)},
        {ns + "Oskel2DvsInterface::filter", testutil::lengthIn(0, DvsFilterSize)},
        {"util::Vec2<unsigned int>::x", testutil::inRange(0, 511)},
        {"util::Vec2<unsigned int>::y", testutil::inRange(0, 511)},
    };
}

// Random coarse and fine values and types of every parameter, within their bounds.
void randomParameters(ParameterMap& map, testutil::RandomValues& random) {
    // Binding by reference changes the map in place. Address and cookie stay as they were made.
    for (auto& [name, p] : map) {
        p.coarseValue = random.number<std::uint32_t>(0, MaxParamGenMasterSrcSel);
        p.fineValue = random.number<std::uint32_t>(0, MaxParamGenIDivFine);
        // Only a switchable parameter may leave its initial type, and then about half of the time.
        // Any other one is put back to its initial type.
        p.type = p.switchableType && random.chance(50) ? (p.getInitialType() == 'N' ? 'P' : 'N') : p.getInitialType();
    }
}

Oskel2Configuration randomValidConfiguration(testutil::RandomValues& random, std::size_t chips) {
    Oskel2Configuration config;
    config.chips.resize(chips);
    for (auto& chip : config.chips) {
        // Fills whatever the rules leave open. The steps below then handle the members marked as
        // kept.
        random.fill(chip);
        for (auto* map : {&chip.globalParameters, &chip.sharedParameters01, &chip.sharedParameters23,
                          &chip.bioamps.commonParameters})
            randomParameters(*map, random);
        for (auto& map : chip.sadcGroupParameters01) randomParameters(map, random);
        for (auto& map : chip.sadcGroupParameters23) randomParameters(map, random);
        for (auto& map : chip.bioamps.channelParameters) randomParameters(map, random);
        for (auto& core : chip.cores) randomParameters(core.parameters, random);
        // At most one reference monitor and one pulse extender monitor.
        if (random.chance(30)) {
            // Both flags are assigned together, because the fill may already have turned on the
            // PG0 monitor.
            chip.enablePg0ReferenceMonitor = false;
            chip.enablePg1ReferenceMonitor = true;
        }
        if (random.chance(50)) {
            // One core and one of its two flags are picked, so a chip gets at most one. This
            // relies on the rules having left these flags alone.
            auto& core = chip.cores[random.below(NumCores)];
            (random.chance(50) ? core.enablePulseExtenderMonitor1 : core.enablePulseExtenderMonitor2) = true;
        }
        // The tag limit here comes from BioampRouteTagWidthBits and not from the 0 to 2047 of
        // other destinations.
        for (auto& route : chip.bioamps.route) {
            route.xHop = random.number<std::int32_t>(-7, 7);
            route.yHop = random.number<std::int32_t>(-7, 7);
            route.tag = random.number<std::uint32_t>(0, (1u << BioampRouteTagWidthBits) - 1);
        }
    }
    return config;
}

// A few parts of `config` taken from `other`: neurons, parameters, DVS and bioamp settings.
void mix(Oskel2Configuration& config, const Oskel2Configuration& other, testutil::RandomValues& random) {
    // Both configurations need the same number of chips, since `other` is indexed by the chips of
    // `config`.
    for (std::size_t c = 0; c < config.chips.size(); ++c) {
        auto& to = config.chips[c];
        const auto& from = other.chips[c];
        // Copies 0 to 19 neurons. A neuron drawn twice is simply copied twice.
        for (std::uint64_t n = random.below(20); n-- > 0;) {
            const auto core = random.below(NumCores), neuron = random.below(NeuronsPerCore);
            to.cores[core].neurons[neuron] = from.cores[core].neurons[neuron];
        }
        if (random.chance(50)) {
            const auto core = random.below(NumCores);
            // Copied between cores of the same number, so the addresses in the map still belong to
            // the core.
            to.cores[core].parameters = from.cores[core].parameters;
        }
        if (random.chance(50)) to.globalParameters = from.globalParameters;
        if (random.chance(30)) to.dvsIf = from.dvsIf;
        if (random.chance(30)) to.bioamps = from.bioamps;
        if (random.chance(30)) {
            // The monitor fields move for all cores at once. Taking them from a single core could
            // leave a chip with two pulse extender monitors, which would no longer be valid.
            for (std::size_t k = 0; k < NumCores; ++k) {
                to.cores[k].neuronMonitoringOn = from.cores[k].neuronMonitoringOn;
                to.cores[k].monitoredNeuron = from.cores[k].monitoredNeuron;
                to.cores[k].enablePulseExtenderMonitor1 = from.cores[k].enablePulseExtenderMonitor1;
                to.cores[k].enablePulseExtenderMonitor2 = from.cores[k].enablePulseExtenderMonitor2;
            }
        }
    }
}

TEST(Oskel2Properties, ValidConfigurationsWriteWhatTheyHold) {
    const auto rules = validRules();
    std::uint64_t words = 0;
    const auto cases = testutil::runProperty(testutil::propertySeconds(2), 1, [&](std::uint64_t seed) {
        testutil::RandomValues random(seed, rules);
        const auto chips = static_cast<std::uint32_t>(1 + random.below(2));
        auto first = randomValidConfiguration(random, chips);
        // The second configuration starts as a copy, so that most of it is unchanged and the model
        // has to find the differences.
        auto second = first;
        mix(second, randomValidConfiguration(random, chips), random);
        WordsBoard board(chips);
        // One model serves both passes. It remembers the first configuration, which is what turns
        // the second write into differences.
        Oskel2Model model(&board);
        // Kept across both passes like the model, because differences make sense only on top of
        // the first write.
        std::vector<ChipImage> images(chips);
        for (const auto* config : {&first, &second}) {
            std::ostringstream report;
            // Reports the seed, which is enough to draw the same pair again, and returns false as
            // the result of the case.
            const auto failed = [&](const std::string& what) {
                ADD_FAILURE() << "seed " << seed << (config == &first ? ", first" : ", second")
                              << " configuration: " << what;
                return false;
            };
            if (!config->validate(report)) return failed("a valid configuration is refused:\n" + report.str());
            // Without this the second pass would count and replay the words of the first one
            // again.
            for (auto& w : board.words) w.clear();
            // An encoder that meets a value out of range throws. Caught here, the error is
            // reported together with its seed.
            try {
                if (!model.setConfig(*config)) return failed("not written");
            } catch (const std::exception& error) {
                return failed(std::string("threw: ") + error.what());
            }
            for (std::uint32_t c = 0; c < chips; ++c) {
                words += board.words[c].size();
                images[c].apply(board.words[c]);
                // Compared after each pass, so a fault in the full write is not blamed on the
                // differences.
                const auto difference = images[c].difference(config->chips[c]);
                if (!difference.empty()) return failed("chip " + std::to_string(c) + ": " + difference);
            }
        }
        return true;
    });
    std::cout << "[ property ] " << cases << " pairs of configurations, " << words << " words" << std::endl;
}

}  // namespace
