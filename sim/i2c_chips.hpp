// The firmware's I2C master module with chips on its bus. Writes (Raw, extended format 14:
// u32 address, bytes) go to the chip at that address; read requests (Raw, extended format 0:
// u16 0, u32 address, u16 count, u32 tag) are answered with Raw packets of extended format 14
// (u32 address, u32 tag, the bytes read). A request for an absent chip gets no answer, as a
// chip that does not acknowledge.
#pragma once

#include "fx_board.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

class I2cChip {
public:
    virtual ~I2cChip() = default;
    virtual void write(const std::vector<std::uint8_t>& bytes) = 0;
    // `tag` is the host's: chips without a register pointer may read it as the command.
    virtual std::vector<std::uint8_t> read(std::size_t count, std::uint32_t tag) = 0;
};

class I2cMasterModule : public BoardModule {
public:
    // A null chip leaves the address without one (silent from then on).
    void addChip(std::uint32_t address, std::shared_ptr<I2cChip> chip);
    void onPacket(FxBoard& board, const Packet& packet) override;
    // Every write received, as (address, bytes).
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> writes() const;
    // Read requests answered so far (each answer is queued for the host before it counts).
    std::size_t answeredReads() const;

private:
    mutable std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<I2cChip>> chips;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> written;
    std::size_t answered = 0;
};

// ADS1119: commands reset 0x06, start 0x08, power-down 0x02, WREG 0x40, RREG 0x20/0x24
// (configuration/status), RDATA 0x10. A conversion takes the input set for the selected mux;
// in continuous conversion RDATA reads the input selected at that time.
class Ads1119Chip : public I2cChip {
public:
    void write(const std::vector<std::uint8_t>& bytes) override;
    std::vector<std::uint8_t> read(std::size_t count, std::uint32_t tag) override;

    void setInput(std::uint8_t mux, std::uint16_t value);
    std::uint8_t configuration() const;
    bool poweredDown() const;

private:
    mutable std::mutex mutex;
    std::uint8_t config = 0;
    std::uint8_t status = 0;
    std::uint16_t result = 0;
    bool powerDown = true;
    std::array<std::uint16_t, 8> inputs{};
    enum class Pending { none, config, status, data } pending = Pending::none;
};

// DAC7678: per channel an input and a DAC register (12-bit codes, sent left-aligned in two
// bytes); commands 0x0n/0x0F write, 0x1n/0x1F update, 0x3n/0x3F write and update, 0x2n write
// and update all, 0x70 reset, 0x80 internal reference. A read returns the register the tag's
// command names (input for 0x0n, DAC for 0x1n, 0x80 the reference word).
class Dac7678Chip : public I2cChip {
public:
    void write(const std::vector<std::uint8_t>& bytes) override;
    std::vector<std::uint8_t> read(std::size_t count, std::uint32_t tag) override;

    std::uint16_t output(std::uint8_t channel) const;
    std::uint16_t input(std::uint8_t channel) const;
    bool internalReference() const;

private:
    mutable std::mutex mutex;
    std::array<std::uint16_t, 8> inputs{}, outputs{};
    bool reference = false;
};

// INA226: a register pointer set by a one-byte write, registers written with three bytes,
// reads from the pointer. Shunt and bus voltage are the simulated inputs; current and power
// follow from the calibration as the chip computes them.
class Ina226Chip : public I2cChip {
public:
    void write(const std::vector<std::uint8_t>& bytes) override;
    std::vector<std::uint8_t> read(std::size_t count, std::uint32_t tag) override;

    void setShuntVoltage(double volts);
    void setBusVoltage(double volts);
    std::uint16_t reg(std::uint8_t address) const;

private:
    std::uint16_t valueOf(std::uint8_t address) const;

    mutable std::mutex mutex;
    std::uint8_t pointer = 0;
    std::uint16_t configuration = 0x4127;
    std::uint16_t calibration = 0;
    std::int16_t shunt = 0;
    std::uint16_t bus = 0;
};

}  // namespace sim
