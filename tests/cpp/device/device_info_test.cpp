#include "device/device_controller.hpp"
#include "device/device_info.hpp"
#include "support/bytes.hpp"
#include "trelk/archive/serialization.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using device::DeviceInfo;
using device::OpenedDevice;
using testutil::hex;

TEST(DeviceInfo, DescriptionNamesBusDeviceAndType) {
    const struct {
        DeviceInfo info;
        const char* text;
    } cases[] = {
        {DeviceInfo(), "Bus 0 Device 0 "},
        {DeviceInfo("", 3u, 12u, 0, "Tarn2DevKit", 0), "Bus 3 Device 12 Tarn2DevKit"},
        {DeviceInfo("S", 1u, 5u, 7, "Davis 346", 0), "Bus 1 Device 5 Davis 346"},
        {DeviceInfo("", 4294967295u, 200u, 0, "x", 0), "Bus 4294967295 Device 200 x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.info.getDescription(), c.text);
}

// Order is the USB location alone; equality is every member.
TEST(DeviceInfo, OrderAndEquality) {
    const DeviceInfo b1a200("a", 1u, 200u, 0, "T", 0), b2a1("a", 2u, 1u, 0, "T", 0), b2a5("a", 2u, 5u, 0, "T", 0);
    EXPECT_TRUE(b1a200 < b2a1);
    EXPECT_TRUE(b2a1 < b2a5);
    EXPECT_FALSE(b2a5 < b2a1);
    EXPECT_FALSE(b2a1 < b2a1);

    const DeviceInfo base("S1", 2u, 7u, 3, "T", 1);
    const struct {
        const char* what;
        DeviceInfo other;
    } differing[] = {
        {"serial", DeviceInfo("S2", 2u, 7u, 3, "T", 1)},
        {"logic version", DeviceInfo("S1", 2u, 7u, 4, "T", 1)},
        {"type name", DeviceInfo("S1", 2u, 7u, 3, "U", 1)},
        {"daughter boards", DeviceInfo("S1", 2u, 7u, 3, "T", 0)},
    };
    for (const auto& c : differing) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(base, c.other);
        EXPECT_FALSE(base < c.other);
        EXPECT_FALSE(c.other < base);
    }
    EXPECT_EQ(base, DeviceInfo("S1", 2u, 7u, 3, "T", 1));
}

TEST(DeviceInfo, FiveMemberConstructor) {
    const DeviceInfo info("SN", 3, 9, -2, "Davis 240");
    EXPECT_EQ(info, DeviceInfo("SN", 3u, 9u, -2, "Davis 240", 0));
    // A negative bus or address is refused, as one beyond the signed range is where the
    // arguments are converted.
    const DeviceInfo largest("", 2147483647, 2147483647, 0, "");
    EXPECT_EQ(largest.usb_bus_number, 2147483647u);
    for (const auto& [bus, address, text] :
         {std::make_tuple(-1, 0, "DeviceInfo usb_bus_number must be from 0 to 2147483647. Actual: -1"),
          std::make_tuple(0, -2, "DeviceInfo usb_device_address must be from 0 to 2147483647. Actual: -2"),
          std::make_tuple(-2147483647 - 1, 1, "DeviceInfo usb_bus_number must be from 0 to 2147483647. Actual: -2147483648")}) {
        try {
            DeviceInfo("", bus, address, 0, "");
            ADD_FAILURE() << "taken: " << bus << ", " << address;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), text);
        }
    }
    EXPECT_EQ(DeviceInfo(), DeviceInfo("", 0u, 0u, 0, "", 0));
}

TEST(DeviceInfo, BinaryFormIsByteExact) {
    const struct {
        const char* what;
        std::vector<std::uint8_t> encoded;
        const char* bytes;
    } cases[] = {
        {"record", trelk::serializeToBuffer(DeviceInfo("abc", 1, 2, 3, "usb")),
         "03 00 00 00 00 00 00 00 61 62 63 01 00 00 00 02 00 00 00 03 00 00 00 03 00 00 00 00 00 00 00 75 73 62 00"},
        {"negative logic version", trelk::serializeToBuffer(DeviceInfo("", 0, 0, -1, "")),
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 00 00 00 00 00 00 00"},
        {"close_device arguments", trelk::serializeToBuffer(std::string("abc")), "03 00 00 00 00 00 00 00 61 62 63"},
        {"two records", trelk::serializeToBuffer(std::vector<DeviceInfo>{DeviceInfo("a", 1, 2, 0, "t"), DeviceInfo()}),
         "02 00 00 00 00 00 00 00 "                                                    // count
         "01 00 00 00 00 00 00 00 61 01 00 00 00 02 00 00 00 00 00 00 00 "             // "a", 1, 2, 0
         "01 00 00 00 00 00 00 00 74 00 "                                              // "t", 0
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},  // default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hex(c.encoded), c.bytes);
    }
    const auto encoded = trelk::serializeToBuffer(DeviceInfo("abc", 1, 2, 3, "usb"));
    EXPECT_EQ(trelk::deserializeBuffer<DeviceInfo>(encoded), DeviceInfo("abc", 1, 2, 3, "usb"));
    EXPECT_THROW_TEXT(trelk::deserializeBuffer<DeviceInfo>(std::vector<std::uint8_t>(encoded.begin(), encoded.end() - 1)),
                      std::runtime_error, "Failed to read 1 bytes from input stream! Read 0");
}

// The store reference never leaves the process: not in the binary form, not in equality.
TEST(OpenedDevice, StoreReferenceIsNotReflected) {
    const DeviceInfo info("A", 1u, 2u, 3, "B", 0);
    const OpenedDevice opened(info, "kit", trelk::StoreRef{4, 5});
    EXPECT_EQ(opened.store_ref, (trelk::StoreRef{4, 5}));
    const auto encoded = trelk::serializeToBuffer(opened);
    EXPECT_EQ(hex(encoded), hex(trelk::serializeToBuffer(info, std::string("kit"))));
    EXPECT_EQ(encoded.size(), 31u + 11u);
    const auto back = trelk::deserializeBuffer<OpenedDevice>(encoded);
    EXPECT_EQ(back, opened);
    EXPECT_EQ(back.store_ref, (trelk::StoreRef{0, 0}));
    EXPECT_EQ(OpenedDevice().store_ref, (trelk::StoreRef{0, 0}));
    EXPECT_EQ(trelk::getNumMembers<OpenedDevice>(), 2u);
    EXPECT_EQ(trelk::getNumMethods<OpenedDevice>(), 0u);
}

TEST(DeviceTypes, MethodTablesListTheMethodsInOrder) {
    const auto names = [](auto tag) {
        using T = typename decltype(tag)::type;
        std::vector<std::string> out;
        trelk::forEachMethod<T>([&](const auto& m) { out.push_back(m.name); });
        return out;
    };
    EXPECT_EQ(names(std::common_type<device::DeviceController>{}),
              (std::vector<std::string>{"get_unopened_devices", "get_opened_devices", "open_device", "close_device"}));
    EXPECT_EQ(names(std::common_type<DeviceInfo>{}), std::vector<std::string>{"__str__"});
    EXPECT_EQ(trelk::RegisterImplementation<device::DeviceController>::registerName(), "device::DeviceController");
}
