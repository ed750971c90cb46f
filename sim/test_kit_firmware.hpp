// The simulated mother board that answers a sim::TestDaughterBoard: FX-tree requests with
// the test chip-set id, the I2C master with its three chips, the ADC stream, a recording
// DAC module and a loopback cluster module.
#pragma once

#include "adc_module.hpp"
#include "fx_board.hpp"
#include "fx_tree_firmware.hpp"
#include "i2c_chips.hpp"
#include "test_daughter_board.hpp"

#include <memory>
#include <string>

namespace sim {

// The simulated mother board that answers a TestDaughterBoard, with its parts for tests.
struct TestKitFirmware {
    std::shared_ptr<FxBoard> board;
    std::shared_ptr<FxTreeFirmware> fxTree;
    std::shared_ptr<I2cMasterModule> i2c = std::make_shared<I2cMasterModule>();
    std::shared_ptr<Dac7678Chip> dac7678 = std::make_shared<Dac7678Chip>();
    std::shared_ptr<Ads1119Chip> ads1119 = std::make_shared<Ads1119Chip>();
    std::shared_ptr<Ina226Chip> ina226 = std::make_shared<Ina226Chip>();
    std::shared_ptr<AdcModule> adc;
    std::shared_ptr<RecordingModule> dac = std::make_shared<RecordingModule>();

    explicit TestKitFirmware(const std::string& serial, std::uint64_t adcStreamLimit = 0)
        : board(std::make_shared<FxBoard>(FxBoard::motherBoardProductId, serial)),
          fxTree(FxTreeFirmware::install(*board)),
          adc(std::make_shared<AdcModule>(*board, TestBoardIds::adc, adcStreamLimit)) {
        fxTree->setChipSetId(TestBoardIds::chipSetId);
        i2c->addChip(TestBoardIds::dac7678, dac7678);
        i2c->addChip(TestBoardIds::ads1119, ads1119);
        i2c->addChip(TestBoardIds::ina226, ina226);
        board->addModule(TestBoardIds::i2cMaster, i2c);
        board->addModule(TestBoardIds::adc, adc);
        board->addModule(TestBoardIds::dac, dac);
        board->addModule(TestBoardIds::cluster, std::make_shared<LoopbackModule>());
    }
};

}  // namespace sim
