// A device node (C++) holding the device controller, with one board of a fixture device
// type plugged into the emulated USB bus; a Python interpreter node lists, opens and
// closes the board through the controller's proxy.
#include "device/device_controller.hpp"
#include "device/registration.hpp"
#include "sim/fx_board.hpp"
#include "sim/umockdev_bus.hpp"
#include "support/run_command.hpp"
#include "trelk/node/invoker.hpp"
#include "trelk/node/node.hpp"
#include "usb/libusb_device.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace devtest {

struct PythonKitIdentity {
    static constexpr std::uint16_t vendorId = sim::FxBoard::vendorId;
    static constexpr std::uint16_t productId = sim::FxBoard::devKitProductId;
    static constexpr const char* typeName = "PythonFixtureKit";
};

// An opened fixture board: holds its USB device for as long as it is open. Interpreters
// see it under the registered name of an OpenedDevice record (the module has a proxy for
// that), reading its members from the board object itself.
class PythonKit {
public:
    explicit PythonKit(const device::DeviceInfo& info)
        : device_info(info),
          name("board " + info.serial_number),
          usb(static_cast<std::uint16_t>(info.usb_bus_number), static_cast<std::uint16_t>(info.usb_device_address)) {}

    device::DeviceInfo device_info;
    std::string name;
    usb::LibUSBDevice usb;
};

}  // namespace devtest

TRELK_REFLECT(devtest::PythonKit) {
    TRELK_MEMBERS(device_info, name);
    static std::string name() { return "device::OpenedDevice"; }
};
TRELK_SERVE(devtest::PythonKit);
using PythonKitDiscoverer = device::UsbIdentityDiscoverer<devtest::PythonKitIdentity>;
VELTO_REGISTER_DEVICE_TYPE(pythonKit, devtest::PythonKitIdentity::typeName, PythonKitDiscoverer, devtest::PythonKit);

namespace {

TEST(RemoteBoard, ListedOpenedAndClosedFromPython) {
    if (!sim::UmockdevBus::available()) GTEST_SKIP() << "run under umockdev-wrapper";
    {
        auto board = std::make_shared<sim::FxBoard>(sim::FxBoard::devKitProductId, "KIT-PY");
        const auto plugged = sim::UmockdevBus::instance().plug(board);

        trelk::ServerNode node("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", 1, 100);
        device::storeDeviceController(node.store);
        const std::string publish = node.forwarder.sender().lastEndpoint();
        const std::string pull = node.receiver.lastEndpoint();

        const auto [output, status] =
            testsupport::runCommand("PYTHONPATH=" VELTO_PYTHON_DIR " /usr/bin/python3 " VELTO_BOARD_CLIENT " " + pull + " " + publish +
                " " + std::to_string(plugged->busNumber()) + " " + std::to_string(plugged->deviceAddress()) + " 2>&1");
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("board opened and closed"), std::string::npos) << output;
        // Every board the interpreter opened is closed again: the store holds the controller alone.
        EXPECT_EQ(node.store.size(), 1u);
    }
    sim::UmockdevBus::shutdown();
}

}  // namespace
