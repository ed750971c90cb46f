// The board DAC module: channel values kept on the host, sent as 16-bit codes.
#pragma once

#include "plexo/plexo.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <vector>

namespace plexo::modules::dac {

// The physical values of DAC codes 0 and 65535.
struct DacLinearChannelSpec {
    float minimum_value = 0;
    float maximum_value = 0;
};
TRELK_REFLECT_HERE(DacLinearChannelSpec) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(minimum_value, maximum_value);
};

// 0x03 in bits 24-31, the channel in bits 20-23, the code in bits 4-19.
inline std::uint32_t generateDacChannelSetWord(std::uint32_t channel, std::uint16_t code) {
    return 0x03000000u | channel << 20 | std::uint32_t(code) << 4;
}

// Linear in the spec's range, clamped to 0 and 65535; a value that maps to no number
// (NaN, or an empty range) gives 0.
std::uint16_t floatToRegisterValue(float value, DacLinearChannelSpec spec);

class Dac {
public:
    static constexpr std::size_t maxChannels = 64;  // channel-set words in one packet

    Dac(std::vector<DacLinearChannelSpec> channelSpecs, PacketQueue& txQueue, std::uint32_t moduleId);
    Dac(const Dac&) = delete;
    Dac& operator=(const Dac&) = delete;

    // Only stores; std::out_of_range for an index past the stored values, and for a value
    // outside its channel's range (or NaN), which no code stands for.
    void setChannelValue(std::uint64_t index, float value);
    // Replaces all values; std::length_error for more than 64 or more than the channels
    // described, std::out_of_range (nothing stored) for a value outside its channel's range.
    void setChannelValues(std::vector<float> values);
    std::vector<float> getChannelValues() const { return channelValues; }
    // One Raw packet (extended format 3) with a channel-set word per value (none for no
    // values); refused with std::out_of_range when a value has no channel described for it.
    void updateChannelValues();
    void resetDevice();

    std::uint8_t moduleId;
    std::vector<float> channelValues;
    std::vector<DacLinearChannelSpec> channelSpecs;
    PacketQueue& txQueue;
};
TRELK_REFLECT_HERE(Dac) {
    static constexpr auto methods() {
        return trelk::entries(trelk::method("set_channel_value", &T::setChannelValue),
                              trelk::method("set_channel_values", &T::setChannelValues),
                              trelk::method("get_channel_values", &T::getChannelValues),
                              trelk::method("update_channel_values", &T::updateChannelValues),
                              trelk::method("reset", &T::resetDevice));
    }
};

}  // namespace plexo::modules::dac
