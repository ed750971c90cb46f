// ADS1119 16-bit ADC on the I2C bus.
#pragma once

#include "plexo/modules/i2c_master.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <variant>
#include <vector>

namespace plexo::adc::ads1119 {

struct Configuration {
    bool externalReference = false;
    bool continuousConversion = false;
    std::uint8_t dataRate = 0;
    bool gain4 = false;
    std::uint8_t inputMuxSel = 0;
};
TRELK_REFLECT_HERE(Configuration) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(externalReference, continuousConversion, dataRate, gain4, inputMuxSel);
};

struct ChannelPair {
    int p = 0;
    int n = 1;
    bool singleEnded = false;
    bool bothToHalfVdd = false;
};
TRELK_REFLECT_HERE(ChannelPair) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(p, n, singleEnded, bothToHalfVdd);
};

struct RegisterValue {
    std::uint8_t address = 0;
    std::uint8_t value = 0;
};
TRELK_REFLECT_HERE(RegisterValue) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(address, value);
};

struct Sample {
    ChannelPair address;
    std::uint16_t value = 0;
};
TRELK_REFLECT_HERE(Sample) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(address, value);
};

using OutputEvent = std::variant<RegisterValue, Sample>;
// The variant is known by its alias name.
TRELK_REFLECT_HERE(OutputEvent) {
    static std::string name() { return "plexo::adc::ads1119::OutputEvent"; }
};

std::uint8_t configToRegisterTranslator(const Configuration& config);
// The mux code of a pair, or -1 for a pair the chip cannot select.
int channelPairToMuxSelTranslator(const ChannelPair& pair);
ChannelPair muxSelToChannelPairTranslator(std::uint8_t code);
// The events of one reply packet, appended as read() does.
void appendDecodedReply(const PacketBuffer& packet, std::vector<OutputEvent>& events);

class Ads1119 {
public:
    Ads1119(int i2cAddress, MasterSlaveInterface& i2cMaster);
    Ads1119(const Ads1119&) = delete;
    Ads1119& operator=(const Ads1119&) = delete;

    void reset();
    void startConversion();
    void powerDown();
    // std::out_of_range, nothing sent or kept, for a data rate beyond 3 or a multiplexer
    // code beyond 7.
    void configure(const Configuration& config);
    // An invalid pair is reported on standard error and changes nothing.
    void setChannelConfiguration(const ChannelPair& pair);
    // An even register number reads the configuration register, an odd one the status register.
    void issueReadRegister(std::uint8_t reg);
    void issueReadData();
    std::vector<OutputEvent> read();
    Configuration& getCurConfig() { return curConfig; }

    // The link handler of this chip's address appends replies here.
    PacketQueue& getRxQueue() { return rxQueue; }

    std::uint32_t i2cAddress;
    MasterSlaveInterface& i2cMaster;
    Configuration curConfig;
    PacketQueue rxQueue;
};
TRELK_REFLECT_HERE(Ads1119) {
    TRELK_METHODS(reset, startConversion, powerDown, configure, setChannelConfiguration, issueReadRegister,
                  issueReadData, read, getCurConfig);
};

}  // namespace plexo::adc::ads1119
