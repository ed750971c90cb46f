// The tarn2 daughter board of an FX-tree mother board: the chip model with its chip
// module (module 2), the I2C master (module 1) with the DAC7678 that sets the five supply
// voltages and the two ADS1119 that measure the supply currents; and the discoverer of
// the kits that carry one.
#pragma once

#include "mother_board/daughter_board_discoverer.hpp"
#include "plexo/plexo_reader_writer.hpp"
#include "plexo/modules/ads1119.hpp"
#include "plexo/modules/dac7678.hpp"
#include "plexo/modules/i2c_master.hpp"
#include "plexo/routes.hpp"
#include "tarn2/events.hpp"
#include "tarn2/model.hpp"
#include "tarn2/plexo_module.hpp"
#include "trelk/node/boxed_ptr.hpp"
#include "trelk/reflect/reflection.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarn2 {

inline constexpr const char* TARN2_BOARD_NAME = "Tarn2DevKit";
inline constexpr int TARN2_CHIP_SET_ID = 4;

struct Tarn2BoardIds {
    static constexpr std::uint8_t i2cMaster = 1, chipInterface = 2;
    static constexpr int dac = 72, ioAdc = 78, coreAdc = 79;
};

// A supply channel: 0 IO, 1 RAM, 2 logic, 3 pixel digital, 4 pixel analog.
struct SupplyChannel {
    double topVolts;      // DAC code 0
    double voltsPerCode;  // each code lowers the supply by this much
};
inline constexpr std::array<SupplyChannel, 5> supplyChannels{
    {{2.6, 0.000214}, {1.3, 0.000222}, {1.3, 0.000222}, {1.3, 0.000222}, {1.3, 0.000222}}};

// The DAC code of `volts` on a supply channel; throws std::invalid_argument for a voltage
// that is not finite or whose code falls outside the DAC's 0 to 4095.
std::uint16_t supplyCode(int channel, double volts);
double calculateCurrentConsumption(std::uint16_t raw, int channel);
void measurePower(plexo::adc::ads1119::Ads1119& adc, int channel);

class Tarn2DaughterBoard {
public:
    Tarn2DaughterBoard(std::uint8_t boardNumber, plexo::PlexoReaderWriter& readerWriter, plexo::PacketQueue& txQueue);
    Tarn2DaughterBoard(const Tarn2DaughterBoard&) = delete;
    Tarn2DaughterBoard& operator=(const Tarn2DaughterBoard&) = delete;

    Tarn2Model& getModel() { return model; }
    // The handle of the model sink node's input channel, for a source node's addDestination.
    trelk::BoxedPtr getModelSinkNode() { return model.getSinkNode().getInput(); }
    Tarn2Model::SourceNode& getModelSourceNode() { return model.getSourceNode(); }
    PlexoModule& getIoModule() { return *chipModule; }

    void setVddIo(double volts) { setSupply(0, volts); }
    void setVddRam(double volts) { setSupply(1, volts); }
    void setVddLogic(double volts) { setSupply(2, volts); }
    void setVddPixelDigital(double volts) { setSupply(3, volts); }
    void setVddPixelAnalog(double volts) { setSupply(4, volts); }

    void initAdc();
    void measureIoPower() { measurePower(ioAdc, 0); }
    void measureRamPower() { measurePower(coreAdc, 0); }
    void measureLogicPower() { measurePower(coreAdc, 1); }
    void measurePixelDigitalPower() { measurePower(coreAdc, 2); }
    void measurePixelAnalogPower() { measurePower(coreAdc, 3); }
    // Current, then power, per sample received since the last call.
    std::vector<event::Measurement> readPower();

    std::vector<event::Measurement> decodeAdcData(int channelOffset,
                                                  const std::vector<plexo::adc::ads1119::OutputEvent>& results) const;
    const std::array<double, 5>& getSupplyVoltages() const { return supplyVoltages; }
    std::uint8_t getBoardNumber() const { return boardNumber; }

private:
    void setSupply(int channel, double volts);

    PlexoModule* chipModule;  // owned by the model
    Tarn2Model model;
    plexo::modules::i2c::I2cMaster i2cMaster;
    plexo::dac::dac7678::Dac7678 dac;
    std::array<double, 5> supplyVoltages{2.5, 0.0, 0.0, 0.0, 0.0};
    plexo::adc::ads1119::Ads1119 ioAdc;
    plexo::adc::ads1119::Ads1119 coreAdc;
    std::uint8_t boardNumber;
    plexo::ScopedRoutes routes;  // last: its entries go back to the default before the queues they lead to go
};
TRELK_REFLECT_HERE(Tarn2DaughterBoard) {
    static std::string name() { return "tarn2::Tarn2DaughterBoard"; }
    static constexpr auto methods() {
        return trelk::entries(
            trelk::method("get_model", &T::getModel), trelk::method("get_model_sink_node", &T::getModelSinkNode),
            trelk::method("get_model_source_node", &T::getModelSourceNode),
            trelk::method("get_io_module", &T::getIoModule), trelk::method("set_vdd_io", &T::setVddIo),
            trelk::method("set_vdd_ram", &T::setVddRam), trelk::method("set_vdd_logic", &T::setVddLogic),
            trelk::method("set_vdd_pixel_digital", &T::setVddPixelDigital),
            trelk::method("set_vdd_pixel_analog", &T::setVddPixelAnalog), trelk::method("initAdc", &T::initAdc),
            trelk::method("measureIoPower", &T::measureIoPower), trelk::method("measureRamPower", &T::measureRamPower),
            trelk::method("measureLogicPower", &T::measureLogicPower),
            trelk::method("measurePixelDigitalPower", &T::measurePixelDigitalPower),
            trelk::method("measurePixelAnalogPower", &T::measurePixelAnalogPower),
            trelk::method("readPower", &T::readPower));
    }
};

class Tarn2Discoverer : public motherBoard::DaughterBoardDiscoverer {
public:
    Tarn2Discoverer() : DaughterBoardDiscoverer(TARN2_CHIP_SET_ID, TARN2_BOARD_NAME) {}
};

}  // namespace tarn2
