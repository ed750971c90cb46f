// The abstract oskel2 board that a model writes through, with the enumerations of its
// packets and calls.
#pragma once

#include "oskel2/core.hpp"
#include "trelk/reflect/enum.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

namespace oskel2 {

// The dev board sends ConfigReset as PowerCycle; the stack sends the type it is given.
enum class ResetType : std::uint8_t { LogicReset = 1, ConfigReset = 2, PowerCycle = 3 };
// The chip's event buses as the board's FPGA sees them; the value is the bus's bit in the
// output-enable mask.
enum class BusId : std::uint8_t { Rst = 0, II = 1, W = 2, N = 3, E = 4, S = 5, DVS = 6, sADC = 7 };
// Both boards return without sending anything when setFpgaOskel2ModuleConfig is given
// SadcRateCalc.
enum class Oskel2ModuleConfigGroup : std::int32_t {
    Global = 0,
    AerReset = 1,
    RegReset = 2,
    BusFpgaToII = 3,
    BusFpgaToWest = 4,
    BusWestToFpga = 5,
    BusFpgaToSouth = 6,
    BusSouthToFpga = 7,
    BusFpgaToEast = 8,
    BusEastToFpga = 9,
    BusFpgaToNorth = 10,
    BusNorthToFpga = 11,
    BusFpgaToDvs = 12,
    BusSadcToFpga = 13,
    SadcRateCalc = 14,
};
// Under the Global group, ENABLE_MASK carries one bit per BusId: 0x84 enables W (bit 2) and sADC
// (bit 7).
enum class Oskel2ModuleConfigName : std::uint16_t { ENABLE_MASK = 0, IIDelay = 1, UP_TO_UP_CYCLES = 2, UP_TO_DOWN_CYCLES = 3 };

// Sample packets hold one 32-bit word per channel, so a whole one has at least 4 * 64 = 256
// payload bytes.
inline constexpr std::size_t SadcChannels = 64;

class Oskel2Model;

// The dev board ignores chip numbers, while the stack throws std::out_of_range for a chip beyond
// its count.
class Oskel2Interface {
public:
    virtual ~Oskel2Interface() = default;
    virtual std::string getDeviceTypeName() const = 0;
    virtual std::uint32_t getNumberOfChips() const = 0;
    virtual bool configureOpalKelly(const std::string& bitFile) = 0;
    virtual bool resetFpga() = 0;
    // The board creates the model on the first call and owns it, so the reference must not outlive
    // the board.
    virtual Oskel2Model& getModel() = 0;
    virtual void setFpgaOskel2ModuleConfig(Oskel2ModuleConfigGroup group, Oskel2ModuleConfigName name,
                                           std::uint16_t value) = 0;
    virtual void inputInterfaceWriteRaw(std::uint32_t chip, std::vector<std::uint64_t> words) = 0;
    virtual void inputInterfaceWriteEvents(std::uint32_t chip, std::vector<std::uint32_t> events) = 0;
    virtual void enableOutput(BusId bus, bool enable) = 0;
    virtual bool getOutputEnableStatus(BusId bus) const = 0;
    virtual std::vector<std::uint32_t> outputRead() = 0;
    // False means that nothing was sent. The dev board accepts only the mask 1; the stack accepts
    // any mask.
    virtual bool sendReset(ResetType type, std::bitset<4> chips) = 0;
    virtual double setSadcSamplePeriod_ms(double period) = 0;
    virtual double getSadcSamplePeriod_ms() const = 0;
    virtual std::array<std::uint32_t, SadcChannels> getSadcValues(std::uint32_t chip) const = 0;
    virtual std::uint32_t getSadcValue(std::uint32_t chip, std::uint32_t channel) const = 0;
    virtual std::array<std::uint32_t, NeuronsPerCore> getFiringRates(std::uint32_t chip, std::uint32_t core) const = 0;
    // The dev board returns 0 for any arguments, while the stack checks chip, core and neuron and
    // throws on a bad one.
    virtual std::uint32_t getFiringRate(std::uint32_t chip, std::uint32_t core, std::uint32_t neuron) const = 0;
    virtual std::vector<std::uint64_t> getErrorEvents() = 0;
    virtual void clearErrorQueue() = 0;
};

}  // namespace oskel2

// These lists repeat the enumerators by name, so one added to an enum above has to be added here
// too.
TRELK_ENUM(oskel2::ResetType, LogicReset, ConfigReset, PowerCycle);
TRELK_ENUM(oskel2::BusId, Rst, II, W, N, E, S, DVS, sADC);
TRELK_ENUM(oskel2::Oskel2ModuleConfigGroup, Global, AerReset, RegReset, BusFpgaToII, BusFpgaToWest, BusWestToFpga,
           BusFpgaToSouth, BusSouthToFpga, BusFpgaToEast, BusEastToFpga, BusFpgaToNorth, BusNorthToFpga, BusFpgaToDvs,
           BusSadcToFpga, SadcRateCalc);
TRELK_ENUM(oskel2::Oskel2ModuleConfigName, ENABLE_MASK, IIDelay, UP_TO_UP_CYCLES, UP_TO_DOWN_CYCLES);
