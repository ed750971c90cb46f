// Replies of the I2C master: Raw packets of extended format 14 carrying u32 chip address,
// u32 tag and the bytes read. Chip values are big-endian as the chips send them.
#pragma once

#include "plexo/plexo.hpp"

#include <cstdint>
#include <optional>

namespace plexo::i2c {

struct I2cReply {
    std::uint32_t address = 0;
    std::uint32_t tag = 0;
    const std::uint8_t* data = nullptr;  // the bytes read, inside the packet
    std::size_t size = 0;

    // Big-endian 16-bit value of the first two bytes; none when fewer came.
    std::optional<std::uint16_t> value16() const {
        if (size < 2) return std::nullopt;
        return static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    }
    std::optional<std::uint8_t> value8() const {
        if (size < 1) return std::nullopt;
        return data[0];
    }
};

// None for anything that is not a whole reply.
std::optional<I2cReply> decodeI2cReply(const PacketBuffer& packet);

}  // namespace plexo::i2c
