#include "fixture_kit.hpp"

#include "device/device_controller.hpp"
#include "device/registration.hpp"
#include "support/bytes.hpp"
#include "trelk/node/messages.hpp"
#include "trelk/node/node.hpp"
#include "trelk/node/rpc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using device::DeviceController;
using device::DeviceInfo;
using device::OpenedDevice;
using devtest::kitInfo;
using testutil::bytes;
using testutil::hex;
using namespace trelk;

namespace {

// A type whose discoverer fails on demand, and one with a builder but no store helper.
std::atomic<bool> discoveryFails{false};
struct FailingDiscoverer : device::DeviceDiscovererInterface {
    std::vector<DeviceInfo> getDevices() const override {
        if (discoveryFails) throw std::runtime_error("Device Discovery: failed discovery operation.");
        return {};
    }
};
const device::DiscovererRegistrar<FailingDiscoverer> failingRegister{"FailingKit"};
const device::DeviceBuilderRegistrar<devtest::FixtureKit> builderOnly{"BuilderOnlyKit"};

constexpr std::uint64_t caller = 5;

Buffer concat(std::initializer_list<Buffer> parts) {
    Buffer out;
    for (const Buffer& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Buffer replyAddress(std::uint64_t counter) { return serializeToBuffer(caller, correlationId(counter)); }
std::string cidHex(std::uint64_t counter) { return hex(serializeToBuffer(correlationId(counter))); }

// A store holding a controller under "DeviceController", as a device node has it.
struct Controller : ::testing::Test {
    MessageChannel channel;
    std::unique_ptr<Store> store = std::make_unique<Store>(channel, 3);
    DeviceController* controller = nullptr;
    StoreRef controllerRef;

    void SetUp() override {
        auto owned = std::make_unique<DeviceController>(*store);
        controller = owned.get();
        controllerRef = store->insert("DeviceController", std::move(owned));
        devtest::setAttached({});
        devtest::takeEvents();
    }
    void TearDown() override {
        store.reset();
        EXPECT_EQ(devtest::liveKits(), 0);
        devtest::takeEvents();
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& element : store->report()) out.push_back(element.name);
        return out;
    }

    std::vector<messages::Response> replies() {
        std::vector<messages::Response> out;
        Message message;
        while (channel.try_dequeue(message)) out.push_back(std::get<messages::Response>(message));
        return out;
    }
};

std::vector<std::pair<std::uint32_t, std::uint32_t>> locations(const std::vector<OpenedDevice>& opened) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& o : opened) out.emplace_back(o.device_info.usb_bus_number, o.device_info.usb_device_address);
    return out;
}

}  // namespace

TEST_F(Controller, OpenListAndClose) {
    const DeviceInfo a = kitInfo(1, 4, "A"), b = kitInfo(1, 5, "B");
    devtest::setAttached({a, b});
    EXPECT_EQ(controller->getUnopenedDevices(), (std::vector<DeviceInfo>{a, b}));

    const OpenedDevice opened = controller->openDevice(a, "kitA");
    EXPECT_EQ(opened, OpenedDevice(a, "kitA"));
    EXPECT_EQ(opened.store_ref, (StoreRef{3, 1}));
    EXPECT_EQ(names(), (std::vector<std::string>{"DeviceController", "kitA"}));
    EXPECT_EQ(controller->getUnopenedDevices(), std::vector<DeviceInfo>{b});
    EXPECT_EQ(controller->getOpenedDevices(), std::vector<OpenedDevice>{opened});

    // Unknown names change nothing.
    controller->closeDevice("kitB");
    controller->closeDevice("");
    EXPECT_EQ(store->size(), 2u);

    controller->closeDevice("kitA");
    EXPECT_EQ(devtest::takeEvents(), (std::vector<std::string>{"open A", "close A"}));
    EXPECT_EQ(names(), std::vector<std::string>{"DeviceController"});
    EXPECT_TRUE(controller->getOpenedDevices().empty());
    EXPECT_EQ(controller->getUnopenedDevices(), (std::vector<DeviceInfo>{a, b}));
    controller->closeDevice("kitA");

    // The name and the device are free again.
    EXPECT_EQ(controller->openDevice(b, "kitA"), OpenedDevice(b, "kitA"));
    EXPECT_EQ(controller->getUnopenedDevices(), std::vector<DeviceInfo>{a});
}

// A device already open, or a name already given, returns the existing record and opens
// nothing.
TEST_F(Controller, AlreadyOpenDeviceOrName) {
    const DeviceInfo a = kitInfo(2, 1, "A");
    const OpenedDevice first = controller->openDevice(a, "first");
    devtest::takeEvents();
    const struct {
        const char* what;
        DeviceInfo info;
        std::string name;
        const char* printed;
    } cases[] = {
        {"same device, other name", a, "second", "This device is already opened with name: first\n"},
        {"same location, other serial", kitInfo(2, 1, "other serial"), "third",
         "This device is already opened with name: first\n"},
        {"same device, same name", a, "first", "This device is already opened with name: first\n"},
        {"other device, taken name", kitInfo(2, 2, "B"), "first", "There is a device called first opened.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStdout();
        const OpenedDevice got = controller->openDevice(c.info, c.name);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(got, first);
        EXPECT_EQ(got.store_ref, first.store_ref);
        EXPECT_EQ(store->size(), 2u);
        EXPECT_EQ(controller->getOpenedDevices(), std::vector<OpenedDevice>{first});
        EXPECT_TRUE(devtest::takeEvents().empty());
    }
}

// Every failure passes out and leaves the bookkeeping and the store as they were.
TEST_F(Controller, FailedOpensChangeNothing) {
    controller->openDevice(kitInfo(1, 1, "kept"), "kept");
    devtest::takeEvents();
    const auto check = [&](const char* what, auto&& open, std::vector<std::string> events) {
        SCOPED_TRACE(what);
        open();
        EXPECT_EQ(devtest::takeEvents(), events);
        EXPECT_EQ(names(), (std::vector<std::string>{"DeviceController", "kept"}));
        EXPECT_EQ(locations(controller->getOpenedDevices()), (decltype(locations({})){{1, 1}}));
    };
    check("the store's own name",
          [&] {
              EXPECT_THROW_TEXT(controller->openDevice(kitInfo(1, 2, "X"), "DeviceController"), std::runtime_error,
                                "Name: DeviceController is already used by other element in the store!\n");
          },
          {"open X", "close X"});
    check("no builder",
          [&] {
              EXPECT_THROW_TEXT(controller->openDevice(DeviceInfo("X", 1u, 2u, 0, "usb", 0), "x"), std::runtime_error,
                                "Device builder missing for: usb");
          },
          {});
    check("no store helper: not even opened",
          [&] {
              EXPECT_THROW(controller->openDevice(DeviceInfo("X", 1u, 2u, 0, "BuilderOnlyKit", 0), "x"),
                           std::bad_function_call);
          },
          {});
    check("device cannot be opened",
          [&] {
              EXPECT_THROW_TEXT(controller->openDevice(kitInfo(1, 2, "broken one"), "x"), std::runtime_error,
                                "cannot open broken one");
          },
          {});
    // The name refused above is usable once free.
    EXPECT_EQ(controller->openDevice(kitInfo(1, 2, "X"), "x").name, "x");
}

TEST_F(Controller, OpenedDevicesAreListedByLocation) {
    controller->openDevice(kitInfo(2, 1), "z");
    controller->openDevice(kitInfo(1, 9), "y");
    controller->openDevice(kitInfo(1, 10), "a");
    EXPECT_EQ(locations(controller->getOpenedDevices()),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 9}, {1, 10}, {2, 1}}));
}

TEST_F(Controller, DiscoveryFailurePassesOut) {
    devtest::setAttached({kitInfo(1, 1)});
    discoveryFails = true;
    EXPECT_THROW_TEXT(controller->getUnopenedDevices(), std::runtime_error,
                      "Device Discovery: failed discovery operation.");
    discoveryFails = false;
    EXPECT_EQ(controller->getUnopenedDevices().size(), 1u);
}

// A controller outside the store erases what it opened when it ends; a stored controller
// ending with its store leaves each device to be destroyed exactly once.
TEST_F(Controller, EndOfControllerClosesItsDevices) {
    {
        DeviceController local(*store);
        local.openDevice(kitInfo(3, 2, "L2"), "l2");
        local.openDevice(kitInfo(3, 1, "L1"), "l1");
        controller->openDevice(kitInfo(4, 1, "C"), "c");
        EXPECT_EQ(store->size(), 4u);
        devtest::takeEvents();
    }
    EXPECT_EQ(devtest::takeEvents(), (std::vector<std::string>{"close L1", "close L2"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"DeviceController", "c"}));

    // The store's end: "c" first (newest), then the controller finds nothing left to erase.
    controller->openDevice(kitInfo(4, 2, "D"), "d");
    devtest::takeEvents();
    store.reset();
    EXPECT_EQ(devtest::takeEvents(), (std::vector<std::string>{"close D", "close C"}));
    EXPECT_EQ(devtest::liveKits(), 0);
}

// The controller served through its store: the method table's wire indices, payloads and
// the observers' notices.
TEST_F(Controller, ServedThroughItsStoreAnswersAndNotifiesObservers) {
    devtest::setAttached({kitInfo(1, 4, "K1")});
    store->addObserverNode(9);
    const auto send = [&](std::uint64_t index, const Buffer& payload) {
        ASSERT_TRUE(store->receiveMsg(messages::Header{0, 3, controllerRef.objId, StoreCommand::call, index}, Buffer(payload)));
    };
    const std::string kitRecord =
        "02 00 00 00 00 00 00 00 4B 31 01 00 00 00 04 00 00 00 00 00 00 00 "
        "0A 00 00 00 00 00 00 00 46 69 78 74 75 72 65 4B 69 74 00";

    // get_unopened_devices: the reply address alone.
    EXPECT_EQ(replyAddress(1).size(), 52u);
    send(0, replyAddress(1));
    auto out = replies();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].destination, caller);
    EXPECT_EQ(hex(out[0].payload), cidHex(1) + " 01 00 00 00 00 00 00 00 " + kitRecord);

    // open_device(record, "abcd"): the OpenedDevice comes back without its store reference.
    send(2, concat({serializeToBuffer(kitInfo(1, 4, "K1"), std::string("abcd")), replyAddress(2)}));
    out = replies();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].destination, 9u);
    EXPECT_EQ(out[0].command, StoreCommand::contentUpdate);
    EXPECT_EQ(out[1].destination, caller);
    EXPECT_EQ(hex(out[1].payload), cidHex(2) + " " + kitRecord + " 04 00 00 00 00 00 00 00 61 62 63 64");
    EXPECT_EQ(names(), (std::vector<std::string>{"DeviceController", "abcd"}));

    send(1, replyAddress(3));
    out = replies();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].payload),
              cidHex(3) + " 01 00 00 00 00 00 00 00 " + kitRecord + " 04 00 00 00 00 00 00 00 61 62 63 64");
    send(0, replyAddress(4));
    EXPECT_EQ(hex(replies().at(0).payload), cidHex(4) + " 00 00 00 00 00 00 00 00");

    // close_device("abcd"): 64 bytes in, the correlation id alone back.
    const Buffer close = concat({serializeToBuffer(std::string("abcd")), replyAddress(2)});
    EXPECT_EQ(close.size(), 64u);
    EXPECT_EQ(hex(close), "04 00 00 00 00 00 00 00 61 62 63 64 05 00 00 00 00 00 00 00 " + cidHex(2));
    send(3, close);
    out = replies();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].command, StoreCommand::contentUpdate);
    ByteInputStream notice(out[0].payload);
    EXPECT_EQ(deserializeElement<std::string>(notice), "");
    const auto removed = deserializeElement<std::vector<ElementDescription>>(notice);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].name, "abcd");
    EXPECT_EQ(removed[0].status, ElementStatus::removed);
    EXPECT_EQ(out[1].payload.size(), 44u);
    EXPECT_EQ(hex(out[1].payload), cidHex(2));
    EXPECT_EQ(names(), std::vector<std::string>{"DeviceController"});

    // A refused open fails the call with the store's text; nothing is queued.
    EXPECT_THROW_TEXT(send(2, concat({serializeToBuffer(kitInfo(1, 4, "K1"), std::string("DeviceController")),
                                      replyAddress(5)})),
                      std::runtime_error, "Name: DeviceController is already used by other element in the store!\n");
    EXPECT_TRUE(replies().empty());
    EXPECT_THROW_TEXT(send(4, replyAddress(6)), std::runtime_error,
                      "Method index 4 is out of range for device::DeviceController (4 entries)");
}

// Two nodes: a client opens a device on the hub's controller, calls the opened device,
// and closes it again.
TEST(ControllerNodes, OpenCallAndCloseFromAnotherNode) {
    devtest::setAttached({kitInfo(1, 4, "N1")});
    devtest::takeEvents();
    ServerNode hub("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", 1, 100);
    const StoreRef controllerRef = device::storeDeviceController(hub.store);
    ASSERT_EQ(hub.store.report().at(0).name, "DeviceController");
    ASSERT_EQ(hub.store.report().at(0).typeName, "device::DeviceController");
    ClientNode client(hub.receiver.lastEndpoint(), hub.forwarder.sender().lastEndpoint(), 2, 100);

    const auto call = [&](StoreRef ref, std::uint64_t index, Buffer args, auto tag) {
        using R = typename decltype(tag)::type;
        auto rpc = makeRPCFuture<R>();
        client.channel.enqueue(makeCall(ref.storeId, ref.objId, StoreCommand::call, index, std::move(args), rpc));
        return std::move(rpc.future);
    };
    // The subscription takes a moment to reach the hub: ask until an answer comes.
    std::vector<DeviceInfo> unopened;
    for (int attempt = 0; attempt < 100 && unopened.empty(); ++attempt) {
        auto answer = call(controllerRef, 0, {}, std::common_type<std::vector<DeviceInfo>>{});
        if (answer.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) unopened = answer.get();
    }
    ASSERT_EQ(unopened, std::vector<DeviceInfo>{kitInfo(1, 4, "N1")});

    auto opened = call(controllerRef, 2, serializeToBuffer(unopened[0], std::string("kit")),
                       std::common_type<OpenedDevice>{});
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(opened.get(), OpenedDevice(unopened[0], "kit"));

    const auto kitRef = hub.store.report().at(1).ref;
    auto blinked = call(kitRef, 1, serializeToBuffer(std::uint32_t(21)), std::common_type<std::uint32_t>{});
    ASSERT_EQ(blinked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(blinked.get(), 42u);

    auto closed = call(controllerRef, 3, serializeToBuffer(std::string("kit")), std::common_type<void>{});
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    closed.get();
    EXPECT_EQ(hub.store.size(), 1u);
    EXPECT_EQ(devtest::takeEvents(), (std::vector<std::string>{"open N1", "close N1"}));
}
