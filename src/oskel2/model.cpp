/*
 * Turns a board configuration into 64-bit words and writes them chip by chip, then keeps what was
 * written. setConfig validates, lets the apply steps append to one word list per chip, and hands
 * that list to the device. A bit per chip in configuredChips decides between a full write and a
 * write of differences against the kept configuration; reset clears that bit when the chip has to
 * be written whole again. Differences are right only while the kept configuration matches the
 * chip, so the bit and the kept copy must change together. The reading methods forward to the
 * device, some after a range check.
 */
#include "oskel2/model.hpp"

#include "oskel2/event_generators.hpp"
#include "oskel2/parameter_tables.hpp"

#include <iostream>

namespace oskel2 {

namespace {

// Capacity reserved up front to spare reallocations while words are appended; it is no limit, as
// the vector grows beyond it.
constexpr std::size_t reservedWords = 105032;
constexpr std::uint32_t wholeCore = 0xFFFFFFFF;

// The checked access throws std::out_of_range for a chip the configuration does not hold, instead
// of reading past the vector.
const Oskel2Chip& chipOf(const Oskel2Configuration& configuration, std::uint32_t chip) {
    return configuration.chips.at(chip);
}

}  // namespace

// The device must not be null, as it is asked for its chip count at once. The model stores the
// pointer without owning it, so the device has to outlive the model. With configuredChips at zero,
// the first setConfig writes each chip in full.
Oskel2Model::Oskel2Model(Oskel2Interface* device) : numberOfChips(device->getNumberOfChips()), device(device) {
    config.chips.resize(1);
    config.setNumberOfChips(numberOfChips);
}

bool Oskel2Model::reset(ResetType type, std::uint32_t chipMask) {
    // With 2 chips the limit is 1u << 2 = 4, so masks 0 to 3 pass. The first test avoids shifting
    // a 32-bit value by 32 or more, which is undefined.
    if (numberOfChips < 32 && chipMask >= (1u << numberOfChips)) return false;
    if (!device->sendReset(type, std::bitset<4>(chipMask & 0xF))) return false;
    // Reached only once the device has accepted the reset. After these two types the chips named
    // in the mask are written whole next time; the other types leave difference writing in force.
    // The kept configuration itself is not changed, so getConfig still returns it.
    if (type == ResetType::ConfigReset || type == ResetType::PowerCycle)
        for (std::uint32_t i = 0; i < numberOfChips; ++i)
            if (chipMask >> i & 1u) configuredChips &= ~(1ull << i);
    return true;
}

bool Oskel2Model::setConfig(Oskel2Configuration next) {
    // Checked before any word is built, because chips are written one after another and a chip
    // already written is not rolled back.
    if (!next.validate(std::cerr)) return false;
    // Every chip of the board is written from the configuration, and the kept one holds
    // what the board holds: a configuration of another number of chips is refused.
    if (next.chips.size() != numberOfChips) {
        std::cerr << "The configuration holds " << next.chips.size() << " chips; the board has " << numberOfChips
                  << ".\n";
        // False means that nothing was sent. A failing device write leaves this method as an
        // exception instead.
        return false;
    }
    // One list serves all chips; clearing it after each chip keeps its capacity.
    WordList words;
    words.reserve(reservedWords);
    for (std::uint32_t i = 0; i < numberOfChips; ++i) {
        // Decided per chip: after a configuration reset of chip 1 alone, chip 0 gets differences
        // and chip 1 the full set.
        const bool diff = (configuredChips >> i & 1u) != 0;
        applyCams(next, i, diff, words);
        applyR1Lut(next, i, diff, words);
        applyDvsLut(next, i, diff, words);
        applyDvsFilter(next, i, diff, words);
        applyParameters(next, i, diff, words);
        applyAercRegisters(next, i, diff, words);
        if (diff)
            applyDiffLatches(next, i, words);
        else
            applyLatches(next, i, words);
        // The apply steps stand outside the try block: if one of them throws, nothing of this chip
        // has been sent, and its bit and kept copy still hold.
        try {
            // Called even when no difference was found; the list is then empty.
            device->inputInterfaceWriteRaw(i, words);
        } catch (...) {
            // The chip may hold part of the words: the next configuration writes it whole.
            configuredChips &= ~(1ull << i);
            throw;
        }
        // Kept chip by chip as written: a later chip that fails leaves the kept
        // configuration equal to what the board holds.
        if (config.chips.size() <= i) config.chips.resize(i + 1);
        // A copy, not a move, since the whole of next is moved into the kept configuration after
        // the loop.
        config.chips[i] = next.chips[i];
        // Set only after the write and the copy have succeeded, so a set bit implies a kept chip
        // to compare with.
        configuredChips |= 1ull << i;
        words.clear();
    }
    config = std::move(next);
    return true;
}

std::vector<std::uint32_t> Oskel2Model::getOutputEvents() { return device->outputRead(); }
double Oskel2Model::setSadcSamplePeriod_ms(double period) { return device->setSadcSamplePeriod_ms(period); }
double Oskel2Model::getSadcSamplePeriod_ms() const { return device->getSadcSamplePeriod_ms(); }

std::array<std::uint32_t, SadcChannels> Oskel2Model::getSadcValues(std::uint32_t chip) const {
    // An unknown chip gives an array of zeros without asking the device, so zeros alone do not
    // prove a valid index.
    if (chip >= numberOfChips) return {};
    return device->getSadcValues(chip);
}

std::uint32_t Oskel2Model::getSadcValue(std::uint32_t chip, std::uint32_t channel) const {
    if (chip >= numberOfChips) return 0;
    // Only the chip is checked here; the channel goes to the device as given.
    return device->getSadcValue(chip, channel);
}

std::array<std::uint32_t, NeuronsPerCore> Oskel2Model::getFiringRates(std::uint32_t chip, std::uint32_t core) const {
    if (chip >= numberOfChips || core >= NumCores) return {};
    return device->getFiringRates(chip, core);
}

std::uint32_t Oskel2Model::getFiringRate(std::uint32_t chip, std::uint32_t core, std::uint32_t neuron) const {
    if (chip >= numberOfChips || core >= NumCores || neuron >= NeuronsPerCore) return 0;
    return device->getFiringRate(chip, core, neuron);
}

std::vector<std::uint64_t> Oskel2Model::getErrorEvents() { return device->getErrorEvents(); }
void Oskel2Model::clearErrorQueue() { device->clearErrorQueue(); }

// Writes one word per synapse. In diff mode a synapse equal to the kept one is skipped; otherwise
// its tag and configuration are written together, even if only one of them changed.
void Oskel2Model::applyCams(const Oskel2Configuration& next, std::uint32_t chip, bool diff, WordList& words) const {
    const auto& n = chipOf(next, chip);
    for (std::uint32_t c = 0; c < NumCores; ++c)
        for (std::uint32_t k = 0; k < NeuronsPerCore; ++k)
            for (std::uint32_t s = 0; s < SynapsesPerNeuron; ++s) {
                const auto& synapse = n.cores[c].neurons[k].synapses[s];
                // diff is tested first, so the kept configuration is not touched for a chip it may
                // not hold yet. The other apply steps rely on the same order.
                if (diff && synapse == chipOf(config, chip).cores[c].neurons[k].synapses[s]) continue;
                words.push_back(EventGenerators::genProgramCamEvent(c, k, s, synapse.tag, synapse.getConf()));
            }
}

void Oskel2Model::applyR1Lut(const Oskel2Configuration& next, std::uint32_t chip, bool diff, WordList& words) const {
    const auto& n = chipOf(next, chip);
    for (std::uint32_t c = 0; c < NumCores; ++c)
        for (std::uint32_t k = 0; k < NeuronsPerCore; ++k)
            for (std::uint32_t t = 0; t < TagsPerNeuron; ++t) {
                const auto& destination = n.cores[c].neurons[k].destinations[t];
                if (diff && destination == chipOf(config, chip).cores[c].neurons[k].destinations[t]) continue;
                words.push_back(EventGenerators::genProgramR1LutEvent(c, k, t, destination));
            }
}

void Oskel2Model::applyDvsLut(const Oskel2Configuration& next, std::uint32_t chip, bool diff, WordList& words) const {
    const auto& rows = chipOf(next, chip).dvsIf.pixelDestinations;
    // The index in the array is the row number in the word.
    for (std::uint32_t r = 0; r < rows.size(); ++r) {
        if (diff && rows[r] == chipOf(config, chip).dvsIf.pixelDestinations[r]) continue;
        words.push_back(EventGenerators::genProgramDvsLutEvent(r, rows[r]));
    }
}

void Oskel2Model::applyDvsFilter(const Oskel2Configuration& next, std::uint32_t chip, bool diff,
                                 WordList& words) const {
    const auto& filter = chipOf(next, chip).dvsIf.filter;
    if (diff) {
        const auto& kept = chipOf(config, chip).dvsIf.filter;
        // The sizes are compared first because std::equal takes only the start of the second range
        // and would otherwise read past a shorter one.
        const bool same = filter.size() == kept.size() &&
                          std::equal(filter.begin(), filter.end(), kept.begin(), [](const auto& a, const auto& b) {
                              return a.x == b.x && a.y == b.y;
                          });
        if (same) return;
    }
    auto entry = filter.begin();
    // An entry's row is its position in the filter, so one change rewrites all rows. Two entries
    // fill rows 0 and 1, and the remaining rows get 511, 511, the largest coordinates the fields
    // hold; this overwrites entries left from a longer filter.
    for (std::uint32_t r = 0; r < DvsFilterSize; ++r) {
        if (entry != filter.end()) {
            words.push_back(EventGenerators::genProgramDvsFilterEvent(r, entry->x, entry->y));
            ++entry;
        } else {
            words.push_back(EventGenerators::genProgramDvsFilterEvent(r, 511, 511));
        }
    }
}

// A name the kept map lacks (validation refuses such maps) is written as a change.
void Oskel2Model::doApplyParameters(const ParameterMap& kept, const ParameterMap& next, bool diff, WordList& words) {
    // Driven by the new map: a name found only in the kept map produces no word.
    for (const auto& [name, p] : next) {
        if (diff) {
            const auto old = kept.find(name);
            if (old != kept.end() && p.type == old->second.type && p.coarseValue == old->second.coarseValue &&
                p.fineValue == old->second.fineValue)
                continue;
        }
        words.push_back(EventGenerators::genParamGenEvent(p));
    }
}

void Oskel2Model::applyParameters(const Oskel2Configuration& next, std::uint32_t chip, bool diff,
                                  WordList& words) const {
    const auto& n = chipOf(next, chip);
    // Only read in diff mode; a chip not yet written may lie beyond the kept configuration.
    const Oskel2Chip& k = diff ? chipOf(config, chip) : n;
    // In a full write k is the same chip as n, and doApplyParameters does not read it.
    doApplyParameters(k.globalParameters, n.globalParameters, diff, words);
    doApplyParameters(k.sharedParameters01, n.sharedParameters01, diff, words);
    doApplyParameters(k.sharedParameters23, n.sharedParameters23, diff, words);
    for (std::size_t g = 0; g < 3; ++g) {
        doApplyParameters(k.sadcGroupParameters01[g], n.sadcGroupParameters01[g], diff, words);
        doApplyParameters(k.sadcGroupParameters23[g], n.sadcGroupParameters23[g], diff, words);
    }
    for (std::size_t c = 0; c < NumCores; ++c) doApplyParameters(k.cores[c].parameters, n.cores[c].parameters, diff, words);
    doApplyParameters(k.bioamps.commonParameters, n.bioamps.commonParameters, diff, words);
    for (std::size_t b = 0; b < n.bioamps.channelParameters.size(); ++b)
        doApplyParameters(k.bioamps.channelParameters[b], n.bioamps.channelParameters[b], diff, words);
}

void Oskel2Model::applyAercRegisters(const Oskel2Configuration& next, std::uint32_t chip, bool diff,
                                     WordList& words) const {
    const auto& n = chipOf(next, chip);
    for (const AercRegister r : AercRegisters) {
        // Compares the assembled register value, so several settings in one register cause a
        // single write, and a change in one of them rewrites the register whole.
        const std::uint32_t value = n.getAercRegisterContent(r);
        if (diff && value == chipOf(config, chip).getAercRegisterContent(r)) continue;
        words.push_back(EventGenerators::genAerControlEvent(r, value));
    }
}

void writeToLatch(WordList& words, std::uint32_t core, std::uint32_t neuron, Latch latch) {
    // The whole-core marker has to be caught here, as genConfigLatchEvent would reject it as a
    // neuron index. The word is built before the list is touched, so a throwing builder appends
    // nothing.
    const std::uint64_t word = neuron == wholeCore ? EventGenerators::genResetLatchesEvent(core, latch)
                                                   : EventGenerators::genConfigLatchEvent(core, neuron, latch);
    words.push_back(word);
    words.push_back(word);
}

void Oskel2Model::applyLatches(const Oskel2Configuration& next, std::uint32_t chip, WordList& words) {
    const auto& n = chipOf(next, chip);
    for (std::uint32_t c = 0; c < NumCores; ++c) {
        // Clears come before sets: the state of the latches is not known in a full write, and a
        // later clear would wipe the neurons just set.
        for (const Latch l : LatchTypes) writeToLatch(words, c, wholeCore, l);
        for (std::uint32_t k = 0; k < NeuronsPerCore; ++k)
            for (const Latch l : LatchTypes)
                if (l != Latch::NeuronMonitor && n.cores[c].neurons[k].getLatch(l)) writeToLatch(words, c, k, l);
        // Monitoring is a setting of the core with one chosen neuron, so it is written apart from
        // the per-neuron flags.
        if (n.cores[c].neuronMonitoringOn) writeToLatch(words, c, n.cores[c].monitoredNeuron, Latch::NeuronMonitor);
    }
}

// Writes the changes of one latch in one core. If the latch was on in neurons 3 and 5 and is now
// wanted in 5 and 8, neuron 3 must go off: the core is cleared, then 5 and 8 are set. If 3, 5 and
// 8 are wanted, only 8 is set.
void applyCoreDiffGenericLatch(std::uint32_t core, const Oskel2Core& kept, const Oskel2Core& next, Latch latch,
                               WordList& words) {
    bool cleared = false;
    for (std::uint32_t k = 0; k < NeuronsPerCore && !cleared; ++k)
        cleared = kept.neurons[k].getLatch(latch) && !next.neurons[k].getLatch(latch);
    if (cleared) {
        writeToLatch(words, core, wholeCore, latch);
        // The clear also hit neurons whose latch stays on, so all wanted ones are set again, not
        // just the new ones.
        for (std::uint32_t k = 0; k < NeuronsPerCore; ++k)
            if (next.neurons[k].getLatch(latch)) writeToLatch(words, core, k, latch);
        return;
    }
    for (std::uint32_t k = 0; k < NeuronsPerCore; ++k)
        if (!kept.neurons[k].getLatch(latch) && next.neurons[k].getLatch(latch)) writeToLatch(words, core, k, latch);
}

// Moving the monitor from neuron 4 to 9 clears the core and then sets 9; in the reverse order the
// clear would undo the set. Switching on only sets and switching off only clears. While monitoring
// is off on both sides, a changed monitoredNeuron writes nothing.
void applyCoreDiffMonitorLatch(std::uint32_t core, const Oskel2Core& kept, const Oskel2Core& next, WordList& words) {
    if (kept.neuronMonitoringOn && next.neuronMonitoringOn && kept.monitoredNeuron == next.monitoredNeuron) return;
    if (kept.neuronMonitoringOn) writeToLatch(words, core, wholeCore, Latch::NeuronMonitor);
    if (next.neuronMonitoringOn) writeToLatch(words, core, next.monitoredNeuron, Latch::NeuronMonitor);
}

// Valid only for a chip already in the kept configuration, otherwise chipOf throws. Each clear
// word names one latch, so the latches can be handled one after another without disturbing each
// other.
void Oskel2Model::applyDiffLatches(const Oskel2Configuration& next, std::uint32_t chip, WordList& words) const {
    const auto& n = chipOf(next, chip);
    const auto& k = chipOf(config, chip);
    for (std::uint32_t c = 0; c < NumCores; ++c)
        for (const Latch l : LatchTypes) {
            if (l == Latch::NeuronMonitor)
                applyCoreDiffMonitorLatch(c, k.cores[c], n.cores[c], words);
            else
                applyCoreDiffGenericLatch(c, k.cores[c], n.cores[c], l, words);
        }
}

}  // namespace oskel2
