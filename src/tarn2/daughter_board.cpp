#include "tarn2/daughter_board.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace tarn2 {

namespace {

constexpr double maxCode = 4095;

std::unique_ptr<PlexoModule> newChipModule(plexo::PacketQueue& txQueue, PlexoModule*& module) {
    auto owned = std::make_unique<PlexoModule>(Tarn2BoardIds::chipInterface, txQueue);
    module = owned.get();
    return owned;
}

}  // namespace

std::uint16_t supplyCode(int channel, double volts) {
    const SupplyChannel& supply = supplyChannels.at(std::size_t(channel));
    const double code = std::ceil((supply.topVolts - volts) / supply.voltsPerCode);
    if (!std::isfinite(volts) || !(code >= 0 && code <= maxCode)) {
        std::ostringstream text;
        text.precision(10);
        text << "Supply voltage " << volts << " V of channel " << channel << " needs DAC code " << code
             << ", outside 0 to 4095 (" << supply.topVolts << " V down to "
             << supply.topVolts - maxCode * supply.voltsPerCode << " V).";
        throw std::invalid_argument(text.str());
    }
    return static_cast<std::uint16_t>(code);
}

double calculateCurrentConsumption(std::uint16_t raw, int channel) {
    double current = (double(raw) * 3.3 / 32768 - 2.5) / 1000;
    if (channel == 2) current /= 0.01;
    return current;
}

void measurePower(plexo::adc::ads1119::Ads1119& adc, int channel) {
    adc.setChannelConfiguration({channel, 1, true, false});
    adc.issueReadData();
}

Tarn2DaughterBoard::Tarn2DaughterBoard(std::uint8_t boardNumber, plexo::PlexoReaderWriter& readerWriter,
                                       plexo::PacketQueue& txQueue)
    : model(newChipModule(txQueue, chipModule)),
      i2cMaster(Tarn2BoardIds::i2cMaster, txQueue),
      dac(Tarn2BoardIds::dac, i2cMaster),
      ioAdc(Tarn2BoardIds::ioAdc, i2cMaster),
      coreAdc(Tarn2BoardIds::coreAdc, i2cMaster),
      boardNumber(boardNumber),
      routes(readerWriter.getPacketDispatcher()) {
    auto& links = i2cMaster.getLinkDispatcher();
    links.setDispatchEntry(Tarn2BoardIds::dac, plexo::enqueueInto(dac.getRxQueue()));
    links.setDispatchEntry(Tarn2BoardIds::ioAdc, plexo::enqueueInto(ioAdc.getRxQueue()));
    links.setDispatchEntry(Tarn2BoardIds::coreAdc, plexo::enqueueInto(coreAdc.getRxQueue()));
    routes.raw(Tarn2BoardIds::i2cMaster, plexo::routeThroughI2c(links))
        .ev32(Tarn2BoardIds::chipInterface, plexo::enqueueInto(chipModule->getRxQueue()))
        .raw(Tarn2BoardIds::chipInterface, plexo::enqueueInto(chipModule->getRxQueue()));
    dac.setInternalReferenceEnable(true);
}

void Tarn2DaughterBoard::setSupply(int channel, double volts) {
    dac.writeSingleChannelAndUpdate(std::uint8_t(channel), supplyCode(channel, volts));
    supplyVoltages[std::size_t(channel)] = volts;
}

void Tarn2DaughterBoard::initAdc() {
    const plexo::adc::ads1119::Configuration configuration{true, true, 3, false, 0};
    for (auto* adc : {&ioAdc, &coreAdc}) {
        adc->configure(configuration);
        adc->startConversion();
    }
}

std::vector<event::Measurement> Tarn2DaughterBoard::readPower() {
    std::vector<event::Measurement> measurements = decodeAdcData(0, ioAdc.read());
    std::vector<event::Measurement> core = decodeAdcData(1, coreAdc.read());
    measurements.insert(measurements.end(), core.begin(), core.end());
    return measurements;
}

std::vector<event::Measurement> Tarn2DaughterBoard::decodeAdcData(
    int channelOffset, const std::vector<plexo::adc::ads1119::OutputEvent>& results) const {
    std::vector<event::Measurement> measurements;
    for (const auto& result : results) {
        const auto* sample = std::get_if<plexo::adc::ads1119::Sample>(&result);
        if (!sample) continue;
        const int channel = channelOffset + sample->address.p;
        if (channel < 0 || channel > 4) continue;
        const double current = calculateCurrentConsumption(sample->value, channel);
        measurements.emplace_back(event::CurrentMeasurement{std::uint8_t(channel), current});
        measurements.emplace_back(event::PowerMeasurement{std::uint8_t(channel), current * supplyVoltages[std::size_t(channel)]});
    }
    return measurements;
}

}  // namespace tarn2
