// The board ADC module: sample rate as a divider of 100 MHz, samples as Raw packets.
#pragma once

#include "plexo/plexo.hpp"
#include "trelk/reflect/reflection.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace plexo::modules::adc {

struct AdcSample {
    std::uint32_t sample_number = 0;
    std::array<std::uint32_t, 8> channel_values{};
};
TRELK_REFLECT_HERE(AdcSample) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(sample_number, channel_values);
};

// The sample of one packet: Raw, extended format 7, at least 20 payload bytes.
bool decodeAdcSample(const PacketBuffer& packet, AdcSample& sample);

class Adc {
public:
    static constexpr std::uint32_t clockHz = 100000000;
    // Rates whose divider, and the rate it gives back, fit the module's 16 bits.
    static constexpr std::uint32_t minSampleRate = clockHz / 0xFFFF + 1;
    static constexpr std::uint32_t maxSampleRate = clockHz / minSampleRate;

    Adc(int moduleId, PacketQueue& txQueue, PacketQueue& rxQueue);
    Adc(const Adc&) = delete;
    Adc& operator=(const Adc&) = delete;

    // Only computes the divider; std::out_of_range outside minSampleRate..maxSampleRate.
    std::uint16_t setSampleRate(std::uint32_t rate);
    std::uint16_t getSampleRate() const;
    void updateSampleRate();
    std::vector<AdcSample> getSamples();
    void start();
    void stop();
    void reset();
    void singleShot();

    std::uint8_t moduleId;
    std::uint16_t clockDivider = 10000;
    std::uint16_t register0Value = 200;
    PacketQueue& txQueue;
    PacketQueue& rxQueue;
};
TRELK_REFLECT_HERE(Adc) {
    static constexpr auto methods() {
        return trelk::entries(trelk::method("set_sample_rate", &T::setSampleRate),
                              trelk::method("get_sample_rate", &T::getSampleRate),
                              trelk::method("update_sample_rate", &T::updateSampleRate),
                              trelk::method("get_samples", &T::getSamples), trelk::method("start", &T::start),
                              trelk::method("stop", &T::stop), trelk::method("reset", &T::reset),
                              trelk::method("single_shot", &T::singleShot));
    }
};

}  // namespace plexo::modules::adc
