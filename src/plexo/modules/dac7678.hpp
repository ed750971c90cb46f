// DAC7678 12-bit eight-channel DAC on the I2C bus.
#pragma once

#include "plexo/modules/i2c_master.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <vector>

namespace plexo::dac::dac7678 {

// Pairs a register address with its 16-bit value. Both start at 0, so the reflected constructor
// without arguments gives a fully set object.
struct RegisterValue {
    std::uint8_t address = 0;
    std::uint16_t value = 0;
};
TRELK_REFLECT_HERE(RegisterValue) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(address, value);
};

void appendDecodedReply(const PacketBuffer& packet, std::vector<RegisterValue>& values);

// Drives one chip through a master that it holds only by reference, so the master must outlive the
// driver. The receive queue, in contrast, is a member and lives and dies with the driver.
class Dac7678 {
public:
    static constexpr std::uint8_t channels = 8;
    // A channel argument of 15 addresses every output.
    static constexpr std::uint8_t everyChannel = 15;

    Dac7678(int i2cAddress, MasterSlaveInterface& i2cMaster);
    Dac7678(const Dac7678&) = delete;
    Dac7678& operator=(const Dac7678&) = delete;

    // A channel is 0 to 7 or 15 (every output); another channel or a code beyond 12 bits
    // throws std::out_of_range before anything is sent.
    void reset();
    void writeRegister(std::uint8_t command, std::uint16_t value);
    void issueReadRegister(std::uint8_t command);
    // The chip has an input register and a DAC register for each channel, which is why loading a
    // code and updating an output are separate calls.
    void writeChannel(std::uint8_t channel, std::uint16_t v);
    void writeAllChannels(std::uint16_t v);
    void updateChannel(std::uint8_t channel);
    void updateAllChannels();
    void writeSingleChannelAndUpdate(std::uint8_t channel, std::uint16_t v);
    void writeAllChannelsAndUpdate(std::uint16_t v);
    void writeSingleChannelAndUpdateAll(std::uint8_t channel, std::uint16_t v);
    void setInternalReferenceEnable(bool enable);
    std::vector<RegisterValue> read();

    // Hands out the member queue itself, so the reference must not be used after the driver is
    // destroyed.
    PacketQueue& getRxQueue() { return rxQueue; }

    std::uint32_t i2cAddress;
    MasterSlaveInterface& i2cMaster;
    PacketQueue rxQueue;

private:
    // A 12-bit code ends at 4095 (0xFFF) while v can hold 65535, so the type alone does not keep
    // the range.
    void writeCode(std::uint8_t command, std::uint16_t v);
};
TRELK_REFLECT_HERE(Dac7678) {
    TRELK_METHODS(reset, writeRegister, issueReadRegister, writeChannel, writeAllChannels, updateChannel,
                  updateAllChannels, writeSingleChannelAndUpdate, writeAllChannelsAndUpdate,
                  writeSingleChannelAndUpdateAll, setInternalReferenceEnable, read);
};

}  // namespace plexo::dac::dac7678
