// The pelmo dev kit: a daughter board with the chip (its model and chip module) and an
// ADS1119 that measures the chip's supply currents, on the FX-tree mother board; and the
// discoverer of such kits.
#pragma once

#include "mother_board/daughter_board_discoverer.hpp"
#include "mother_board/mother_board.hpp"
#include "pelmo/model.hpp"
#include "plexo/plexo_reader_writer.hpp"
#include "plexo/modules/ads1119.hpp"
#include "plexo/modules/i2c_master.hpp"
#include "plexo/routes.hpp"
#include "trelk/node/store_holder.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace pelmo {

inline constexpr const char* PELMO_BOARD_NAME = "PelmoDevKit";
inline constexpr std::uint8_t PELMO_CHIP_SET_ID = 5;

struct PelmoBoardIds {
    static constexpr std::uint8_t i2cMaster = 1, chip = 2;
    static constexpr std::uint32_t ads1119 = 64;
};

// Supply current (A) of a raw ADC reading.
double calculateCurrentConsumption(std::uint16_t raw);
// Power of a supply current: channel 1 (core) at 1.1 V, any other (IO) at 2.5 V.
double calculatePowerConsumption(std::uint8_t channel, double current);
// A current and a power measurement per ADC sample, in order; register values are skipped.
std::vector<event::Measurement> decodeAdcData(const std::vector<plexo::adc::ads1119::OutputEvent>& results);

class PelmoDaughterBoard {
public:
    PelmoDaughterBoard(std::uint8_t boardNumber, plexo::PlexoReaderWriter& readerWriter, plexo::PacketQueue& txQueue);
    PelmoDaughterBoard(const PelmoDaughterBoard&) = delete;
    PelmoDaughterBoard& operator=(const PelmoDaughterBoard&) = delete;

    const PelmoModel& getModel() const noexcept { return model; }
    const PelmoModel::SinkNode& getModelSinkNode() const noexcept { return model.getSinkNode(); }
    const PelmoModel::SourceNode& getModelSourceNode() const noexcept { return model.getSourceNode(); }
    PelmoDeviceAPIInterface& getIoModule() const { return model.getDeviceAPI(); }
    std::uint8_t getBoardNumber() const noexcept { return boardNumber; }

    // External reference, continuous conversion, data rate 3, gain 1, multiplexer 0.
    void initAdc();
    // Ask the ADC for one reading of the IO (inputs 0, 1) or core (input 1) supply.
    void measureIoPower();
    void measureCorePower();
    // The measurements of the ADC replies received since the last call.
    std::vector<event::Measurement> readPower();

private:
    std::uint8_t boardNumber;
    PelmoModel model;
    plexo::modules::i2c::I2cMaster i2cMaster;
    plexo::adc::ads1119::Ads1119 adc;
    plexo::ScopedRoutes routes;  // last: its entries go back to the default before the queues they lead to go
};
TRELK_REFLECT_HERE(PelmoDaughterBoard) {
    TRELK_METHODS(getModel, getModelSinkNode, getModelSourceNode, getIoModule, initAdc, measureIoPower,
                  measureCorePower, readPower);
};

class PelmoDiscoverer : public motherBoard::DaughterBoardDiscoverer {
public:
    PelmoDiscoverer() : DaughterBoardDiscoverer(PELMO_CHIP_SET_ID, PELMO_BOARD_NAME) {}
};

using PelmoDevKit = motherBoard::MotherBoard<PelmoDaughterBoard>;

}  // namespace pelmo

TRELK_SERVED_ELSEWHERE(motherBoard::MotherBoard<pelmo::PelmoDaughterBoard>);
