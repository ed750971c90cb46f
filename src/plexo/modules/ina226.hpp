// INA226 current and power monitor on the I2C bus.
#pragma once

#include "plexo/modules/i2c_master.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <variant>
#include <vector>

namespace plexo::monitor::ina226 {

// Each field is stored in 8 bits but may use only 3 of them, so its range is 0 to 7; the defaults
// 7, 4, 4 and 0 all fit.
struct Configuration {
    std::uint8_t operatingMode = 7;
    std::uint8_t vShuntConversionTime = 4;
    std::uint8_t vBusConversionTime = 4;
    std::uint8_t averagingMode = 0;
};
TRELK_REFLECT_HERE(Configuration) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(operatingMode, vShuntConversionTime, vBusConversionTime, averagingMode);
};

// The unscaled alternative of OutputEvent: the 16 bits as a number, with the register address to
// tell which register they belong to.
struct RegisterValue {
    std::uint8_t address = 0;
    std::uint16_t value = 0;
};
TRELK_REFLECT_HERE(RegisterValue) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(address, value);
};

// This and the next three structs each wrap one double. They are separate types so that the
// variant's active alternative tells which quantity was measured; four bare doubles could not be
// told apart by type.
struct ShuntVoltageValue {
    double value = 0;
};
TRELK_REFLECT_HERE(ShuntVoltageValue) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(value);
};

struct BusVoltageValue {
    double value = 0;
};
TRELK_REFLECT_HERE(BusVoltageValue) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(value);
};

struct PowerValue {
    double value = 0;
};
TRELK_REFLECT_HERE(PowerValue) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(value);
};

struct CurrentValue {
    double value = 0;
};
TRELK_REFLECT_HERE(CurrentValue) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(value);
};

using OutputEvent = std::variant<RegisterValue, ShuntVoltageValue, BusVoltageValue, PowerValue, CurrentValue>;
// The variant is known by its alias name.
TRELK_REFLECT_HERE(OutputEvent) {
    static std::string name() { return "plexo::monitor::ina226::OutputEvent"; }
};

std::uint16_t configToRegisterTranslator(const Configuration& config);
// std::invalid_argument for a calibration of 0 or a shunt that is not a positive number.
double currentLsbFromCalibrationData(std::uint16_t calibration, double rShunt);
// The chip's shunt voltage register is two's complement although raw is unsigned here: 0xFFFF
// stands for one step below zero, not for the largest reading.
double calculateShuntVoltageFromSample(std::uint16_t raw);
double calculateBusVoltageFromSample(std::uint16_t raw);
// Current is two's complement on the chip as well, and a count has no unit until it is scaled by
// currentLsb, which follows from the calibration.
double calculateCurrentFromSample(std::uint16_t raw, double currentLsb);
double calculatePowerFromSample(std::uint16_t raw, double currentLsb);
// The tag travels out with a read request and comes back in the reply, so it can carry what the
// reply's data bytes do not say. Two 8-bit inputs fit its 16 bits.
std::uint16_t generateIssueReadTag(std::uint8_t kind, std::uint8_t high);
// Kind 0 shunt voltage, 1 bus voltage, 3 power, any other current.
OutputEvent decodeOutputSample(std::uint8_t sampleKind, std::uint16_t raw, double currentLsb);
// A reply holds raw counts only, so the caller passes the current step in; replies still queued
// across a recalibration are scaled by whatever step is given when they are decoded.
void appendDecodedReply(const PacketBuffer& packet, double currentLsb, std::vector<OutputEvent>& events);

// Holds the master by reference, so the master must outlive this object, and owns the queue that
// getRxQueue hands out.
class Ina226 {
public:
    Ina226(std::uint32_t i2cAddress, MasterSlaveInterface& i2cMaster);
    Ina226(const Ina226&) = delete;
    Ina226& operator=(const Ina226&) = delete;

    void reset();
    void powerDown();
    void powerUp();
    // std::out_of_range, nothing sent or kept, for a field beyond its 3 bits.
    void configure(const Configuration& config);
    // std::invalid_argument unless both are positive finite numbers, std::out_of_range when
    // they give a calibration of 0 or one above 32767, beyond the register's 15 bits (nothing
    // written, nothing kept).
    void calibrate(double maxExpectedCurrent, double rShunt);
    double calibrateForMaximumAccuracy(double rShunt);
    void writeRegister(std::uint8_t reg, std::uint16_t value);
    void issueReadRegister(std::uint8_t reg);
    void issueReadShuntVoltage();
    void issueReadBusVoltage();
    void issueReadCurrent();
    void issueReadPower();
    std::vector<OutputEvent> read();
    // Stays 0 until a calibration has set it, so 0 means that no current step is known yet.
    double getCurrentMeasurementAccuracy() const noexcept { return currentMeasurementAccuracy; }
    // The chip's power step is 25 times its current step: a current step of 0.001 A gives 0.025 W.
    double getPowerMeasurementAccuracy() const noexcept { return 25 * currentMeasurementAccuracy; }

    // Public, but left out of the reflected methods below, as is getRxQueue.
    void issueReadSample(std::uint8_t kind, std::uint8_t reg);
    PacketQueue& getRxQueue() { return rxQueue; }

    std::uint32_t i2cAddress;
    MasterSlaveInterface& i2cMaster;
    Configuration config;
    double currentMeasurementAccuracy = 0;
    PacketQueue rxQueue;

private:
    void writeConfiguration();
};
TRELK_REFLECT_HERE(Ina226) {
    TRELK_METHODS(reset, powerDown, powerUp, configure, calibrate, calibrateForMaximumAccuracy, writeRegister,
                  issueReadRegister, issueReadShuntVoltage, issueReadBusVoltage, issueReadCurrent, issueReadPower,
                  read, getCurrentMeasurementAccuracy, getPowerMeasurementAccuracy);
};

}  // namespace plexo::monitor::ina226
