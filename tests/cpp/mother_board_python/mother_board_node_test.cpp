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

        EXPECT_NE(output.find("wide values refused"), std::string::npos) << output;

        // What the chips hold is what the host kept: the refused values sent nothing.
        EXPECT_EQ(kit.dac7678->output(2), 0xABC);
        EXPECT_EQ(kit.dac7678->output(5), 0xFFF);
        std::vector<std::vector<std::uint8_t>> dacWrites;
        for (const auto& [address, bytes] : kit.i2c->writes())
            if (address == sim::TestBoardIds::dac7678) dacWrites.push_back(bytes);
        // The internal reference the board enables as it starts, then the two codes.
        EXPECT_EQ(dacWrites, (std::vector<std::vector<std::uint8_t>>{
                                 {0x80, 0x00, 0x10}, {0x32, 0xAB, 0xC0}, {0x35, 0xFF, 0xF0}}));
        EXPECT_EQ(kit.ads1119->configuration(), 0xEC);  // data rate 3, multiplexer code 7
        EXPECT_EQ(kit.ina226->reg(0), 0x4F25);          // averaging 7, conversion times 4, mode 5
        EXPECT_EQ(kit.ina226->reg(5), 8389);            // the calibration of 2 A on 0.01 ohm
        EXPECT_EQ(kit.adc->divider(), 1526);
        const auto packets = kit.dac->packets();
        ASSERT_FALSE(packets.empty());
        const auto& last = packets.back();
        EXPECT_EQ(last.payloadWord(0), 0x03000000u | std::uint32_t(0.5f / 3.3f * 65535.0f) << 4);
        EXPECT_EQ(last.payloadWord(1), 0x031FFFF0u);
    }
    sim::UmockdevBus::shutdown();
}

}  // namespace
