// A board of oskel2 chips for tests and benchmarks of the model: it hands the words written
// to it to written(chip, words) and otherwise does nothing.
#pragma once

#include "oskel2/model.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// Abstract: a test derives from it and defines written(). Setup calls report success and reads
// give zeros or empty containers, so a caller that checks results carries on without hardware.
class Oskel2WordBoard : public oskel2::Oskel2Interface {
public:
    using Words = std::vector<std::uint64_t>;

    explicit Oskel2WordBoard(std::uint32_t chips) : chips_(chips) {}
    std::string getDeviceTypeName() const override { return "words"; }
    std::uint32_t getNumberOfChips() const override { return chips_; }
    bool configureOpalKelly(const std::string&) override { return true; }
    bool resetFpga() override { return true; }
    // The return type is a reference, so with no model to refer to the call can only throw; code
    // run against this board must not ask for it.
    oskel2::Oskel2Model& getModel() override { throw std::logic_error("no model"); }
    void setFpgaOskel2ModuleConfig(oskel2::Oskel2ModuleConfigGroup, oskel2::Oskel2ModuleConfigName,
                                   std::uint16_t) override {}
    // The one write path that reaches written(); the vector is moved on, not copied. Event writes,
    // below, are dropped.
    void inputInterfaceWriteRaw(std::uint32_t chip, Words words) override { written(chip, std::move(words)); }
    void inputInterfaceWriteEvents(std::uint32_t, std::vector<std::uint32_t>) override {}
    void enableOutput(oskel2::BusId, bool) override {}
    bool getOutputEnableStatus(oskel2::BusId) const override { return false; }
    std::vector<std::uint32_t> outputRead() override { return {}; }
    bool sendReset(oskel2::ResetType, std::bitset<4>) override { return true; }
    // Echoes the requested period without storing it: after setting 5 the call returns 5, while
    // the getter still reports 0.
    double setSadcSamplePeriod_ms(double period) override { return period; }
    double getSadcSamplePeriod_ms() const override { return 0; }
    std::array<std::uint32_t, oskel2::SadcChannels> getSadcValues(std::uint32_t) const override { return {}; }
    std::uint32_t getSadcValue(std::uint32_t, std::uint32_t) const override { return 0; }
    std::array<std::uint32_t, oskel2::NeuronsPerCore> getFiringRates(std::uint32_t, std::uint32_t) const override {
        return {};
    }
    std::uint32_t getFiringRate(std::uint32_t, std::uint32_t, std::uint32_t) const override { return 0; }
    std::vector<std::uint64_t> getErrorEvents() override { return {}; }
    void clearErrorQueue() override {}

protected:
    // Runs synchronously inside inputInterfaceWriteRaw and owns the words it gets. The chip index
    // arrives as the caller gave it, not compared with chips_.
    virtual void written(std::uint32_t chip, Words words) = 0;

private:
    const std::uint32_t chips_;
};

}  // namespace testutil
