/*
 * Connects the chip model, the I2C master and the ADC to the board's packet dispatcher, and turns
 * ADC samples into current and power measurements. The constructor sets up the routes by which
 * replies reach the receive queues. initAdc then configures the converter and starts it, a measure
 * call selects a supply and requests one reading, and readPower later converts the replies that
 * have arrived.
 */
#include "pelmo/daughter_board.hpp"

#include <type_traits>

namespace pelmo {

namespace {
constexpr std::uint8_t IO_CHANNEL = 0, CORE_CHANNEL = 1;
}  // namespace

// A raw value of 16384 is half of 32768, so it gives 1.25, and after the division by 1000 a
// current of 0.00125 A.
double calculateCurrentConsumption(std::uint16_t raw) { return double(raw) * 2.5 / 32768.0 / 1000.0; }

double calculatePowerConsumption(std::uint8_t channel, double current) {
    return current * (channel == CORE_CHANNEL ? 1.1 : 2.5);
}

std::vector<event::Measurement> decodeAdcData(const std::vector<plexo::adc::ads1119::OutputEvent>& results) {
    std::vector<event::Measurement> measurements;
    for (const auto& result : results) {
        const auto* sample = std::get_if<plexo::adc::ads1119::Sample>(&result);
        if (!sample) continue;
        // The channel is taken from the sample itself, not from the latest measure call, so
        // replies to mixed IO and core requests keep their own supply voltage.
        const auto channel = static_cast<std::uint8_t>(sample->address.p);
        const double current = calculateCurrentConsumption(sample->value);
        measurements.emplace_back(event::CurrentMeasurement{channel, current});
        measurements.emplace_back(event::PowerMeasurement{channel, calculatePowerConsumption(channel, current)});
    }
    return measurements;
}

PelmoDaughterBoard::PelmoDaughterBoard(std::uint8_t boardNumber, plexo::PlexoReaderWriter& readerWriter,
                                       plexo::PacketQueue& txQueue)
    : boardNumber(boardNumber),
      model(std::make_unique<PlexoModule>(PelmoBoardIds::chip, txQueue)),
      i2cMaster(PelmoBoardIds::i2cMaster, txQueue),
      adc(int(PelmoBoardIds::ads1119), i2cMaster),
      routes(readerWriter.getPacketDispatcher()) {
    auto& chipQueue = model.getDeviceAPI().getRxQueue();
    // Both packet kinds of the chip end in the one queue its module reads. Replies of the I2C
    // master take a second step through its link dispatcher, where the entry set below picks the
    // ADC by its bus address.
    routes.raw(PelmoBoardIds::chip, plexo::enqueueInto(chipQueue))
        .ev32(PelmoBoardIds::chip, plexo::enqueueInto(chipQueue))
        .raw(PelmoBoardIds::i2cMaster, plexo::routeThroughI2c(i2cMaster.getLinkDispatcher()));
    i2cMaster.getLinkDispatcher().setDispatchEntry(PelmoBoardIds::ads1119, plexo::enqueueInto(adc.getRxQueue()));
}

void PelmoDaughterBoard::initAdc() {
    plexo::adc::ads1119::Configuration configuration;
    configuration.externalReference = true;
    configuration.continuousConversion = true;
    configuration.dataRate = 3;
    configuration.gain4 = false;
    configuration.inputMuxSel = 0;
    adc.configure(configuration);
    // Conversion is continuous, so the measure methods do not start it again.
    adc.startConversion();
}

void PelmoDaughterBoard::measureIoPower() {
    adc.setChannelConfiguration({IO_CHANNEL, 1, true, false});
    adc.issueReadData();
}

void PelmoDaughterBoard::measureCorePower() {
    adc.setChannelConfiguration({CORE_CHANNEL, 1, true, false});
    adc.issueReadData();
}

std::vector<event::Measurement> PelmoDaughterBoard::readPower() { return decodeAdcData(adc.read()); }

}  // namespace pelmo
