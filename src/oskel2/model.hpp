// The chip-level face of an oskel2 board: keeps the configuration last written and writes
// a new one as configuration words, in full per chip the first time and as differences after.
#pragma once

#include "oskel2/board_interface.hpp"
#include "oskel2/chip.hpp"
#include "trelk/reflect/reflection.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace oskel2 {

using WordList = std::vector<std::uint64_t>;

class Oskel2Model {
public:
    explicit Oskel2Model(Oskel2Interface* device);

    // False without sending when chipMask names a chip the board does not have.
    bool reset(ResetType type, std::uint32_t chipMask);
    Oskel2Configuration getConfig() const noexcept { return config; }
    // Validates into the standard error stream; an invalid configuration writes nothing.
    bool setConfig(Oskel2Configuration newConfig);
    std::vector<std::uint32_t> getOutputEvents();
    double setSadcSamplePeriod_ms(double period);
    double getSadcSamplePeriod_ms() const;
    std::array<std::uint32_t, SadcChannels> getSadcValues(std::uint32_t chip) const;
    std::uint32_t getSadcValue(std::uint32_t chip, std::uint32_t channel) const;
    std::array<std::uint32_t, NeuronsPerCore> getFiringRates(std::uint32_t chip, std::uint32_t core) const;
    std::uint32_t getFiringRate(std::uint32_t chip, std::uint32_t core, std::uint32_t neuron) const;
    std::vector<std::uint64_t> getErrorEvents();
    void clearErrorQueue();

    // The writing steps, each appending the words of chip `chip` of `next`.
    void applyCams(const Oskel2Configuration& next, std::uint32_t chip, bool diff, WordList& words) const;
    void applyR1Lut(const Oskel2Configuration& next, std::uint32_t chip, bool diff, WordList& words) const;
    void applyDvsLut(const Oskel2Configuration& next, std::uint32_t chip, bool diff, WordList& words) const;
    void applyDvsFilter(const Oskel2Configuration& next, std::uint32_t chip, bool diff, WordList& words) const;
    void applyParameters(const Oskel2Configuration& next, std::uint32_t chip, bool diff, WordList& words) const;
    void applyAercRegisters(const Oskel2Configuration& next, std::uint32_t chip, bool diff, WordList& words) const;
    static void doApplyParameters(const ParameterMap& kept, const ParameterMap& next, bool diff, WordList& words);
    static void applyLatches(const Oskel2Configuration& next, std::uint32_t chip, WordList& words);
    void applyDiffLatches(const Oskel2Configuration& next, std::uint32_t chip, WordList& words) const;

    std::uint64_t getConfiguredChips() const { return configuredChips; }

private:
    std::uint32_t numberOfChips;
    Oskel2Configuration config;
    std::uint64_t configuredChips = 0;
    Oskel2Interface* device;
};
TRELK_REFLECT_HERE(Oskel2Model) {
    static constexpr auto methods() {
        return trelk::entries(trelk::method("reset", &T::reset), trelk::method("getConfig", &T::getConfig),
                              trelk::method("setConfig", &T::setConfig),
                              trelk::method("getOutputEvents", &T::getOutputEvents),
                              trelk::method("setSadcSamplePeriodMs", &T::setSadcSamplePeriod_ms),
                              trelk::method("getSadcSamplePeriodMs", &T::getSadcSamplePeriod_ms),
                              trelk::method("getSadcValues", &T::getSadcValues),
                              trelk::method("getSadcValue", &T::getSadcValue),
                              trelk::method("getFiringRates", &T::getFiringRates),
                              trelk::method("getFiringRate", &T::getFiringRate),
                              trelk::method("getErrorEvents", &T::getErrorEvents),
                              trelk::method("clearErrorQueue", &T::clearErrorQueue));
    }
};

// Appends the latch word twice: a reset of the latch in the whole core for neuron
// 0xFFFFFFFF, else the latch of that neuron.
void writeToLatch(WordList& words, std::uint32_t core, std::uint32_t neuron, Latch latch);
void applyCoreDiffGenericLatch(std::uint32_t core, const Oskel2Core& kept, const Oskel2Core& next, Latch latch,
                               WordList& words);
void applyCoreDiffMonitorLatch(std::uint32_t core, const Oskel2Core& kept, const Oskel2Core& next, WordList& words);

}  // namespace oskel2
