#include "fixture_kit.hpp"

#include "device/registration.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>
#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/StringQueueAppender.hh>

#include <any>
#include <functional>
#include <memory>

using device::DeviceController;
using device::DeviceFactory;
using device::DeviceInfo;

namespace {

DeviceInfo typed(const std::string& type, const std::string& serial = "S") {
    return DeviceInfo(serial, 1u, 2u, 0, type, 0);
}

struct CountingDiscoverer : device::DeviceDiscovererInterface {
    static inline int destroyed = 0;
    ~CountingDiscoverer() override { ++destroyed; }
    std::vector<DeviceInfo> getDevices() const override { return {}; }
};

}  // namespace

// The registrars of the fixture type ran while the test program loaded.
TEST(DeviceRegistry, LoadTimeRegistrationFillsAllThree) {
    EXPECT_EQ(device::getDiscoverers().count("FixtureKit"), 1u);
    EXPECT_EQ(device::getDeviceStoreHelpers().count("FixtureKit"), 1u);
    EXPECT_TRUE(DeviceFactory::getInstance().hasDeviceBuilder("FixtureKit"));
    EXPECT_EQ(&DeviceFactory::getInstance(), &DeviceFactory::getInstance());
}

TEST(DeviceRegistry, MissingBuilderThrowsAndTheLaterBuilderWins) {
    auto& factory = DeviceFactory::getInstance();
    EXPECT_THROW_TEXT(factory.getDevice(typed("usb")), std::runtime_error, "Device builder missing for: usb");
    EXPECT_THROW_TEXT(factory.getDevice(typed("")), std::runtime_error, "Device builder missing for: ");

    // The later builder under one name wins.
    factory.registerDeviceBuilder("RegistryTwice", [](const DeviceInfo&) { return std::any(1); });
    factory.registerDeviceBuilder("RegistryTwice", [](const DeviceInfo& info) { return std::any(info.serial_number); });
    EXPECT_EQ(std::any_cast<std::string>(factory.getDevice(typed("RegistryTwice", "second"))), "second");

    // The builder of a registrar makes a new object from the record; its constructor's
    // failure passes through.
    std::any built = factory.getDevice(devtest::kitInfo(1, 1, "built"));
    std::unique_ptr<devtest::FixtureKit> kit(std::any_cast<devtest::FixtureKit*>(built));
    EXPECT_EQ(kit->info_, devtest::kitInfo(1, 1, "built"));
    kit.reset();
    EXPECT_THROW_TEXT(factory.getDevice(devtest::kitInfo(1, 1, "broken")), std::runtime_error, "cannot open broken");
    EXPECT_EQ(devtest::liveKits(), 0);
    devtest::takeEvents();
}

TEST(DeviceRegistry, FirstDiscovererAndStoreHelperStay) {
    const int destroyedBefore = CountingDiscoverer::destroyed;
    auto first = std::make_unique<CountingDiscoverer>();
    const auto* firstRaw = first.get();
    DeviceController::registerDiscoverer("RegistryKeep", std::move(first));
    DeviceController::registerDiscoverer("RegistryKeep", std::make_unique<CountingDiscoverer>());
    EXPECT_EQ(CountingDiscoverer::destroyed, destroyedBefore + 1);
    EXPECT_EQ(device::getDiscoverers().at("RegistryKeep").get(), firstRaw);

    trelk::MessageChannel channel;
    trelk::Store store(channel, 1);
    std::any nothing;
    DeviceController::registerDeviceStoreHelper(
        "RegistryKeep", [](std::any&, std::string, trelk::Store&) { return trelk::StoreRef{1, 1}; });
    DeviceController::registerDeviceStoreHelper(
        "RegistryKeep", [](std::any&, std::string, trelk::Store&) { return trelk::StoreRef{2, 2}; });
    EXPECT_EQ(device::getDeviceStoreHelpers().at("RegistryKeep")(nothing, "x", store), (trelk::StoreRef{1, 1}));
}

TEST(DeviceRegistry, StoreHelperMovesTheDeviceIntoTheStore) {
    trelk::MessageChannel channel;
    trelk::Store store(channel, 7);
    store.insert("taken", std::make_unique<devtest::FixtureKit>(devtest::kitInfo(1, 1, "holder")));
    devtest::takeEvents();
    const auto helper = device::makeDeviceStoreHelper<devtest::FixtureKit>();

    std::any device = DeviceFactory::getInstance().getDevice(devtest::kitInfo(1, 2, "new"));
    const trelk::StoreRef ref = helper(device, "kit", store);
    EXPECT_EQ(ref, (trelk::StoreRef{7, 1}));
    EXPECT_FALSE(device.has_value());
    const auto listing = store.report();
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[1].name, "kit");
    EXPECT_EQ(listing[1].typeName, "devtest::FixtureKit");

    // A name in use: the store is unchanged and the device is closed again.
    std::any refused = DeviceFactory::getInstance().getDevice(devtest::kitInfo(1, 3, "refused"));
    EXPECT_THROW_TEXT(helper(refused, "taken", store), std::runtime_error,
                      "Name: taken is already used by other element in the store!\n");
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(devtest::takeEvents(), (std::vector<std::string>{"open new", "open refused", "close refused"}));

    // Anything but a pointer to the helper's type is refused before anything is owned.
    int notAKit = 0;
    std::any wrong(&notAKit);
    EXPECT_THROW(helper(wrong, "other", store), std::bad_any_cast);
    std::any empty;
    EXPECT_THROW(helper(empty, "other", store), std::bad_any_cast);
    std::any null(static_cast<devtest::FixtureKit*>(nullptr));
    EXPECT_THROW_TEXT(helper(null, "other", store), std::invalid_argument, "No device object to store under other");
    EXPECT_EQ(store.size(), 2u);
}

// The debug and fatal lines of the registry and the controller, with their categories.
TEST(DeviceRegistry, LogLinesCarryTheirCategories) {
    auto& root = log4cpp::Category::getRoot();
    auto* appender = new log4cpp::StringQueueAppender("device-test");
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern("%c %p %m");
    appender->setLayout(layout);
    const auto priority = root.getPriority();
    root.setPriority(log4cpp::Priority::DEBUG);
    root.addAppender(appender);
    const auto take = [&] {
        std::vector<std::string> lines;
        for (; !appender->getQueue().empty(); appender->getQueue().pop()) lines.push_back(appender->getQueue().front());
        return lines;
    };

    trelk::MessageChannel channel;
    trelk::Store store(channel, 1);
    DeviceController controller(store);
    const struct {
        const char* what;
        std::function<void()> action;
        std::vector<std::string> lines;
    } cases[] = {
        {"discoverer", [] { DeviceController::registerDiscoverer("LogKit", std::make_unique<CountingDiscoverer>()); },
         {"device::DeviceController DEBUG registerDiscoverer registering for LogKit"}},
        {"discoverer again", [] { DeviceController::registerDiscoverer("LogKit", std::make_unique<CountingDiscoverer>()); },
         {}},
        {"builder", [] { device::DeviceBuilderRegistrar<devtest::FixtureKit>("LogKit"); },
         {"device::DeviceInterfaceFactory DEBUG registerDeviceBuilder registering for LogKit"}},
        {"store helper", [] { device::DeviceStoreHelperRegistrar<devtest::FixtureKit>("LogKit"); },
         {"device::registerDeviceStoreHelper DEBUG registerDeviceStoreHelper registering for LogKit"}},
        {"store helper again", [] { device::DeviceStoreHelperRegistrar<devtest::FixtureKit>("LogKit"); }, {}},
        {"missing builder", [] { EXPECT_ANY_THROW(DeviceFactory::getInstance().getDevice(typed("usb"))); },
         {"device::DeviceFactory FATAL getDevice Device builder missing for: usb"}},
        {"listing", [&] { controller.getUnopenedDevices(), controller.getOpenedDevices(); },
         {"device::DeviceController DEBUG getUnopenedDevices", "device::DeviceController DEBUG getOpenedDevices"}},
        {"opening", [&] { controller.openDevice(typed("LogKit", "log"), "log"); },
         {"device::DeviceController DEBUG openDevice", "device::DeviceFactory DEBUG getDevice retrieve for LogKit"}},
        {"closing", [&] { controller.closeDevice("log"); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.action();
        EXPECT_EQ(take(), c.lines);
    }
    root.removeAppender(appender);
    root.setPriority(priority);
    devtest::takeEvents();
}
