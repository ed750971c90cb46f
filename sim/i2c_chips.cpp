/*
 * Simulates an I2C master module and three chips behind it. The master decodes write and read
 * packets, finds the chip by address and calls it with its own mutex released; a read's bytes go
 * back to the host behind the address and tag. Chips keep their state between calls: a write
 * typically selects what the next read returns, except that the DAC selects by the read's tag.
 * Each chip has its own mutex, since tests may set inputs while packets arrive.
 */
#include "i2c_chips.hpp"

#include <cmath>

namespace sim {

namespace {
// The result is exactly count bytes: 0x1234 with count 4 gives 12 34 00 00, and with count 1 just
// 12.
std::vector<std::uint8_t> bigEndian(std::uint16_t v, std::size_t count) {
    std::vector<std::uint8_t> bytes{std::uint8_t(v >> 8), std::uint8_t(v & 0xFF)};
    bytes.resize(count, 0);
    return bytes;
}
}  // namespace

void I2cMasterModule::addChip(std::uint32_t address, std::shared_ptr<I2cChip> chip) {
    std::lock_guard<std::mutex> lock(mutex);
    chips[address] = std::move(chip);
}

std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> I2cMasterModule::writes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return written;
}

std::size_t I2cMasterModule::answeredReads() const {
    std::lock_guard<std::mutex> lock(mutex);
    return answered;
}

void I2cMasterModule::onPacket(FxBoard& board, const Packet& packet) {
    if (packet.format() != 0x4000) return;  // route and configuration words need no answer
    const std::uint8_t ext = packet.extendedFormat();
    std::shared_ptr<I2cChip> chip;
    // A write packet: four address bytes, low byte first, then the data for the chip, which may be
    // empty.
    if (ext == 14 && packet.payload.size() >= 4) {
        const std::uint32_t address = packet.payloadWord(0);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Recorded before the lookup, so writes to an address without a chip show up in
            // writes() too.
            written.emplace_back(address, std::vector<std::uint8_t>(packet.payload.begin() + 4, packet.payload.end()));
            const auto it = chips.find(address);
            if (it != chips.end()) chip = it->second;
        }
        if (chip) chip->write(std::vector<std::uint8_t>(packet.payload.begin() + 4, packet.payload.end()));
    } else if (ext == 0 && packet.payload.size() >= 12 && packet.payload[0] == 0 && packet.payload[1] == 0) {
        // After two zero bytes come the address (2 to 5), count (6 and 7) and tag (8 to 11), low
        // byte first. The address straddles two payload words, so it is assembled from bytes.
        const auto& p = packet.payload;
        const std::uint32_t address = std::uint32_t(p[2]) | std::uint32_t(p[3]) << 8 | std::uint32_t(p[4]) << 16 |
                                      std::uint32_t(p[5]) << 24;
        const std::size_t count = std::size_t(p[6]) | std::size_t(p[7]) << 8;
        const std::uint32_t tag = std::uint32_t(p[8]) | std::uint32_t(p[9]) << 8 | std::uint32_t(p[10]) << 16 |
                                  std::uint32_t(p[11]) << 24;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = chips.find(address);
            if (it != chips.end()) chip = it->second;
        }
        // The reply has 8 bytes of address and tag, so 248 data bytes reach the 256 that
        // Packet::make accepts. Requests outside these limits, or without a chip, get no reply.
        if (!chip || count == 0 || count > 248) return;
        std::vector<std::uint8_t> reply(8);
        for (int i = 0; i < 4; ++i) {
            reply[std::size_t(i)] = std::uint8_t(address >> (8 * i));
            reply[std::size_t(4 + i)] = std::uint8_t(tag >> (8 * i));
        }
        const auto bytes = chip->read(count, tag);
        reply.insert(reply.end(), bytes.begin(), bytes.end());
        board.sendToHost(Packet::make(packet.moduleId(), 0x4000, 14, std::move(reply)));
        // Counted after the reply is queued, so a caller that sees the new count knows the reply
        // has been handed to the board.
        std::lock_guard<std::mutex> lock(mutex);
        ++answered;
    }
}

// ---- ADS1119 ----

void Ads1119Chip::write(const std::vector<std::uint8_t>& bytes) {
    // The first byte is the command. Read commands just note in pending what the next read()
    // should return.
    if (bytes.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    switch (bytes[0]) {
    case 0x06: config = 0; status = 0; powerDown = true; break;
    case 0x02: powerDown = true; break;
    case 0x08:
        powerDown = false;
        // The top three configuration bits choose the input: 0x60 selects input 3. The value is
        // captured now, so outside continuous mode a later setInput shows after the next start.
        result = inputs[config >> 5];
        status |= 0x80;  // conversion result ready
        break;
    case 0x40: if (bytes.size() >= 2) config = bytes[1]; break;
    case 0x20: pending = Pending::config; break;
    case 0x24: pending = Pending::status; break;
    case 0x10:
        // In continuous conversion the latest result is of the input selected now.
        if ((config & 0x02) && !powerDown) result = inputs[config >> 5];
        pending = Pending::data;
        break;
    default: break;
    }
}

std::vector<std::uint8_t> Ads1119Chip::read(std::size_t count, std::uint32_t) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::uint8_t> bytes;
    switch (pending) {
    case Pending::config: bytes = {config}; break;
    case Pending::status: bytes = {status}; break;
    case Pending::data:
        bytes = bigEndian(result, 2);
        // Reading the result clears the ready bit, which the next start command sets again.
        status &= 0x7F;
        break;
    case Pending::none: break;
    }
    // One command serves one read; a further read without a new command returns 0xFF bytes.
    pending = Pending::none;
    bytes.resize(count, 0xFF);
    return bytes;
}

void Ads1119Chip::setInput(std::uint8_t mux, std::uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    // The mask keeps the index within the eight inputs, so 9 addresses input 1.
    inputs[mux & 7] = value;
}

std::uint8_t Ads1119Chip::configuration() const {
    std::lock_guard<std::mutex> lock(mutex);
    return config;
}

bool Ads1119Chip::poweredDown() const {
    std::lock_guard<std::mutex> lock(mutex);
    return powerDown;
}

// ---- DAC7678 ----

void Dac7678Chip::write(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 3) return;
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint8_t command = bytes[0] >> 4, channel = bytes[0] & 0x0F;
    // The 12-bit code is left-aligned in two bytes: AB C0 gives 0xABC.
    const std::uint16_t code = std::uint16_t(bytes[1] << 4 | bytes[2] >> 4);
    // Applies a step to the addressed channel, or to all eight for channel 15. Channels 8 to 14 do
    // nothing.
    auto each = [&](auto&& f) {
        if (channel == 0x0F)
            for (std::size_t c = 0; c < 8; ++c) f(c);
        else if (channel < 8)
            f(std::size_t(channel));
    };
    switch (command) {
    case 0x0: each([&](std::size_t c) { inputs[c] = code; }); break;
    case 0x1: each([&](std::size_t c) { outputs[c] = inputs[c]; }); break;
    case 0x3: each([&](std::size_t c) { outputs[c] = inputs[c] = code; }); break;
    case 0x2:
        each([&](std::size_t c) { inputs[c] = code; });
        // Copies every input register, so values stored earlier for other channels by command 0x0
        // take effect now too.
        outputs = inputs;
        break;
    case 0x7: inputs.fill(0); outputs.fill(0); reference = false; break;
    case 0x8: reference = (bytes[2] & 0x10) != 0; break;
    default: break;
    }
}

std::vector<std::uint8_t> Dac7678Chip::read(std::size_t count, std::uint32_t tag) {
    std::lock_guard<std::mutex> lock(mutex);
    // The tag's low byte says what to read: 0x00 to 0x07 an input register, 0x10 to 0x17 an
    // output, 0x80 the reference setting. Anything else reads as 0.
    const std::uint8_t command = std::uint8_t(tag & 0xFF);
    std::uint16_t value = 0;
    // Shifted back to the left-aligned form used by writes, so 0xABC reads as AB C0.
    if (command < 0x08) value = std::uint16_t(inputs[command] << 4);
    else if (command >= 0x10 && command < 0x18) value = std::uint16_t(outputs[command & 7] << 4);
    else if (command == 0x80) value = reference ? 0x0010 : 0;
    return bigEndian(value, count);
}

std::uint16_t Dac7678Chip::output(std::uint8_t channel) const {
    std::lock_guard<std::mutex> lock(mutex);
    return outputs[channel & 7];
}

std::uint16_t Dac7678Chip::input(std::uint8_t channel) const {
    std::lock_guard<std::mutex> lock(mutex);
    return inputs[channel & 7];
}

bool Dac7678Chip::internalReference() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reference;
}

// ---- INA226 ----

void Ina226Chip::write(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    // The pointer stays set for later reads; a one-byte write selects a register without changing
    // it.
    pointer = bytes[0];
    if (bytes.size() < 3) return;
    const std::uint16_t value = std::uint16_t(bytes[1] << 8 | bytes[2]);
    if (pointer == 0) {
        if (value & 0x8000) {
            configuration = 0x4127;
            calibration = 0;
        } else {
            // Keeps the low 12 bits and forces bit 14 on: writing 0x0327 stores 0x4327.
            configuration = std::uint16_t(0x4000 | (value & 0x0FFF));
        }
    } else if (pointer == 5) {
        calibration = value & 0x7FFF;
    }
}

std::uint16_t Ina226Chip::valueOf(std::uint8_t address) const {
    // The caller holds the mutex. The product is taken in 32 bits before dividing: shunt 1000 with
    // calibration 2048 gives current 1000, and calibration 0 gives 0.
    const std::int32_t current = std::int32_t(shunt) * std::int32_t(calibration) / 2048;
    switch (address) {
    case 0: return configuration;
    case 1: return std::uint16_t(shunt);
    case 2: return bus;
    // Power uses the magnitude of the current: 1000 with bus 9600 gives 1000 * 9600 / 20000 = 480.
    case 3: return std::uint16_t(std::abs(current) * std::int32_t(bus) / 20000);
    case 4: return std::uint16_t(std::int16_t(current));
    case 5: return calibration;
    case 0xFE: return 0x5449;
    case 0xFF: return 0x2260;
    default: return 0;
    }
}

std::vector<std::uint8_t> Ina226Chip::read(std::size_t count, std::uint32_t) {
    std::lock_guard<std::mutex> lock(mutex);
    return bigEndian(valueOf(pointer), count);
}

void Ina226Chip::setShuntVoltage(double volts) {
    std::lock_guard<std::mutex> lock(mutex);
    // One step is 2.5 microvolts, so 0.0025 V becomes 1000. The sign is kept: -0.0025 V reads back
    // as 0xFC18.
    shunt = std::int16_t(std::lround(volts / 2.5e-6));
}

void Ina226Chip::setBusVoltage(double volts) {
    std::lock_guard<std::mutex> lock(mutex);
    // One step is 1.25 mV, so 12 V becomes 9600.
    bus = std::uint16_t(std::lround(volts / 0.00125));
}

std::uint16_t Ina226Chip::reg(std::uint8_t address) const {
    std::lock_guard<std::mutex> lock(mutex);
    // Reads by address without moving the pointer, so a check here does not disturb the host's
    // next read.
    return valueOf(address);
}

}  // namespace sim
