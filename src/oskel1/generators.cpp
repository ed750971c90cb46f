/*
 * Drives the two stimulus generators by writing numbered parameters of their FPGA modules, spike
 * words and rates through the board interface. A generator holds a reference to the device, which
 * must outlive it, because one still running is switched off in its destructor. The getters answer
 * from members that mirror what was sent. For a replay, set the interval mode and base address
 * first, then call preloadStimulus, then start, since the preload uses both settings.
 */
#include "oskel1/generators.hpp"

#include "camera/access/oskel1.hpp"

#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

namespace oskel1 {

namespace board = camera::access::oskel1;

namespace {

// The cast throws std::bad_cast by itself; the type test then refuses a device of the right class
// that reports another type. It runs in the constructors' initialisers, so a refused device leaves
// no generator whose destructor could send.
Oskel1Interface& oskelDevice(DeviceInterface& device, const char* message) {
    auto& oskel = dynamic_cast<Oskel1Interface&>(device);
    if (oskel.getDeviceType() != DeviceType::Oskel) throw std::invalid_argument(message);
    return oskel;
}

// Against the table as it is, which keeps its 1024 rates.
void checkNeuron(std::uint64_t neuronId, const std::vector<double>& rates) {
    if (neuronId >= Oskel1PoissonGen::numRates || neuronId >= rates.size())
        throw std::invalid_argument("neuronId cannot be larger than1023");
}

// Rates go to the board as floats: a negative rate, NaN, and one beyond the largest float
// (which would arrive as infinity) are refused.
void checkRate(std::uint64_t neuronId, double rateHz) {
    // Written as the accepted range because NaN fails the comparisons and so reaches the throw;
    // testing for negative or too large instead would let it through.
    if (rateHz >= 0 && rateHz <= std::numeric_limits<float>::max()) return;
    std::ostringstream text;
    text << std::setprecision(10) << "Poisson rate of neuron " << neuronId << " must be from 0 to "
         << std::numeric_limits<float>::max() << " Hz. Actual: " << rateHz;
    throw std::invalid_argument(text.str());
}

// The word's fields: a mask of 4 cores, a source neuron of 4 cores of 256, chips 0 to 3.
void checkStimulusEvent(std::size_t index, const FpgaSpikeEvent& e) {
    if (e.coreMask <= 0xF && e.neuronId <= 1023 && e.targetChip <= 3) return;
    throw std::invalid_argument("Stimulus event " + std::to_string(index) + " (coreMask " + std::to_string(e.coreMask) +
                                ", neuronId " + std::to_string(e.neuronId) + ", targetChip " +
                                std::to_string(e.targetChip) +
                                ") does not fit its word: coreMask 0 to 15, neuronId 0 to 1023, targetChip 0 to 3.");
}

}  // namespace

void checkPoissonRates(const std::vector<double>& rates) {
    if (rates.size() != Oskel1PoissonGen::numRates) throw std::invalid_argument("Rate vector should be 1024");
    for (std::size_t i = 0; i < rates.size(); ++i) checkRate(i, rates[i]);
}

// Chip 2, neuron 259 (core 1, neuron 3) and mask 5 give 32768 + 192 + 16 + 5 = 32981.
std::uint16_t fpgaSpikeEventToBitwise(const FpgaSpikeEvent& e) {
    return static_cast<std::uint16_t>((e.targetChip & 0x3u) << 14 | (e.neuronId & 0xFFu) << 6 |
                                      ((e.neuronId >> 8) & 0x3u) << 4 | e.coreMask);
}

Oskel1FpgaSpikeGen::Oskel1FpgaSpikeGen(DeviceInterface& device)
    : device_(oskelDevice(device, "Oskel1FpgaSpikeGen expects DeviceType::Oskel")) {}

Oskel1FpgaSpikeGen::~Oskel1FpgaSpikeGen() {
    if (!running_) return;
    // An exception leaving a destructor would end the program, so a failed send is only printed.
    try {
        send(0, 0);
    } catch (const std::exception& e) {
        std::cerr << "FpgaSpikeGen: " << e.what() << std::endl;
    }
}

void Oskel1FpgaSpikeGen::send(std::uint8_t paramAddr, std::int32_t value) {
    // A negative value goes out as its two's complement: -1 becomes 4294967295.
    device_.configSet(board::moduleFpgaSpikeGen, paramAddr, static_cast<std::uint32_t>(value));
}

void Oskel1FpgaSpikeGen::preloadStimulus(std::vector<FpgaSpikeEvent>& events) {
    if (events.empty()) throw std::invalid_argument("preloadStimulus: the stimulus holds no events.");
    // All events are checked before the first send, so a bad one in the middle leaves the board
    // and stimCount_ as they were.
    for (std::size_t i = 0; i < events.size(); ++i) checkStimulusEvent(i, events[i]);
    std::vector<std::uint16_t> words;
    words.reserve(variableIsi_ ? 2 * events.size() : events.size());
    for (const FpgaSpikeEvent& e : events) {
        words.push_back(fpgaSpikeEventToBitwise(e));
        if (variableIsi_) words.push_back(e.isi);
    }
    // Three events give 2, also in variable-interval mode, where they take six words.
    const auto count = static_cast<std::int32_t>(events.size() - 1);
    send(3, count);
    stimCount_ = count;
    device_.writeDestinationWords(words.data(), static_cast<std::uint32_t>(baseAddr_), words.size());
}

void Oskel1FpgaSpikeGen::start() {
    if (running_) {
        std::cout << "FpgaSpikeGen already on!" << std::endl;
        return;
    }
    send(0, 1);
    // Set only once the send has returned, so a start that threw can be called again.
    running_ = true;
}

void Oskel1FpgaSpikeGen::stop() {
    if (!running_) {
        std::cout << "FpgaSpikeGen already off!" << std::endl;
        return;
    }
    send(0, 0);
    // If the send throws, running_ stays true and the destructor tries again.
    running_ = false;
}

void Oskel1FpgaSpikeGen::setRepeatMode(bool repeat) {
    // A new generator counts as not repeating, so a first call with false sends nothing.
    if (repeat == repeat_) {
        std::cout << "RepeatMode already " << repeat << std::endl;
        return;
    }
    send(6, repeat);
    repeat_ = repeat;
}

void Oskel1FpgaSpikeGen::setVariableIsiMode(bool variable) {
    if (variable == variableIsi_) {
        std::cout << "VariableIsiMode already " << variable << std::endl;
        return;
    }
    send(1, variable ? 1 : 0);
    // Only later preloads use the new layout; words already written keep the old one, so preload
    // again after a change.
    variableIsi_ = variable;
}

void Oskel1FpgaSpikeGen::setIsi(int isi) {
    send(4, isi);
    isi_ = isi;
}

void Oskel1FpgaSpikeGen::setIsiMultiplier(int multiplier) {
    send(5, multiplier);
    isiMultiplier_ = multiplier;
}

void Oskel1FpgaSpikeGen::setBaseAddr(int baseAddr) {
    send(2, baseAddr);
    baseAddr_ = baseAddr;
}

void Oskel1FpgaSpikeGen::setStimCount(int count) {
    // Takes the raw parameter, which preloadStimulus sets to one less than the number of events;
    // the next preload replaces it.
    send(3, count);
    stimCount_ = count;
}

Oskel1PoissonGen::Oskel1PoissonGen(DeviceInterface& device)
    : device_(oskelDevice(device, "Oskel1PoissonGen expects DeviceType::Oskel")), rates_(numRates, 0.0) {}

Oskel1PoissonGen::~Oskel1PoissonGen() {
    if (!running_) return;
    try {
        device_.configSet(board::modulePoissonGen, 0, 0);
    } catch (const std::exception& e) {
        std::cerr << "PoissonGen: " << e.what() << std::endl;
    }
}

void Oskel1PoissonGen::writePoissonRateHz(std::uint64_t neuronId, double rateHz) {
    // The checks come before the casts: id 65536 cut to 16 bits would address neuron 0.
    checkNeuron(neuronId, rates_);
    checkRate(neuronId, rateHz);
    device_.writePoissonSpikeRate(static_cast<std::uint16_t>(neuronId), static_cast<float>(rateHz));
    // Keeps the double as given, while the value sent was rounded to float.
    rates_[neuronId] = rateHz;
}

void Oskel1PoissonGen::writePoissonRatesHz(std::vector<double>& rates) {
    checkPoissonRates(rates);
    // Each rate is kept once the board has taken it, so that a write failing part-way
    // leaves the table equal to what the board holds.
    for (std::size_t i = 0; i < numRates; ++i) {
        device_.writePoissonSpikeRate(static_cast<std::uint16_t>(i), static_cast<float>(rates[i]));
        rates_[i] = rates[i];
    }
}

double Oskel1PoissonGen::getPoissonRateHz(std::uint64_t neuronId) const {
    checkNeuron(neuronId, rates_);
    return rates_[neuronId];
}

void Oskel1PoissonGen::start() {
    if (running_) {
        std::cout << "PoissonGen already on!" << std::endl;
        return;
    }
    device_.configSet(board::modulePoissonGen, 0, 1);
    running_ = true;
}

void Oskel1PoissonGen::stop() {
    if (!running_) {
        std::cout << "PoissonGen already off!" << std::endl;
        return;
    }
    device_.configSet(board::modulePoissonGen, 0, 0);
    running_ = false;
}

void Oskel1PoissonGen::setChipId(std::uint8_t chipId) {
    chipId_ = chipId;
    // Sent on each call, even for an unchanged id. The rate table is not kept per chip and stays
    // as it is.
    device_.configSet(board::modulePoissonGen, 3, chipId);
}

}  // namespace oskel1
