/*
 * Turns calls on the cluster, ATIS, DAC, ADC and I2C master modules into packets on a transmit
 * queue, and received packets back into events or samples. Most senders follow one path: get a
 * buffer for the module id, push the payload, call prepToSend, then move the packet into the
 * queue. Queues are held by reference and must outlive the modules. Cluster, AtisModule and
 * I2cMaster send their route on construction, while Adc sends it in reset. DAC values and the ADC
 * rate are first stored on the host and reach the board only through the matching update call.
 */
#include "plexo/modules/adc.hpp"
#include "plexo/modules/cluster.hpp"
#include "plexo/modules/dac.hpp"
#include "plexo/modules/i2c_master.hpp"
#include "plexo/modules/module_support.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace plexo::modules {

void sendRoute(PacketQueue& txQueue, std::uint8_t moduleId, std::initializer_list<std::uint16_t> words) {
    auto packet = Plexo::getRawPacketBuffer(moduleId, ExtAction, PktFmt::Route);
    for (auto word : words) packet->push_back(word, 2);
    // Comes after the last push_back, as in the other senders here; the move on the next line then
    // gives the packet away, so nothing may touch it afterwards.
    packet->prepToSend();
    txQueue.enqueue(std::move(packet));
}

void sendConfig(PacketQueue& txQueue, std::uint8_t moduleId,
                std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> words) {
    auto packet = Plexo::getRawPacketBuffer(moduleId, ExtAction, PktFmt::Config);
    // Pushes each pair in the order given, first then second, without interpreting either; the
    // caller decides what the two words mean.
    for (const auto& [low, high] : words) {
        packet->push_back(low, 2);
        packet->push_back(high, 2);
    }
    packet->prepToSend();
    txQueue.enqueue(std::move(packet));
}

namespace {
// An action packet is queued just as it is built: the action code is its whole content, so there
// is no payload to push.
void sendAction(PacketQueue& txQueue, std::uint8_t moduleId, std::uint16_t action) {
    txQueue.enqueue(Plexo::getActionPacketBuffer(moduleId, action));
}
}  // namespace

// ---- cluster and ATIS sensor ----

namespace cluster {

Cluster::Cluster(int moduleId, PacketQueue& txQueue, PacketQueue& rxQueue)
    : moduleId(moduleIdOf(moduleId)), txQueue(txQueue), rxQueue(rxQueue) {
    // this-> matters because the parameter hides the member. For an id of 300 the member holds
    // 255, while the raw parameter would narrow to 44 and address another module.
    sendRoute(txQueue, this->moduleId, {0x0040});
}

void Cluster::start(std::uint32_t p0, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3, std::uint32_t p4,
                    std::uint32_t p5) {
    auto packet = Plexo::getRawPacketBuffer(moduleId, ExtAction, PktFmt::Config);
    const std::uint32_t values[] = {p0, p1, p2, p3, p4, p5};
    // Each 32-bit value becomes two address and value pairs, 48 payload bytes in all. With k = 2
    // and a value of 0x00012345, the pairs are (4, 0x2345) and (5, 0x0001).
    for (std::uint16_t k = 0; k < 6; ++k) {
        packet->push_back(2 * k, 2);
        packet->push_back(values[k] & 0xFFFF, 2);
        packet->push_back(2 * k + 1, 2);
        packet->push_back(values[k] >> 16, 2);
    }
    packet->prepToSend();
    txQueue.enqueue(std::move(packet));
}

void Cluster::sendEvent(std::uint32_t a, std::uint32_t b) {
    auto packet = Plexo::getRawPacketBuffer(moduleId, ExtAction, PktFmt::Ev32);
    // a goes first, matching the decoder below, which takes the first word of a pair as the low
    // half.
    packet->push_back(a, 4);
    packet->push_back(b, 4);
    packet->prepToSend();
    txQueue.enqueue(std::move(packet));
}

void Cluster::sendConfig(std::uint16_t address, std::uint16_t value) {
    // The modules:: prefix is needed: inside the class, the member sendConfig hides the free
    // function of the same name.
    modules::sendConfig(txQueue, moduleId, {{address, value}});
}

void appendDecodedMonitorEvents(const PacketBuffer& packet, std::vector<events::ClusterEvent>& events) {
    if (packet.format() != PktFmt::Ev32) return;
    // Adding 4 before dividing by 8 counts a lone last word as an event: 12 bytes give (12 + 4) /
    // 8 = 2, and 8 bytes give 1. The cap keeps an overlong byteCount from yielding events beyond
    // the payload.
    const std::size_t count = (std::min<std::uint64_t>(packet.byteCount, maxPayloadBytes) + 4) / 8;
    for (std::size_t i = 0; i < count; ++i) {
        // The second word is widened to 64 bits before the shift, since shifting a 32-bit value by
        // 32 is undefined. It becomes the timestamp half.
        const std::uint64_t word = payloadWord(packet, 2 * i) | std::uint64_t(payloadWord(packet, 2 * i + 1)) << 32;
        events.push_back(events::decodeClusterEvent(word));
    }
}

std::vector<events::ClusterEvent> Cluster::read() {
    std::vector<events::ClusterEvent> events;
    // Draining removes every packet, so one of another format is dropped here and cannot be read
    // later.
    drainQueue(rxQueue, [&](const PacketBuffer& packet) { appendDecodedMonitorEvents(packet, events); });
    return events;
}

}  // namespace cluster

namespace atismodule {

AtisModule::AtisModule(int moduleId, PacketQueue& txQueue, PacketQueue& rxQueue)
    : moduleId(moduleIdOf(moduleId)), txQueue(txQueue), rxQueue(rxQueue) {
    sendRoute(txQueue, this->moduleId, {0x0040, 0x0101});
}

void AtisModule::sendConfig(std::uint16_t address, std::uint16_t value) {
    modules::sendConfig(txQueue, moduleId, {{address, value}});
}

void appendDecodedMonitorEvents(const PacketBuffer& packet, std::vector<events::AtisEvent>& events) {
    if (packet.format() != PktFmt::Ev32) return;
    // Rounds down, so a trailing partial word gives no event: 10 bytes give 2.
    const std::size_t count = std::min<std::uint64_t>(packet.byteCount, maxPayloadBytes) / 4;
    for (std::size_t i = 0; i < count; ++i) events.push_back(events::decodeAtisEvent(payloadWord(packet, i)));
}

std::vector<events::AtisEvent> AtisModule::read() {
    std::vector<events::AtisEvent> events;
    drainQueue(rxQueue, [&](const PacketBuffer& packet) { appendDecodedMonitorEvents(packet, events); });
    return events;
}

}  // namespace atismodule

// ---- DAC ----

namespace dac {

// Truncates instead of rounding: in a range of 0 to 5, the value 2.5 maps to 32767.5 and gives
// 32767. NaN fails both comparisons at the top and is caught after the division, as is 0 / 0 when
// the value equals both ends of the range.
std::uint16_t floatToRegisterValue(float value, DacLinearChannelSpec spec) {
    if (spec.minimum_value > value) return 0;
    if (value > spec.maximum_value) return 0xFFFF;
    const float code = (value - spec.minimum_value) / (spec.maximum_value - spec.minimum_value) * 65535.0f;
    if (!(code >= 0.0f)) return 0;  // NaN: no number to map
    // Keeps the cast in range, because converting a float too large for the integer type is
    // undefined.
    if (code >= 65535.0f) return 0xFFFF;
    return static_cast<std::uint16_t>(code);
}

// Starts with eight stored zeros whatever the number of specs, and sends nothing.
// updateChannelValues needs a spec for each stored value.
Dac::Dac(std::vector<DacLinearChannelSpec> channelSpecs, PacketQueue& txQueue, std::uint32_t moduleId)
    : moduleId(moduleIdOf(moduleId)), channelValues(8, 0.0f), channelSpecs(std::move(channelSpecs)),
      txQueue(txQueue) {}

namespace {
// A value outside its channel's range (or no number) would reach the board clamped: the
// host would keep one value and the board hold another.
void requireInRange(std::size_t channel, float value, const std::vector<DacLinearChannelSpec>& ranges) {
    if (channel >= ranges.size()) return;  // refused where it is sent
    const DacLinearChannelSpec& range = ranges[channel];
    // Written as a negated "inside" test so that NaN, which fails every comparison, is refused
    // too.
    if (!(value >= range.minimum_value && value <= range.maximum_value))
        throw std::out_of_range("DAC channel " + std::to_string(channel) + " value " + std::to_string(value) +
                                " is outside " + std::to_string(range.minimum_value) + " to " +
                                std::to_string(range.maximum_value) + ".");
}
}  // namespace

void Dac::setChannelValue(std::uint64_t index, float value) {
    if (index >= channelValues.size())
        throw std::out_of_range("DAC channel " + std::to_string(index) + " is outside 0.." +
                                std::to_string(channelValues.size() - 1) + ".");
    requireInRange(std::size_t(index), value, channelSpecs);
    channelValues[index] = value;
}

void Dac::setChannelValues(std::vector<float> values) {
    if (values.size() > maxChannels)
        throw std::length_error("A DAC update carries at most " + std::to_string(maxChannels) + " channel values, not " +
                                std::to_string(values.size()) + ".");
    // A value has a channel: more values than channel specs could never be sent.
    if (values.size() > channelSpecs.size())
        throw std::length_error("The DAC has " + std::to_string(channelSpecs.size()) + " channels, not " +
                                std::to_string(values.size()) + ".");
    // Checks the whole list before the move below, so a refused call leaves the old values in
    // place. The new list also sets how many channels later calls accept: after three values,
    // setChannelValue takes indexes 0 to 2.
    for (std::size_t i = 0; i < values.size(); ++i) requireInRange(i, values[i], channelSpecs);
    channelValues = std::move(values);
}

void Dac::updateChannelValues() {
    // Must come before the loop, which indexes channelSpecs with the positions of channelValues.
    if (channelValues.size() > channelSpecs.size())
        throw std::out_of_range("DAC has " + std::to_string(channelValues.size()) + " channel values but only " +
                                std::to_string(channelSpecs.size()) + " channel specs.");
    // setChannelValues already keeps this limit, but channelValues is public and can be changed
    // without it.
    if (channelValues.size() > maxChannels)
        throw std::length_error("Attempt to exceed max size of Plexo packet.");
    if (channelValues.empty()) return;  // nothing to update (a packet needs a payload)
    auto packet = Plexo::getRawPacketBuffer(moduleId, ExtDacChannelSet, PktFmt::Raw);
    // Channel 2 with code 32767 (0x7FFF) becomes the word 0x0327FFF0.
    for (std::size_t i = 0; i < channelValues.size(); ++i)
        packet->push_back(generateDacChannelSetWord(std::uint32_t(i), floatToRegisterValue(channelValues[i], channelSpecs[i])),
                          4);
    packet->prepToSend();
    txQueue.enqueue(std::move(packet));
}

// Leaves channelValues as they are, so the host's copy is sent again only by the next
// updateChannelValues.
void Dac::resetDevice() { sendAction(txQueue, moduleId, 0x1000); }

}  // namespace dac

// ---- ADC ----

namespace adc {

// Needs 20 bytes: a 4-byte sample number and eight 2-byte channels, all little-endian. Bytes 0x34,
// 0x12 at offset 4 give channel 0 the value 0x1234. On false, sample is untouched.
bool decodeAdcSample(const PacketBuffer& packet, AdcSample& sample) {
    if (packet.format() != PktFmt::Raw || packet.extendedFormat() != ExtAdcSample || packet.byteCount < 20 ||
        packet.byteCount > maxPayloadBytes)
        return false;
    const std::uint8_t* p = packet.payload;
    sample.sample_number = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                           std::uint32_t(p[3]) << 24;
    for (std::size_t i = 0; i < 8; ++i) sample.channel_values[i] = std::uint32_t(p[4 + 2 * i]) | std::uint32_t(p[5 + 2 * i]) << 8;
    return true;
}

Adc::Adc(int moduleId, PacketQueue& txQueue, PacketQueue& rxQueue)
    : moduleId(moduleIdOf(moduleId)), txQueue(txQueue), rxQueue(rxQueue) {}

std::uint16_t Adc::setSampleRate(std::uint32_t rate) {
    if (rate < minSampleRate || rate > maxSampleRate)
        throw std::out_of_range("ADC sample rate " + std::to_string(rate) + " Hz is outside " +
                                std::to_string(minSampleRate) + ".." + std::to_string(maxSampleRate) + " Hz.");
    // Integer division drops the remainder, so the rate in effect can be higher than the one asked
    // for; the return value reports it. The range check above also rules out a division by zero.
    clockDivider = static_cast<std::uint16_t>(clockHz / rate);
    return getSampleRate();
}

std::uint16_t Adc::getSampleRate() const {
    // A divider of 0 means no rate is set, and is reported as 0 instead of being divided by.
    return clockDivider == 0 ? 0 : static_cast<std::uint16_t>(clockHz / clockDivider);
}

void Adc::updateSampleRate() {
    auto packet = Plexo::getRawPacketBuffer(moduleId, ExtAction, PktFmt::Config);
    // Decides whether one pair or two are sent. With register0Value at 1 the left side is 1780, so
    // a divider of 2000 sends only the divider pair, while 1700 sends the register0Value pair
    // ahead of it.
    if (std::uint32_t(register0Value) * 180 + 1600 >= clockDivider) {
        const int t = 1600 - int(clockDivider);
        register0Value = static_cast<std::uint16_t>(t <= 179 ? 1 : 1 - t / 180);
        packet->push_back(register0Value, 2);
        packet->push_back(0, 2);
    }
    packet->push_back(clockDivider, 2);
    packet->push_back(0x2001, 2);
    packet->prepToSend();
    txQueue.enqueue(std::move(packet));
}

std::vector<AdcSample> Adc::getSamples() {
    std::vector<AdcSample> samples;
    // One slot per queued packet is only an estimate, since packets that are not samples are
    // drained and dropped.
    samples.reserve(rxQueue.size());
    drainQueue(rxQueue, [&](const PacketBuffer& packet) {
        AdcSample sample;
        if (decodeAdcSample(packet, sample)) samples.push_back(sample);
    });
    return samples;
}

// start and stop send the same second word, 0x2000, and differ only in the first, 1 or 0.
void Adc::start() { sendConfig(txQueue, moduleId, {{1, 0x2000}}); }
void Adc::stop() { sendConfig(txQueue, moduleId, {{0, 0x2000}}); }

// The route goes out before the action, and this is the only place where Adc sends it.
void Adc::reset() {
    sendRoute(txQueue, moduleId, {0x0040});
    sendAction(txQueue, moduleId, 0x1000);
}

// An action code, unrelated to the equal number that start and stop put in a Config packet.
void Adc::singleShot() { sendAction(txQueue, moduleId, 0x2000); }

}  // namespace adc

// ---- I2C master ----

namespace i2c {

I2cMaster::I2cMaster(std::uint32_t moduleId, PacketQueue& txQueue)
    : moduleId(moduleIdOf(moduleId)), txQueue(txQueue) {
    writeRoute();
}

void I2cMaster::write(int i2cAddress, const std::vector<std::uint8_t>& bytes) {
    // Checked before a buffer is taken, so a refused write queues nothing. An empty list passes
    // and sends the address alone.
    if (bytes.size() > maxWriteBytes)
        throw std::length_error("An I2C write carries at most " + std::to_string(maxWriteBytes) + " bytes, not " +
                                std::to_string(bytes.size()) + ".");
    auto packet = Plexo::getRawPacketBuffer(moduleId, ExtI2cTransfer, PktFmt::Raw);
    packet->push_back(std::uint32_t(i2cAddress), 4);
    for (auto byte : bytes) packet->push_back(byte, 1);
    packet->prepToSend();
    txQueue.enqueue(std::move(packet));
}

void I2cMaster::issueRead(int i2cAddress, int count, int tag) {
    // Rejecting the count here also keeps the cast to 16 bits below from changing it. The upper
    // limit leaves room for the 8 bytes of address and tag that precede the data in a reply.
    if (count < 1 || count > maxReadBytes)
        throw std::out_of_range("An I2C read takes 1 to " + std::to_string(maxReadBytes) + " bytes, not " +
                                std::to_string(count) + ".");
    auto packet = Plexo::getRawPacketBuffer(moduleId, ExtAction, PktFmt::Raw);
    packet->push_back(0, 2);
    packet->push_back(std::uint32_t(i2cAddress), 4);
    packet->push_back(std::uint16_t(count), 2);
    packet->push_back(std::uint32_t(tag), 4);
    packet->prepToSend();
    txQueue.enqueue(std::move(packet));
}

void I2cMaster::writeRoute() { sendRoute(txQueue, moduleId, {0x0040}); }

void I2cMaster::writeConfig(std::uint16_t address, std::uint16_t value) {
    // No modules:: prefix is needed here, as I2cMaster has no member named sendConfig to hide the
    // free function.
    sendConfig(txQueue, moduleId, {{address, value}});
}

}  // namespace i2c

}  // namespace plexo::modules
