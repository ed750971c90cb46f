// Calling-side handles of the device types against a bare channel: their type
// descriptions, the requests they enqueue (indices and payload bytes) and how answers
// are decoded.
#include "device/device_controller.hpp"
#include "device/device_info.hpp"
#include "support/bytes.hpp"
#include "trelk/node/remote.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using device::DeviceInfo;
using device::OpenedDevice;
using trelk::StoreCommand;
using trelk::traits::getTypeInfo;
using testutil::hex;
namespace remote = trelk::remote;

trelk::messages::Call nextCall(trelk::MessageChannel& channel) {
    trelk::Message message;
    if (!channel.wait_dequeue_timed(message, std::chrono::seconds(5))) throw std::runtime_error("no message");
    return std::get<trelk::messages::Call>(std::move(message));
}

void answer(trelk::messages::Call& call, const trelk::Buffer& value) {
    auto stream = trelk::sstreamFromBuffer(value);
    call.onResponse(stream);
}

struct DeviceHandles : ::testing::Test {
    trelk::MessageChannel channel;
    remote::ChannelRef link = std::make_shared<remote::ChannelLink>(channel);
    const trelk::StoreRef ref{1, 5};
};

TEST(DeviceTypeDescriptions, NamesAndCategories) {
    const struct {
        trelk::traits::TypeInfo info;
        const char* name;
        std::uint32_t category;
    } cases[] = {
        {getTypeInfo<std::string>(), "std::basic_string<char>", 0x180100},
        {getTypeInfo<unsigned int>(), "unsigned int", 0xF0008},
        {getTypeInfo<int>(), "int", 0xF0008},
        {getTypeInfo<unsigned char>(), "unsigned char", 0xF0008},
        {getTypeInfo<DeviceInfo>(), "device::DeviceInfo", 0x180100},
        {getTypeInfo<OpenedDevice>(), "device::OpenedDevice", 0x180100},
        {getTypeInfo<std::vector<DeviceInfo>>(), "std::vector<device::DeviceInfo>", 0x180100},
        {getTypeInfo<std::vector<OpenedDevice>>(), "std::vector<device::OpenedDevice>", 0x180100},
        {getTypeInfo<void>(), "void", 0x10002},
        {getTypeInfo<trelk::FunctionParams<>>(), "trelk::FunctionParams<>", 0x180100},
        {getTypeInfo<trelk::FunctionParams<const DeviceInfo&, const std::string&>>(),
         "trelk::FunctionParams<const device::DeviceInfo&, const std::basic_string<char, std::char_traits<char>, "
         "std::allocator<char> >&>",
         0x180100},
        {getTypeInfo<trelk::FunctionParams<const std::string&>>(),
         "trelk::FunctionParams<const std::basic_string<char, std::char_traits<char>, std::allocator<char> >&>",
         0x180100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.info.name, c.name);
        EXPECT_EQ(c.info.meta, c.category);
    }
}

TEST_F(DeviceHandles, ControllerCallsCarryIndexAndArguments) {
    const remote::Class<device::DeviceController> controller(link, ref);
    const DeviceInfo info("abc", 1, 2, 3, "usb");
    const struct {
        const char* method;
        std::uint64_t index;
        std::function<void(const remote::MemberFunction&)> invoke;
        const char* payload;
        trelk::Buffer reply;
    } cases[] = {
        {"get_unopened_devices", 0,
         [&](const remote::MemberFunction& f) {
             EXPECT_EQ(f.invoke<std::vector<DeviceInfo>>(), (std::vector<DeviceInfo>{info, DeviceInfo()}));
         },
         "", trelk::serializeToBuffer(std::vector<DeviceInfo>{info, DeviceInfo()})},
        {"get_opened_devices", 1,
         [&](const remote::MemberFunction& f) {
             const auto opened = f.invoke<std::vector<OpenedDevice>>();
             ASSERT_EQ(opened.size(), 1u);
             EXPECT_EQ(opened[0], OpenedDevice(info, "kit"));
             EXPECT_EQ(opened[0].store_ref, (trelk::StoreRef{0, 0}));
         },
         "", trelk::serializeToBuffer(std::vector<OpenedDevice>{OpenedDevice(info, "kit", trelk::StoreRef{4, 4})})},
        {"open_device", 2,
         [&](const remote::MemberFunction& f) {
             EXPECT_EQ((f.invoke<OpenedDevice, const DeviceInfo&, const std::string&>(info, "kit")),
                       OpenedDevice(info, "kit"));
         },
         "03 00 00 00 00 00 00 00 61 62 63 01 00 00 00 02 00 00 00 03 00 00 00 03 00 00 00 00 00 00 00 75 73 62 00 "
         "03 00 00 00 00 00 00 00 6B 69 74",
         trelk::serializeToBuffer(OpenedDevice(info, "kit"))},
        {"close_device", 3, [&](const remote::MemberFunction& f) { f.invoke<void, const std::string&>("abc"); },
         "03 00 00 00 00 00 00 00 61 62 63", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const remote::MemberFunction& handle = controller.memberFuncs.at(c.method);
        EXPECT_EQ(handle.id(), c.index);
        auto done = std::async(std::launch::async, [&] { c.invoke(handle); });
        auto call = nextCall(channel);
        EXPECT_EQ(hex(trelk::serializeToBuffer(call.header)),
                  hex(trelk::serializeToBuffer(trelk::messages::Header{0, 1, 5, StoreCommand::call, c.index})));
        EXPECT_EQ(hex(call.payload), c.payload);
        answer(call, c.reply);
        done.get();
    }
}

TEST_F(DeviceHandles, MismatchesAreRefusedBeforeSending) {
    const remote::Class<device::DeviceController> controller(link, ref);
    EXPECT_THROW_TEXT(
        controller.memberFuncs.at("close_device").invoke<void>(), std::runtime_error,
        "Type mismatch in member function invokation.\n"
        "This = trelk::remote::MemberFunction{ return = trelk::traits::TypeInfo {name = void, meta = 65538}, "
        "param = trelk::traits::TypeInfo {name = trelk::FunctionParams<const std::basic_string<char, "
        "std::char_traits<char>, std::allocator<char> >&>, meta = 1573120}, id = 3, ref = trelk::StoreRef{ storeId "
        "= 1, objId = 5}}.\n"
        "Given return = trelk::traits::TypeInfo {name = void, meta = 65538}.\n"
        "Given param = trelk::traits::TypeInfo {name = trelk::FunctionParams<>, meta = 1573120}.\n");

    const remote::Class<DeviceInfo> info(link, ref);
    EXPECT_THROW_TEXT(info.members.at("daughter_board_num").get<unsigned int>(), std::runtime_error,
                      "Type mismatch in setting member. Member = trelk::remote::Member{ type = "
                      "trelk::traits::TypeInfo {name = unsigned char, meta = 983048}, id = 5, ref = "
                      "trelk::StoreRef{ storeId = 1, objId = 5}}, provided =  trelk::traits::TypeInfo {name = "
                      "unsigned int, meta = 983048} was provided.");
    trelk::Message message;
    EXPECT_FALSE(channel.try_dequeue(message));
}

TEST_F(DeviceHandles, RecordMembersReadAndWrite) {
    const remote::Class<DeviceInfo> info(link, ref);
    const remote::Class<OpenedDevice> opened(link, trelk::StoreRef{1, 6});
    const char* names[] = {"serial_number",    "usb_bus_number",     "usb_device_address",
                           "logic_version",    "device_type_name",   "daughter_board_num"};
    for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(info.members.at(names[i]).id(), i) << names[i];
    EXPECT_EQ(info.memberFuncs.at("__str__").id(), 0u);
    EXPECT_EQ(opened.members.at("device_info").id(), 0u);
    EXPECT_EQ(opened.members.at("name").id(), 1u);
    EXPECT_TRUE(opened.memberFuncs.empty());

    // A read: a get with the member index and no payload, answered with the value.
    auto read = std::async(std::launch::async, [&] { return info.members.at("usb_bus_number").get<unsigned int>(); });
    auto call = nextCall(channel);
    EXPECT_EQ(hex(trelk::serializeToBuffer(call.header)),
              hex(trelk::serializeToBuffer(trelk::messages::Header{0, 1, 5, StoreCommand::get, 1})));
    EXPECT_TRUE(call.payload.empty());
    answer(call, testutil::bytes("07 00 00 00"));
    EXPECT_EQ(read.get(), 7u);

    // A whole-record write: one set carrying all six members.
    opened.members.at("device_info").set<DeviceInfo>(DeviceInfo("abc", 1, 2, 3, "usb"));
    trelk::Message message;
    ASSERT_TRUE(channel.try_dequeue(message));
    const auto& set = std::get<trelk::messages::Set>(message);
    EXPECT_EQ(hex(trelk::serializeToBuffer(set.header)),
              hex(trelk::serializeToBuffer(trelk::messages::Header{0, 1, 6, StoreCommand::set, 0})));
    EXPECT_EQ(hex(set.payload), hex(trelk::serializeToBuffer(DeviceInfo("abc", 1, 2, 3, "usb"))));
}

}  // namespace
