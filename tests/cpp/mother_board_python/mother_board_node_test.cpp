// A device node (C++) whose controller opens mother boards with the test daughter board;
// a Python interpreter node opens one and drives its DAC, ADC and INA226 through proxies.
#include "device/device_controller.hpp"
#include "device/registration.hpp"
#include "mother_board/daughter_board_discoverer.hpp"
#include "mother_board/mother_board.hpp"
#include "sim/test_kit_firmware.hpp"
#include "sim/umockdev_bus.hpp"
#include "support/run_command.hpp"
#include "trelk/node/invoker.hpp"
#include "trelk/node/node.hpp"

#include <gtest/gtest.h>

namespace boardtest {

using TestMotherBoard = motherBoard::MotherBoard<sim::TestDaughterBoard>;

// Mother boards whose daughter board answers the test chip-set id, each with one daughter
// board.
class TestKitDiscoverer : public motherBoard::DaughterBoardDiscoverer {
public:
    TestKitDiscoverer() : DaughterBoardDiscoverer(sim::TestBoardIds::chipSetId, "TestMotherBoardKit") {}
};

}  // namespace boardtest

TRELK_SERVE(boardtest::TestMotherBoard);
VELTO_REGISTER_DEVICE_TYPE(testKit, "TestMotherBoardKit", boardtest::TestKitDiscoverer, boardtest::TestMotherBoard);

namespace {

TEST(MotherBoardNode, DrivenFromPython) {
    if (!sim::UmockdevBus::available()) GTEST_SKIP() << "run under umockdev-wrapper";
    {
        sim::TestKitFirmware kit("KIT-MB");
        kit.ina226->setShuntVoltage(0.01);
        kit.ina226->setBusVoltage(5.0);
        kit.ads1119->setInput(0, 0x4321);
        // A mother board of another chip set is not listed.
        auto other = std::make_shared<sim::FxBoard>(sim::FxBoard::motherBoardProductId, "OTHER");
        sim::FxTreeFirmware::install(*other)->setChipSetId(4);
        const auto pluggedOther = sim::UmockdevBus::instance().plug(other);
        const auto plugged = sim::UmockdevBus::instance().plug(kit.board);

        trelk::ServerNode node("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", 1, 100);
        device::storeDeviceController(node.store);
        const auto [output, status] =
            testsupport::runCommand("PYTHONPATH=" VELTO_PYTHON_DIR " /usr/bin/python3 " VELTO_MOTHER_BOARD_CLIENT " " +
                node.receiver.lastEndpoint() + " " + node.forwarder.sender().lastEndpoint() + " 2>&1");
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("mother board driven"), std::string::npos) << output;
        EXPECT_EQ(node.store.size(), 1u);  // the board was closed again

        EXPECT_EQ(kit.dac7678->output(2), 0xABC);
        ASSERT_FALSE(kit.dac->packets().empty());
        EXPECT_EQ(kit.dac->packets().back().payloadWord(1), 0x031FFFF0u);
    }
    sim::UmockdevBus::shutdown();
}

}  // namespace
