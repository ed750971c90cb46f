// Discovery and opening over real libusb, against simulated boards on an emulated USB bus
// (run under umockdev-wrapper).
#include "support/emulated_bus.hpp"
#include "device/device_controller.hpp"
#include "device/registration.hpp"
#include "device/usb_identities.hpp"
#include "sim/fx_board.hpp"
#include "sim/umockdev_bus.hpp"
#include "support/bytes.hpp"
#include "trelk/node/invoker.hpp"
#include "usb/libusb_device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using device::DeviceInfo;

namespace {

// A device type on the dev-kit USB id whose object holds the opened USB device.
struct KitIdentity {
    static constexpr std::uint16_t vendorId = 0x04B4;
    static constexpr std::uint16_t productId = 0x5BC1;
    static constexpr const char* typeName = "UsbFixtureKit";
};

}  // namespace

namespace devtest {
// Building a kit opens the USB device and destroying it closes the device again, so the object's
// lifetime is the time the board counts as open.
class UsbKit {
public:
    // The bus number and address found by discovery pick out the device. If the usb member throws
    // while opening, the exception leaves this constructor and no kit exists, which is how a
    // failed open reaches the caller of openDevice.
    explicit UsbKit(const DeviceInfo& info)
        : usb(static_cast<std::uint16_t>(info.usb_bus_number), static_cast<std::uint16_t>(info.usb_device_address)) {}
    int ping() { return 1; }
    usb::LibUSBDevice usb;
};
}  // namespace devtest

TRELK_REFLECT(devtest::UsbKit) { TRELK_METHODS(ping); };
TRELK_SERVE(devtest::UsbKit);
// The type name here has to equal the one in the DeviceInfo records. KitIdentity::typeName serves
// both the discoverer and the registration, so the two agree.
VELTO_REGISTER_DEVICE_TYPE(usbKit, KitIdentity::typeName, device::UsbIdentityDiscoverer<KitIdentity>, devtest::UsbKit);

namespace {

// Mother boards share one id: this type keeps those whose serial starts with "T" and
// gives them one daughter board.
class TBoardDiscoverer : public device::UsbDiscoverer {
public:
    TBoardDiscoverer() : UsbDiscoverer(0x04B4, 0x5BC2, "TBoard") {}

protected:
    // rfind with position 0 can match only at the start: "T-7" gives 0 and is kept, "P-3" gives
    // npos and is dropped. An empty serial is dropped too. The daughter board count is set before
    // the decision, on refused boards as well.
    bool accept(DeviceInfo& info) const override {
        info.daughter_board_num = 1;
        return info.serial_number.rfind("T", 0) == 0;
    }
};

struct Plugged {
    std::shared_ptr<sim::FxBoard> board;
    std::shared_ptr<sim::PluggedDevice> device;

    // The expected record for this board. The bus assigns the number and address at plugging, so
    // they are read from the device instead of being written into the tests.
    DeviceInfo info(const std::string& serial, const std::string& type, std::uint8_t daughters = 0) const {
        return DeviceInfo(serial, device->busNumber(), device->deviceAddress(), 0, type, daughters);
    }
};

// Hold the result for as long as the board has to stay on the bus.
Plugged plug(std::uint16_t product, const std::string& serial, sim::PlugOptions options = {}) {
    auto board = std::make_shared<sim::FxBoard>(product, serial);
    return {board, sim::UmockdevBus::instance().plug(board, options)};
}

// A bare USB device with a vendor and product id and a serial number.
class BareFunction : public sim::UsbFunction {
public:
    BareFunction(std::uint16_t vendor, std::uint16_t product, std::string serial)
        : vendor(vendor), product(product), serial(std::move(serial)) {}
    // The 18 bytes of a standard device descriptor. Ids go low byte first, so vendor 0x152A
    // becomes 2A 15. The last two bytes say that the serial number is string 1 and that there is
    // one configuration.
    std::vector<std::uint8_t> deviceDescriptor() const override {
        return {18, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64,
                std::uint8_t(vendor & 0xFF), std::uint8_t(vendor >> 8), std::uint8_t(product & 0xFF),
                std::uint8_t(product >> 8), 0x00, 0x01, 0, 0, 1, 1};
    }
    // The total length 18 covers both descriptors, 9 bytes of configuration and 9 of interface.
    // The interface declares no endpoints.
    std::vector<std::uint8_t> configDescriptor() const override {
        return {9, 0x02, 18, 0, 1, 1, 0, 0x80, 50, 9, 0x04, 0, 0, 0, 0xFF, 0x00, 0x00, 0};
    }
    // Index 1 has to match the serial number index in the device descriptor, otherwise discovery
    // would find no serial.
    std::optional<std::string> stringDescriptor(std::uint8_t index) const override {
        if (index == 1) return serial;
        return std::nullopt;
    }
    bool bulkOut(std::uint8_t, const std::uint8_t*, std::size_t) override { return false; }
    InResult bulkIn(std::uint8_t, std::size_t, std::vector<std::uint8_t>&) override { return InResult::stall; }

private:
    std::uint16_t vendor, product;
    std::string serial;
};

template <class Identity>
std::vector<DeviceInfo> discover() {
    return device::UsbIdentityDiscoverer<Identity>().getDevices();
}

// Takes a copy and orders it, so that lists can be compared without depending on the order in
// which the bus enumerates devices.
std::vector<DeviceInfo> sorted(std::vector<DeviceInfo> infos) {
    std::sort(infos.begin(), infos.end());
    return infos;
}

}  // namespace

TEST(UsbDiscovery, ListsDevicesOfOneIdTyped) {
    REQUIRE_EMULATED_BUS();
    const auto kit = plug(sim::FxBoard::devKitProductId, "KIT-1");
    const auto locked = plug(sim::FxBoard::devKitProductId, "KIT-LOCKED", {2, 0, false});
    const auto tBoard = plug(sim::FxBoard::motherBoardProductId, "T-7");
    const auto pBoard = plug(sim::FxBoard::motherBoardProductId, "P-3");

    const device::UsbIdentityDiscoverer<KitIdentity> kits;
    EXPECT_EQ(kits.vendorId(), 0x04B4);
    EXPECT_EQ(kits.productId(), 0x5BC1);
    // A device that cannot be opened is listed without its serial number.
    EXPECT_EQ(sorted(kits.getDevices()), sorted({kit.info("KIT-1", "UsbFixtureKit"), locked.info("", "UsbFixtureKit")}));
    // Both mother boards match the id, and accept() leaves only the one with a "T" serial,
    // carrying its daughter board count of 1.
    EXPECT_EQ(TBoardDiscoverer().getDevices(), std::vector<DeviceInfo>{tBoard.info("T-7", "TBoard", 1)});

    // The same discoverer object is asked again after the unplugging: each call has to look at the
    // bus anew and not repeat an earlier list.
    kit.device->unplug();
    EXPECT_EQ(kits.getDevices(), std::vector<DeviceInfo>{locked.info("", "UsbFixtureKit")});
    EXPECT_TRUE(device::UsbDiscoverer(0x152A, 0x841B, "None").getDevices().empty());
}

TEST(UsbDiscovery, IdentitiesOfTheDeviceTypes) {
    REQUIRE_EMULATED_BUS();
    namespace ids = device::usb_ids;
    const auto kit = plug(ids::devKitProductId, "KIT-9");
    const auto board = plug(ids::motherBoardProductId, "MB-1");
    const auto davis = sim::UmockdevBus::instance().plug(std::make_shared<BareFunction>(0x152A, 0x841A, "CAM346"));
    const auto dvx = sim::UmockdevBus::instance().plug(std::make_shared<BareFunction>(0x152A, 0x8419, "DVX-1"));
    // This vendor id differs by one from that of the two cameras above, so the device must turn up
    // in none of the lists below.
    const auto other = sim::UmockdevBus::instance().plug(std::make_shared<BareFunction>(0x152B, 0x841B, "NOT-240"));
    const auto at = [](const std::shared_ptr<sim::PluggedDevice>& d, const char* serial, const char* type) {
        return DeviceInfo(serial, d->busNumber(), d->deviceAddress(), 0, type, 0);
    };
    // All four lists are collected while this array is built, with every device plugged in. The
    // mother board is on the bus too and is expected in none of them.
    const struct {
        const char* type;
        std::vector<DeviceInfo> found;
        std::vector<DeviceInfo> expected;
    } cases[] = {
        {"MirelDevKit", discover<ids::MirelDevKit>(), {kit.info("KIT-9", "MirelDevKit")}},
        {"Davis 240", discover<ids::Davis240>(), {}},
        {"Davis 346", discover<ids::Davis346>(), {at(davis, "CAM346", "Davis 346")}},
        {"DVXplorer", discover<ids::DvXplorer>(), {at(dvx, "DVX-1", "DVXplorer")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.found, c.expected);
    }
}

// The controller lists a plugged board, opens it (the board object holds the USB device),
// lists it no more, closes it (releasing the USB device) and lists it again.
TEST(UsbDiscovery, ControllerOpensAndClosesAPluggedBoard) {
    REQUIRE_EMULATED_BUS();
    const auto kit = plug(sim::FxBoard::devKitProductId, "KIT-2");
    const auto locked = plug(sim::FxBoard::devKitProductId, "KIT-LOCKED", {3, 0, false});
    const DeviceInfo kitInfo = kit.info("KIT-2", "UsbFixtureKit");
    const DeviceInfo lockedInfo = locked.info("", "UsbFixtureKit");

    trelk::MessageChannel channel;
    auto store = std::make_unique<trelk::Store>(channel, 1);
    auto owned = std::make_unique<device::DeviceController>(*store);
    // The reference is taken before ownership moves into the store. Moving the unique_ptr leaves
    // the controller at its address, so the reference holds until the store is reset.
    auto& controller = *owned;
    store->insert("DeviceController", std::move(owned));

    EXPECT_EQ(sorted(controller.getUnopenedDevices()), sorted({kitInfo, lockedInfo}));
    // The second round opens the same board under the same name, which works only if closing
    // released both the name and the USB device.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto opened = controller.openDevice(kitInfo, "kit");
        EXPECT_EQ(opened, device::OpenedDevice(kitInfo, "kit"));
        // Entry 0 is the controller, entry 1 the board object just created.
        EXPECT_EQ(store->report().at(1).typeName, "devtest::UsbKit");
        EXPECT_EQ(controller.getUnopenedDevices(), std::vector<DeviceInfo>{lockedInfo});
        controller.closeDevice("kit");
        EXPECT_EQ(store->size(), 1u);
        EXPECT_EQ(sorted(controller.getUnopenedDevices()), sorted({kitInfo, lockedInfo}));
    }

    try {
        controller.openDevice(lockedInfo, "locked");
        // ADD_FAILURE records a failure without throwing, so the handler below does not swallow
        // it.
        ADD_FAILURE() << "opened a device that cannot be opened";
    } catch (const std::runtime_error& e) {
        // Compares the start of the message only, leaving the error number after it open.
        EXPECT_EQ(std::string(e.what()).rfind("libusb_open returned error ", 0), 0u) << e.what();
    }
    // The failed open left nothing behind: the store holds the controller alone.
    EXPECT_EQ(store->size(), 1u);
    EXPECT_TRUE(controller.getOpenedDevices().empty());

    // Still open when the store ends: closed with it, before the board is unplugged.
    controller.openDevice(kitInfo, "kit");
    // Destroys the controller as well, so the controller reference must not be used after this.
    store.reset();
}
