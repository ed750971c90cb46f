/*
 * Drives three I2C chips, the ADS1119 converter, the DAC7678 output chip and the INA226 power
 * monitor, through a shared bus master. Writes go out as a command or register byte followed by
 * data, high byte first. Reading takes two steps: an issue method requests the bytes under a tag,
 * and read() later decodes the replies waiting in the chip's queue. The tag is what tells a
 * decoder how to interpret the bytes, so the issue methods and the decoders must agree on its
 * layout. Host copies of settings serve to rebuild whole registers and to scale INA226 samples.
 */
#include "plexo/modules/ads1119.hpp"
#include "plexo/modules/dac7678.hpp"
#include "plexo/modules/i2c_reply.hpp"
#include "plexo/modules/ina226.hpp"
#include "plexo/modules/module_support.hpp"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {
// A value wider than its place in a chip's register would reach the chip cut to its low
// bits, the host keeping the whole: refused before anything is sent or kept.
void requireFits(const char* chip, const char* field, std::uint64_t value, unsigned bits) {
    // Any bit left after the shift means the value is too wide: 8 in a 3-bit field leaves 1 and is
    // refused as outside 0..7. The width must be below 64.
    if (value >> bits)
        throw std::out_of_range(std::string(chip) + " " + field + " " + std::to_string(value) + " is outside 0.." +
                                std::to_string((std::uint64_t(1) << bits) - 1) + ".");
}
}  // namespace

namespace plexo::i2c {

// Accepts a packet with an address word, a tag word and then the bytes read. Anything else gives
// an empty result, which the chip decoders skip.
std::optional<I2cReply> decodeI2cReply(const PacketBuffer& packet) {
    // The lower bound keeps the size below from going negative, and the upper one keeps it inside
    // the payload array. Exactly 8 bytes is a valid reply without data.
    if (packet.format() != PktFmt::Raw || packet.extendedFormat() != ExtI2cTransfer || packet.byteCount < 8 ||
        packet.byteCount > maxPayloadBytes)
        return std::nullopt;
    I2cReply reply;
    reply.address = modules::payloadWord(packet, 0);
    reply.tag = modules::payloadWord(packet, 1);
    // Points into the packet instead of copying, so the reply must not outlive it.
    reply.data = packet.payload + 8;
    reply.size = std::size_t(packet.byteCount - 8);
    return reply;
}

}  // namespace plexo::i2c

// ---- ADS1119 ----

namespace plexo::adc::ads1119 {

// Masks the rate and the multiplexer code to their fields, so callers that take foreign values
// must check them first. Continuous conversion, rate 2 and code 3 give 2 + 8 + 0x60 = 0x6A.
std::uint8_t configToRegisterTranslator(const Configuration& c) {
    return static_cast<std::uint8_t>((c.externalReference ? 1 : 0) | (c.continuousConversion ? 2 : 0) |
                                     (c.dataRate & 3) << 2 | (c.gain4 ? 0x10 : 0) | (c.inputMuxSel & 7) << 5);
}

// bothToHalfVdd overrides the other fields, and a single-ended pair ignores n, so single-ended p =
// 2 gives code 5.
int channelPairToMuxSelTranslator(const ChannelPair& pair) {
    if (pair.bothToHalfVdd) return 7;
    if (!pair.singleEnded) {
        if (pair.p == 0 && pair.n == 1) return 0;
        // The chip's codes do not follow the channel order: the pair 1-2 is code 2 and the pair
        // 2-3 is code 1.
        if (pair.p == 1 && pair.n == 2) return 2;
        if (pair.p == 2 && pair.n == 3) return 1;
        return -1;
    }
    if (pair.p >= 0 && pair.p <= 3) return 3 + pair.p;
    return -1;
}

// Inverse of the translator above for codes 0 to 7. For single-ended codes n is a filler of 1, and
// a code above 7 reads as the pair 0-1.
ChannelPair muxSelToChannelPairTranslator(std::uint8_t code) {
    switch (code) {
        case 0: return {0, 1, false, false};
        case 1: return {2, 3, false, false};
        case 2: return {1, 2, false, false};
        case 3: case 4: case 5: case 6: return {code - 3, 1, true, false};
        case 7: return {0, 1, false, true};
        default: return {0, 1, false, false};
    }
}

// The low byte of the tag gives the kind, 0x20 for a register and 0x10 for a sample; the high byte
// gives the register number or the multiplexer code. Tag 0x310 is thus a sample of channel 0,
// single-ended. Other kinds, and replies without a value of the needed width, add no event.
void appendDecodedReply(const PacketBuffer& packet, std::vector<OutputEvent>& events) {
    const auto reply = i2c::decodeI2cReply(packet);
    if (!reply) return;
    const std::uint16_t t = static_cast<std::uint16_t>(reply->tag);
    if ((t & 0xFF) == 0x20) {
        if (auto v = reply->value8()) events.emplace_back(RegisterValue{std::uint8_t((t >> 8) & 1), *v});
    } else if ((t & 0xFF) == 0x10) {
        if (auto v = reply->value16()) events.emplace_back(Sample{muxSelToChannelPairTranslator(std::uint8_t(t >> 8)), *v});
    }
}

// Keeps a reference to the bus master, which must outlive this object.
Ads1119::Ads1119(int i2cAddress, MasterSlaveInterface& i2cMaster)
    : i2cAddress(static_cast<std::uint32_t>(i2cAddress)), i2cMaster(i2cMaster) {}

// The host copy returns to its defaults together with the chip, because setChannelConfiguration
// builds the next register value from it.
void Ads1119::reset() {
    i2cMaster.write(int(i2cAddress), {0x06});
    curConfig = Configuration{};
}

void Ads1119::startConversion() { i2cMaster.write(int(i2cAddress), {0x08}); }
void Ads1119::powerDown() { i2cMaster.write(int(i2cAddress), {0x02}); }

void Ads1119::configure(const Configuration& config) {
    // The translator would cut the fields silently: a data rate of 5 would be sent as 1.
    requireFits("ADS1119", "data rate", config.dataRate, 2);
    requireFits("ADS1119", "input multiplexer code", config.inputMuxSel, 3);
    i2cMaster.write(int(i2cAddress), {0x40, configToRegisterTranslator(config)});
    // Kept after the write, so an exception from the write leaves the former copy in place.
    curConfig = config;
}

void Ads1119::setChannelConfiguration(const ChannelPair& pair) {
    const int code = channelPairToMuxSelTranslator(pair);
    if (code < 0) {
        std::cerr << "Adc (address: " << std::hex << i2cAddress << std::dec
                  << ") wrong channel configuration: P channel = " << pair.p << " , N channel = " << pair.n
                  << " , Single ended = " << (pair.singleEnded ? 1 : 0)
                  << " , Both to half vdd = " << (pair.bothToHalfVdd ? 1 : 0) << "; Aborting channel configuration!"
                  << std::endl;
        return;
    }
    curConfig.inputMuxSel = static_cast<std::uint8_t>(code);
    // All settings share one register, so a change of channel sends the others again from the host
    // copy.
    i2cMaster.write(int(i2cAddress), {0x40, configToRegisterTranslator(curConfig)});
}

void Ads1119::issueReadRegister(std::uint8_t reg) {
    if (reg & 1) {
        i2cMaster.write(int(i2cAddress), {0x24});
        // The high byte 1 in the tag makes the decoder report register 1; the configuration read
        // below uses 0.
        i2cMaster.issueRead(int(i2cAddress), 1, 0x120);
    } else {
        i2cMaster.write(int(i2cAddress), {0x20});
        i2cMaster.issueRead(int(i2cAddress), 1, 0x20);
    }
}

void Ads1119::issueReadData() {
    i2cMaster.write(int(i2cAddress), {0x10});
    // The tag records the channel selected at the time of the request, so the sample keeps its
    // label even if the selection changes before the reply is decoded. Code 3 gives 0x310.
    i2cMaster.issueRead(int(i2cAddress), 2, curConfig.inputMuxSel * 256 + 0x10);
}

// Requests nothing itself: the result holds what earlier issue calls have brought in so far and
// may be empty.
std::vector<OutputEvent> Ads1119::read() {
    std::vector<OutputEvent> events;
    modules::drainQueue(rxQueue, [&](const PacketBuffer& packet) { appendDecodedReply(packet, events); });
    return events;
}

}  // namespace plexo::adc::ads1119

// ---- DAC7678 ----

namespace plexo::dac::dac7678 {

namespace {
// The command byte's low half: an output, or 15 for every output; the other values would
// reach the chip as no output or as another command.
std::uint8_t checkedChannel(std::uint8_t channel) {
    // Values 8 to 14 are refused, and values above 15 as well, since they would spill into the
    // command half of the byte.
    if (channel >= Dac7678::channels && channel != Dac7678::everyChannel)
        throw std::out_of_range("DAC7678 channel " + std::to_string(channel) +
                                " is outside 0..7 and is not 15 (every channel).");
    return channel;
}
}  // namespace

// The tag is the command byte passed to issueReadRegister, so its low byte names the register.
void appendDecodedReply(const PacketBuffer& packet, std::vector<RegisterValue>& values) {
    const auto reply = i2c::decodeI2cReply(packet);
    if (!reply) return;
    if (auto v = reply->value16()) values.push_back(RegisterValue{std::uint8_t(reply->tag & 0xFF), *v});
}

Dac7678::Dac7678(int i2cAddress, MasterSlaveInterface& i2cMaster)
    : i2cAddress(static_cast<std::uint32_t>(i2cAddress)), i2cMaster(i2cMaster) {}

// The chip takes its 12-bit code left-aligned in two bytes: 0xABC is sent as 0xAB, 0xC0. A wider
// code is refused before the write.
void Dac7678::writeCode(std::uint8_t command, std::uint16_t v) {
    requireFits("DAC7678", "code", v, 12);
    i2cMaster.write(int(i2cAddress), {command, std::uint8_t((v >> 4) & 0xFF), std::uint8_t((v << 4) & 0xF0)});
}

void Dac7678::reset() { i2cMaster.write(int(i2cAddress), {0x70, 0x00, 0x00}); }

// Sends the 16 bits as they are, without the alignment and range check of writeCode.
void Dac7678::writeRegister(std::uint8_t command, std::uint16_t value) {
    i2cMaster.write(int(i2cAddress), {command, std::uint8_t(value >> 8), std::uint8_t(value & 0xFF)});
}

void Dac7678::issueReadRegister(std::uint8_t command) { i2cMaster.issueRead(int(i2cAddress), 2, command); }
// Command half 0 loads the input register and leaves the output as it is until an update command
// follows.
void Dac7678::writeChannel(std::uint8_t channel, std::uint16_t v) { writeCode(checkedChannel(channel), v); }
void Dac7678::writeAllChannels(std::uint16_t v) { writeCode(0x0F, v); }

// Moves the loaded code to the output; the two data bytes complete the three-byte command and
// carry nothing.
void Dac7678::updateChannel(std::uint8_t channel) {
    i2cMaster.write(int(i2cAddress), {std::uint8_t(0x10 | checkedChannel(channel)), 0x00, 0x00});
}

void Dac7678::updateAllChannels() { i2cMaster.write(int(i2cAddress), {0x1F, 0x00, 0x00}); }

// Command half 3 loads and updates one channel in a single transfer: channel 2 gives command byte
// 0x32.
void Dac7678::writeSingleChannelAndUpdate(std::uint8_t channel, std::uint16_t v) {
    writeCode(std::uint8_t(0x30 | checkedChannel(channel)), v);
}

void Dac7678::writeAllChannelsAndUpdate(std::uint16_t v) { writeCode(0x3F, v); }

// Command half 2 loads one channel and then updates every output, so codes loaded earlier in other
// channels take effect at the same moment.
void Dac7678::writeSingleChannelAndUpdateAll(std::uint8_t channel, std::uint16_t v) {
    writeCode(std::uint8_t(0x20 | checkedChannel(channel)), v);
}

void Dac7678::setInternalReferenceEnable(bool enable) {
    i2cMaster.write(int(i2cAddress), {0x80, 0x00, std::uint8_t(enable ? 0x10 : 0x00)});
}

std::vector<RegisterValue> Dac7678::read() {
    std::vector<RegisterValue> values;
    modules::drainQueue(rxQueue, [&](const PacketBuffer& packet) { appendDecodedReply(packet, values); });
    return values;
}

}  // namespace plexo::dac::dac7678

// ---- INA226 ----

namespace plexo::monitor::ina226 {

namespace {
constexpr double calibrationScale = 0.00512;
// The calibration register keeps 15 bits; its top bit is not stored.
constexpr double largestCalibration = 32767;

// Rejects NaN and infinity as well as zero and negative numbers, which would make the divisions
// below meaningless.
bool positiveNumber(double x) { return std::isfinite(x) && x > 0; }
}  // namespace

// Four 3-bit fields from bit 0 upward: operating mode 7, both conversion times 4 and averaging 0
// give 0x127.
std::uint16_t configToRegisterTranslator(const Configuration& c) {
    return static_cast<std::uint16_t>((c.operatingMode & 7) | (c.vShuntConversionTime & 7) << 3 |
                                      (c.vBusConversionTime & 7) << 6 | (c.averagingMode & 7) << 9);
}

// Solves the calibration formula for the current per bit: a calibration of 2560 with a 0.002 ohm
// shunt gives 0.001 A.
double currentLsbFromCalibrationData(std::uint16_t calibration, double rShunt) {
    if (calibration == 0 || !positiveNumber(rShunt))
        throw std::invalid_argument("INA226 current LSB needs a calibration above 0 and a positive shunt resistance.");
    return calibrationScale / calibration / rShunt;
}

// Shunt voltage and current are two's complement, so raw 0xFFFF is one step below zero. Bus
// voltage and power are unsigned: a raw bus value of 9600 is 12 V.
double calculateShuntVoltageFromSample(std::uint16_t raw) { return std::int16_t(raw) * 2.5e-6; }
double calculateBusVoltageFromSample(std::uint16_t raw) { return raw * 0.00125; }
double calculateCurrentFromSample(std::uint16_t raw, double currentLsb) { return std::int16_t(raw) * currentLsb; }
// The power step of the chip is fixed at 25 times the current step, so it depends on the
// calibration too.
double calculatePowerFromSample(std::uint16_t raw, double currentLsb) { return raw * currentLsb * 25; }
std::uint16_t generateIssueReadTag(std::uint8_t kind, std::uint8_t high) { return std::uint16_t(high * 256 + kind); }

// The kind is the numbering used by issueReadSample, not the chip's register address: power is
// kind 3, and current, kind 2, is covered by the default.
OutputEvent decodeOutputSample(std::uint8_t sampleKind, std::uint16_t raw, double currentLsb) {
    switch (sampleKind) {
        case 0: return ShuntVoltageValue{calculateShuntVoltageFromSample(raw)};
        case 1: return BusVoltageValue{calculateBusVoltageFromSample(raw)};
        case 3: return PowerValue{calculatePowerFromSample(raw, currentLsb)};
        default: return CurrentValue{calculateCurrentFromSample(raw, currentLsb)};
    }
}

// A low tag byte of 0 marks a raw register value and 1 a measured sample, with the register or the
// sample kind in the high byte. Samples are converted here, using the current step passed in.
void appendDecodedReply(const PacketBuffer& packet, double currentLsb, std::vector<OutputEvent>& events) {
    const auto reply = i2c::decodeI2cReply(packet);
    if (!reply) return;
    const auto raw = reply->value16();
    if (!raw) return;
    const std::uint16_t t = static_cast<std::uint16_t>(reply->tag);
    if ((t & 0xFF) == 0)
        events.emplace_back(RegisterValue{std::uint8_t(t >> 8), *raw});
    else if ((t & 0xFF) == 1)
        events.push_back(decodeOutputSample(std::uint8_t(t >> 8), *raw, currentLsb));
}

Ina226::Ina226(std::uint32_t i2cAddress, MasterSlaveInterface& i2cMaster)
    : i2cAddress(i2cAddress), i2cMaster(i2cMaster) {}

void Ina226::writeConfiguration() {
    const std::uint16_t value = configToRegisterTranslator(config);
    writeRegister(0x00, value);
}

void Ina226::reset() {
    // Register 0 with its top bit set, 0x8000, is the chip's reset request.
    i2cMaster.write(int(i2cAddress), {0x00, 0x80, 0x00});
    config = Configuration{};
}

void Ina226::powerDown() {
    // The change is made in the host copy and the whole register is sent, so conversion times and
    // averaging survive a power cycle through these two methods.
    config.operatingMode = 0;
    writeConfiguration();
}

void Ina226::powerUp() {
    // Selects mode 7, continuous shunt and bus conversion, whatever mode was set before powerDown.
    config.operatingMode = 7;
    writeConfiguration();
}

void Ina226::configure(const Configuration& c) {
    requireFits("INA226", "operating mode", c.operatingMode, 3);
    requireFits("INA226", "shunt voltage conversion time", c.vShuntConversionTime, 3);
    requireFits("INA226", "bus voltage conversion time", c.vBusConversionTime, 3);
    requireFits("INA226", "averaging mode", c.averagingMode, 3);
    const std::uint16_t value = configToRegisterTranslator(c);
    writeRegister(0x00, value);
    // Updated last, so neither a refused field nor an exception from the write changes the host
    // copy.
    config = c;
}

// Derives the calibration register from the largest current to be measured. For 10 A and 0.01 ohm
// the step is 10 / 32768 A, the quotient about 1677.7 and the register value 1678.
void Ina226::calibrate(double maxExpectedCurrent, double rShunt) {
    if (!positiveNumber(maxExpectedCurrent) || !positiveNumber(rShunt))
        throw std::invalid_argument("INA226 calibration needs a positive maximum current and shunt resistance, not " +
                                    std::to_string(maxExpectedCurrent) + " A and " + std::to_string(rShunt) +
                                    " ohm.");
    // The current register is signed 16-bit, so its positive half spans the maximum current in
    // 32768 steps.
    const double lsb = maxExpectedCurrent / 32768;
    const double c = std::round(calibrationScale / (lsb * rShunt));
    // After rounding, anything below 1 is 0, and a calibration of 0 would also divide by zero in
    // the last line.
    if (c < 1)
        throw std::out_of_range("INA226 calibration value is 0: the maximum current is too large for a " +
                                std::to_string(rShunt) + " ohm shunt.");
    // A larger calibration would not reach the chip whole while the host decoded with it:
    // refused, nothing written or kept.
    if (!(c <= largestCalibration)) {
        std::ostringstream value;
        value << std::fixed << std::setprecision(0) << c;
        throw std::out_of_range("INA226 calibration value " + value.str() + " exceeds 32767: the maximum current is " +
                                "too small for a " + std::to_string(rShunt) + " ohm shunt.");
    }
    // The two checks leave 1 to 32767, so the cast loses nothing.
    writeRegister(0x05, static_cast<std::uint16_t>(c));
    // Computed back from the rounded register value instead of taken from lsb, so that decoding
    // uses the step the chip really works with.
    currentMeasurementAccuracy = calibrationScale / c / rShunt;
}

// Uses the largest calibration, 32767, for the finest current step and returns the current range
// this leaves: about 0.0512 A for a 0.1 ohm shunt.
double Ina226::calibrateForMaximumAccuracy(double rShunt) {
    if (!positiveNumber(rShunt))
        throw std::invalid_argument("INA226 calibration needs a positive shunt resistance, not " +
                                    std::to_string(rShunt) + " ohm.");
    i2cMaster.write(int(i2cAddress), {0x05, 0x7F, 0xFF});
    currentMeasurementAccuracy = (calibrationScale / largestCalibration) / rShunt;
    return currentMeasurementAccuracy * 32768;
}

void Ina226::writeRegister(std::uint8_t reg, std::uint16_t value) {
    i2cMaster.write(int(i2cAddress), {reg, std::uint8_t(value >> 8), std::uint8_t(value & 0xFF)});
}

void Ina226::issueReadRegister(std::uint8_t reg) {
    // A read starts from the register last selected, so the address is written first. Kind 0 in
    // the tag's low byte makes the decoder return the raw value; register 5 gives tag 0x500.
    i2cMaster.write(int(i2cAddress), {reg});
    i2cMaster.issueRead(int(i2cAddress), 2, reg * 256);
}

// Kind and register are separate because their numbers differ: current is kind 2 in register 4,
// which gives tag 0x201.
void Ina226::issueReadSample(std::uint8_t kind, std::uint8_t reg) {
    i2cMaster.write(int(i2cAddress), {reg});
    i2cMaster.issueRead(int(i2cAddress), 2, kind * 256 + 1);
}

void Ina226::issueReadShuntVoltage() { issueReadSample(0, 0x01); }
void Ina226::issueReadBusVoltage() { issueReadSample(1, 0x02); }
void Ina226::issueReadCurrent() { issueReadSample(2, 0x04); }
void Ina226::issueReadPower() { issueReadSample(3, 0x03); }

// Scales with the current step held at this moment, not the one in force when a sample was
// requested, so replies still queued at a new calibration are converted with the new step.
std::vector<OutputEvent> Ina226::read() {
    std::vector<OutputEvent> events;
    modules::drainQueue(rxQueue,
                        [&](const PacketBuffer& packet) { appendDecodedReply(packet, currentMeasurementAccuracy, events); });
    return events;
}

}  // namespace plexo::monitor::ina226
