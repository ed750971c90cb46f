// The firmware's I2C master: chip writes and tagged reads go out as Raw packets; the
// replies come back through the link dispatcher, by chip address.
#pragma once

#include "plexo/packet_dispatcher.hpp"
#include "plexo/plexo.hpp"

#include <cstdint>
#include <vector>

namespace plexo {

// The I2C master as the chip drivers see it.
class MasterSlaveInterface {
public:
    virtual ~MasterSlaveInterface() = default;
    virtual void write(int i2cAddress, const std::vector<std::uint8_t>& bytes) = 0;
    virtual void issueRead(int i2cAddress, int count, int tag) = 0;
};

}  // namespace plexo

namespace plexo::modules::i2c {

// Bytes of one write and of one read, so that request and reply fit a packet.
inline constexpr std::size_t maxWriteBytes = maxPayloadBytes - 4;
inline constexpr int maxReadBytes = int(maxPayloadBytes) - 8;

class I2cMaster : public MasterSlaveInterface {
public:
    // Sends the route word 64.
    I2cMaster(std::uint32_t moduleId, PacketQueue& txQueue);

    // Raw, extended format 14: u32 address, then the bytes; std::length_error past 252 bytes.
    void write(int i2cAddress, const std::vector<std::uint8_t>& bytes) override;
    // Raw, extended format 0: u16 0, u32 address, u16 count, u32 tag; std::out_of_range for a
    // count outside 1..248.
    void issueRead(int i2cAddress, int count, int tag) override;
    void writeRoute();
    void writeConfig(std::uint16_t address, std::uint16_t value);

    // The board's Raw handler for this master hands replies here.
    LinkPacketDispatcher& getLinkDispatcher() { return linkDispatcher; }

    std::uint8_t moduleId;
    PacketQueue& txQueue;
    PacketQueue ownQueue;
    LinkPacketDispatcher linkDispatcher;
};

}  // namespace plexo::modules::i2c
