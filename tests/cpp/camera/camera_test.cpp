// Event cameras on the emulated USB bus: discovery through the registrations, opening
// with the device record's restrictions, configuration as the camera receives it, the
// event stream of the simulated pattern, and the camera's life around its reader thread.
#include "camera/inivation.hpp"
#include "device/device_controller.hpp"
#include "device/device_factory.hpp"
#include "sim/event_camera.hpp"
#include "sim/umockdev_bus.hpp"
#include "support/emulated_bus.hpp"
#include "support/wait.hpp"
#include "trelk/node/messages.hpp"
#include "trelk/node/node.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>
#include <thread>

using camera::event::DvsEvent;
using camera::inivation::Davis;
using camera::inivation::DvXplorer;
using device::DeviceInfo;
using namespace std::chrono_literals;

namespace {

// Plugs simulated cameras into the emulated bus, opens them through the device factory or a
// controller, and compares what the host side sees with what the simulated camera recorded or
// would generate. A test keeps the simulated camera beside the opened one, so it can read the
// configuration that arrived and whether the camera is streaming. Streaming tests attach a sink
// first, then start, collect and stop. The bus, the factory and the id counters are shared by the
// whole process, so tests compare against values read at their own start.
struct Plugged {
    std::shared_ptr<sim::EventCamera> camera;
    std::shared_ptr<sim::PluggedDevice> device;

    // The bus number and address are those the bus gave this device; the type name is the
    // caller's, so a test can also describe a camera as a type it is not.
    DeviceInfo info(const std::string& typeName) const {
        return DeviceInfo(camera->serialNumber(), device->busNumber(), device->deviceAddress(), 0, typeName, 0);
    }
};

// The camera is shared with the bus, and the copy returned lets a test question it after the
// host's object is gone.
Plugged plug(sim::CameraModel model, const std::string& serial, sim::CameraOptions options = {}) {
    auto camera = std::make_shared<sim::EventCamera>(std::move(model), serial, options);
    auto device = sim::UmockdevBus::instance().plug(camera);
    return {camera, device};
}

// Takes ownership of the raw pointer the factory returns. Camera must be exactly the type built:
// any_cast converts nothing and throws std::bad_any_cast otherwise.
template <class Camera>
std::unique_ptr<Camera> build(const DeviceInfo& info) {
    std::any built = device::DeviceFactory::getInstance().getDevice(info);
    return std::unique_ptr<Camera>(std::any_cast<Camera*>(built));
}

// The pattern's events first to first + count - 1. Each is computed from its index alone, so a
// stream that lost or repeated events does not match. The options must be those the camera was
// plugged with, since they set the timestamps.
std::vector<DvsEvent> expected(const sim::CameraModel& model, std::uint64_t first, std::size_t count,
                               const sim::CameraOptions& options) {
    std::vector<DvsEvent> events;
    for (std::uint64_t k = first; k < first + count; ++k) {
        const auto e = sim::patternEvent(k, model, options.timestampOrigin, options.eventsPerSecond);
        events.push_back({e.x, e.y, e.polarity, e.timestamp});
    }
    return events;
}

}  // namespace

TEST(Cameras, RegisteredWithTheDevKits) {
    std::vector<std::string> discoverers, helpers;
    for (const auto& [name, d] : device::getDiscoverers()) discoverers.push_back(name);
    for (const auto& [name, h] : device::getDeviceStoreHelpers()) helpers.push_back(name);
    // Compared in iteration order, which is byte order: "DVXplorer" precedes "Davis 240" because
    // an upper-case V sorts before a lower-case a. A newly registered type needs its name here, at
    // its sorted place.
    const std::vector<std::string> keys{"DVXplorer",    "Davis 240",   "Davis 346",  "MirelDevKit",
                                        "Oskel1DevKit", "PelmoDevKit", "Tarn2DevKit"};
    EXPECT_EQ(discoverers, keys);
    EXPECT_EQ(helpers, keys);
    EXPECT_EQ(device::DeviceFactory::getInstance().getDeviceBuilderNames(), keys);
}

TEST(Cameras, ListedByTypeAndBuiltWithTheirConfiguration) {
    REQUIRE_EMULATED_BUS();
    const auto d346 = plug(sim::CameraModel::davis346(), "CAM346");
    const auto d240 = plug(sim::CameraModel::davis240(), "CAM240");
    const auto dvx = plug(sim::CameraModel::dvXplorer(), "CAMDVX");

    trelk::ServerNode node("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", 1, 100);
    device::DeviceController controller(node.store);
    const auto listed = controller.getUnopenedDevices();
    ASSERT_EQ(listed.size(), 3u);
    // The list goes by type name, not by plugging order: the DVXplorer was plugged last and comes
    // first.
    EXPECT_EQ(listed[0], dvx.info("DVXplorer"));
    EXPECT_EQ(listed[1], d240.info("Davis 240"));
    EXPECT_EQ(listed[2], d346.info("Davis 346"));

    // The counters are static and earlier tests may have advanced them, so only the difference is
    // checked. With nextDavis at 3, the two Davis builds below leave 5, and the DvXplorer build
    // does not touch it.
    const std::uint32_t nextDavis = Davis::deviceId.load(), nextDvx = DvXplorer::deviceId.load();
    {
        // Both DAVIS types build a Davis; each build takes the next id of its class.
        auto a = build<Davis>(d346.info("Davis 346"));
        auto b = build<Davis>(d240.info("Davis 240"));
        auto c = build<DvXplorer>(dvx.info("DVXplorer"));
        EXPECT_EQ(Davis::deviceId.load(), nextDavis + 2);
        EXPECT_EQ(DvXplorer::deviceId.load(), nextDvx + 1);
    }
    // The expected values come from the access layer's own encoder, so the test checks which
    // biases are sent and where, not how they are packed.
    const auto pr = camera::access::biasCoarseFineGenerate({2, 116, true, false, true, true});
    const auto prsf = camera::access::biasCoarseFineGenerate({1, 33, true, false, true, true});
    for (const auto* davis : {&d346, &d240}) {
        const auto writes = davis->camera->configWrites();
        // Read from the simulated camera, so these are the settings that arrived, in order of
        // arrival. The size is asserted first because the lines below index the list.
        ASSERT_EQ(writes.size(), 3u);
        EXPECT_EQ(writes[0].module, -1);
        EXPECT_EQ(std::make_tuple(writes[1].module, writes[1].parameter, writes[1].value), std::make_tuple(5, 8, pr));
        EXPECT_EQ(std::make_tuple(writes[2].module, writes[2].parameter, writes[2].value), std::make_tuple(5, 9, prsf));
    }
    // The DVXplorer keeps its default biases; blocking reads are the host's own setting.
    const auto writes = dvx.camera->configWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].module, -1);
}

TEST(Cameras, OpenTheCameraTheRecordNames) {
    REQUIRE_EMULATED_BUS();
    const auto first = plug(sim::CameraModel::davis346(), "FIRST");
    const auto second = plug(sim::CameraModel::davis346(), "SECOND");
    {
        auto opened = build<Davis>(second.info("Davis 346"));
        // Opening writes configuration, as the second camera shows, so an empty list means the
        // first one was never configured. The two differ in serial and bus position, not in model.
        EXPECT_TRUE(first.camera->configWrites().empty());
        EXPECT_EQ(second.camera->configWrites().size(), 3u);
    }
    DeviceInfo wrongSerial = first.info("Davis 346");
    wrongSerial.serial_number = "NOSUCH";
    DeviceInfo wrongBus = first.info("Davis 346");
    wrongBus.usb_bus_number = 77;
    // Each record is wrong in one field and right in the others, so neither a matching serial nor
    // a matching bus number is enough to open a camera.
    for (const auto& info : {wrongSerial, wrongBus}) {
        try {
            build<Davis>(info);
            ADD_FAILURE() << "opened " << info.serial_number;
        } catch (const std::runtime_error& e) {
            // rfind from position 0 can match only at the very start, so this tests the prefix and
            // leaves the id after it open.
            EXPECT_EQ(std::string(e.what()).rfind("Failed to open USB device, id=", 0), 0u) << e.what();
        }
    }
    // A DVXplorer record does not open a DAVIS camera.
    EXPECT_THROW(build<DvXplorer>(first.info("DVXplorer")), std::runtime_error);
}

TEST(Cameras, StreamThePatternThroughTheSourceNode) {
    REQUIRE_EMULATED_BUS();
    sim::CameraOptions options;
    // Events lie 2.5 microseconds apart, and at 300 to a container the 2000 compared below reach
    // into a seventh one (6 * 300 = 1800), so the borders between containers are covered.
    options.eventsPerSecond = 400000;
    options.eventsPerContainer = 300;
    const auto plugged = plug(sim::CameraModel::davis346(), "STREAM", options);
    auto davis = build<Davis>(plugged.info("Davis 346"));
    graph::nodes::BufferSinkNode<DvsEvent> sink;
    // Attached before the start: a batch forwarded to an empty destination list reaches nobody,
    // and the comparison below begins at event 0.
    ASSERT_TRUE(davis->getSourceNode().addDestination(sink.getInputChannel()));

    EXPECT_THROW(davis->stop(), std::system_error);  // never started
    davis->start();
    // The refused start must leave the running reader alone, as the events collected next still
    // have to follow the pattern from its beginning.
    EXPECT_THROW(davis->start(), std::runtime_error);
    const auto events = sink.getNEvents(2000, std::chrono::milliseconds(20000), {});
    ASSERT_EQ(events.size(), 2000u);
    EXPECT_EQ(events, expected(plugged.camera->model(), 0, 2000, options));
    davis->stop();
    // Checked without waiting: by the time stop returns, the camera has been told to end its
    // stream.
    EXPECT_FALSE(plugged.camera->streaming());
    EXPECT_THROW(davis->stop(), std::system_error);

    // Started again, the stream goes on where the camera is.
    sink.getEvents();
    davis->start();
    const auto more = sink.getNEvents(100, std::chrono::milliseconds(20000), {});
    ASSERT_EQ(more.size(), 100u);
    // The pattern index the camera has reached by now depends on timing, so only the order is
    // checked. At 2.5 microseconds apart, neighbours differ even in whole microseconds, hence the
    // strict comparison.
    for (std::size_t i = 1; i < more.size(); ++i) EXPECT_LT(more[i - 1].timestamp, more[i].timestamp);
    davis->stop();
    // Destroyed while its reader runs: the reader is stopped first.
    davis->start();
    davis.reset();
    EXPECT_TRUE(testutil::waitUntil([&] { return !plugged.camera->streaming(); }));
}

TEST(Cameras, UnthrottledStreamLosesNothing) {
    REQUIRE_EMULATED_BUS();
    sim::CameraOptions options;
    options.eventsPerSecond = 0;
    options.eventsPerContainer = 5000;  // more than one read takes: containers are cut to fit
    const auto plugged = plug(sim::CameraModel::davis240(), "FAST", options);
    auto davis = build<Davis>(plugged.info("Davis 240"));
    graph::nodes::BufferSinkNode<DvsEvent> sink;
    ASSERT_TRUE(davis->getSourceNode().addDestination(sink.getInputChannel()));
    davis->start();
    // As fast as the host reads: on a loaded two-core machine under the sanitizer this takes
    // tens of seconds, so the limit is far above that.
    const auto events = sink.getNEvents(50000, std::chrono::milliseconds(150000), {});
    davis->stop();
    // Asserted before the contents, so that a stream too slow for the limit is reported as a short
    // count and not as a mismatch of long lists.
    ASSERT_EQ(events.size(), 50000u);
    EXPECT_EQ(events, expected(plugged.camera->model(), 0, 50000, options));
}

TEST(Cameras, WrappingTimestampsRunOn) {
    REQUIRE_EMULATED_BUS();
    sim::CameraOptions options;
    options.eventsPerSecond = 1e6;  // one microsecond apart
    // Event k is stamped 2^31 - 150 + k, so event 150 lands on 2^31 and the 400 events straddle
    // it. The last, k = 399, gives the 2^31 + 249 expected below. The ll suffix keeps the shift
    // out of int, where it would not fit.
    options.timestampOrigin = (1ll << 31) - 150;
    const auto plugged = plug(sim::CameraModel::dvXplorer(), "WRAP", options);
    auto camera = build<DvXplorer>(plugged.info("DVXplorer"));
    graph::nodes::BufferSinkNode<DvsEvent> sink;
    ASSERT_TRUE(camera->getSourceNode().addDestination(sink.getInputChannel()));
    camera->start();
    const auto events = sink.getNEvents(400, std::chrono::milliseconds(20000), {});
    camera->stop();
    ASSERT_EQ(events.size(), 400u);
    EXPECT_EQ(events, expected(plugged.camera->model(), 0, 400, options));
    EXPECT_EQ(events.back().timestamp, (1ll << 31) + 249);
}

TEST(Cameras, MalformedDataIsDroppedAndTheStreamGoesOn) {
    REQUIRE_EMULATED_BUS();
    const auto plugged = plug(sim::CameraModel::davis240(), "GARBAGE");
    auto davis = build<Davis>(plugged.info("Davis 240"));
    graph::nodes::BufferSinkNode<DvsEvent> sink;
    ASSERT_TRUE(davis->getSourceNode().addDestination(sink.getInputChannel()));
    // Requested before the start, so the test does not depend on how far the stream has got. Only
    // the number of events is checked afterwards, not their contents.
    plugged.camera->sendGarbageOnce();
    davis->start();
    EXPECT_EQ(sink.getNEvents(1000, std::chrono::milliseconds(20000), {}).size(), 1000u);
    davis->stop();
}

template <class Camera>
void expectStartRefusedAsGone(Camera& camera) {
    // Only std::system_error is caught: any other exception leaves the function and fails the test
    // by itself. The text is searched, not compared whole, since what() may hold more around it.
    try {
        camera.start();
        ADD_FAILURE() << "a camera that is gone started";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_device);
        EXPECT_NE(std::string(error.what()).find(": failed to start getting data: the camera was unplugged"),
                  std::string::npos)
            << error.what();
    }
}

namespace {

// Connects `sink` and starts the camera, until its first events have come.
void startStreaming(Davis& davis, graph::nodes::BufferSinkNode<DvsEvent>& sink) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(davis.getSourceNode().addDestination(sink.getInputChannel()));
    davis.start();
    // Waiting for events proves that the reader runs, so what the test does next meets a live
    // stream. Fewer than ten are enough.
    ASSERT_FALSE(sink.getNEvents(10, std::chrono::milliseconds(20000), {}).empty());
}

// The stream ended without stop: the reader stops, and the departure is told.
void expectReaderEnded(Davis& davis) {
    // The reader ends on its own thread, some time after the cause, hence the wait. The departure
    // is then asked for once, so it must be recorded no later than the stream shows as ended.
    EXPECT_TRUE(testutil::waitUntil([&] { return !davis.stream().streaming(); }));
    EXPECT_TRUE(davis.departure().gone());
}

}  // namespace

// Covers a camera lost while streaming, one lost before any start, and one opened by a controller
// but never started.
TEST(Cameras, UnpluggedCameraEndsItsReaderAndIsClosed) {
    REQUIRE_EMULATED_BUS();
    {
        const auto plugged = plug(sim::CameraModel::davis346(), "GONE");
        auto davis = build<Davis>(plugged.info("Davis 346"));
        graph::nodes::BufferSinkNode<DvsEvent> sink;
        startStreaming(*davis, sink);
        plugged.device->unplug();
        expectReaderEnded(*davis);
        // The reader has ended: joined, and the caller told that the stream had ended.
        try {
            davis->stop();
            ADD_FAILURE() << "a stop after the unplug returned";
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find(": the camera was unplugged: its stream had ended"),
                      std::string::npos)
                << error.what();
        }
        // The stream cannot start again, and whoever starts it is told why.
        expectStartRefusedAsGone(*davis);
        EXPECT_FALSE(davis->stream().streaming());
        EXPECT_THROW(davis->stop(), std::system_error);  // no reader was started
    }
    {
        // Unplugged before it ever streamed, and not closed yet.
        const auto plugged = plug(sim::CameraModel::davis346(), "GONE1");
        auto davis = build<Davis>(plugged.info("Davis 346"));
        plugged.device->unplug();
        expectStartRefusedAsGone(*davis);
    }
    {
        const auto plugged = plug(sim::CameraModel::dvXplorer(), "GONE2");
        trelk::ServerNode node("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", 1, 100);
        // Declared after the node, so it is destroyed before the store it works on.
        auto controller = std::make_unique<device::DeviceController>(node.store);
        controller->openDevice(plugged.info("DVXplorer"), "cam");
        EXPECT_EQ(controller->getOpenedDevices().size(), 1u);
        EXPECT_EQ(node.store.size(), 1u);
        plugged.device->unplug();
        // This camera never streamed, so no reader can notice the loss. The listing call does:
        // when it returns, the camera has left both the list and the store, which is why the store
        // is checked second.
        EXPECT_TRUE(controller->getOpenedDevices().empty());
        EXPECT_EQ(node.store.size(), 0u);
    }
}

// The access layer's shutdown notice ends the reader as an unplug does.
TEST(Cameras, ShutdownNoticeEndsTheReader) {
    REQUIRE_EMULATED_BUS();
    const auto plugged = plug(sim::CameraModel::davis240(), "NOTICE");
    auto davis = build<Davis>(plugged.info("Davis 240"));
    graph::nodes::BufferSinkNode<DvsEvent> sink;
    startStreaming(*davis, sink);
    // Called directly with the stream as its argument while the device stays plugged in, so the
    // notice alone has to end the reader and mark the camera as gone.
    camera::inivation::usbShutdownHandler(&davis->stream());
    expectReaderEnded(*davis);
    EXPECT_THROW(davis->stop(), std::system_error);  // joined, and told the stream had ended
}

TEST(Cameras, UnpluggedStartedCameraIsClosedByItsController) {
    REQUIRE_EMULATED_BUS();
    const auto plugged = plug(sim::CameraModel::dvXplorer(), "GONE3");
    trelk::ServerNode node("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", 1, 100);
    device::DeviceController controller(node.store);
    const trelk::StoreRef ref = controller.openDevice(plugged.info("DVXplorer"), "cam").store_ref;
    ASSERT_EQ(node.store.size(), 1u);
    // Reaches the camera through the store by its object id, as the test holds no pointer to it.
    // Only the method number varies.
    const auto call = [&](std::uint64_t method) {
        return node.store.receiveMsg(trelk::messages::Header{0, 1, ref.objId, trelk::StoreCommand::call, method},
                                     trelk::serializeToBuffer(std::uint64_t(9), trelk::correlationId(0)));
    };
    ASSERT_TRUE(call(0));  // start, as a remote call does it
    // Without this wait the unplug could come before the stream runs, and no failing stream would
    // be there to close the camera.
    ASSERT_TRUE(testutil::waitUntil([&] { return plugged.camera->streaming(); }));
    // Begun before the unplug so that the closing message cannot slip past. No ASSERT may stand
    // between here and the end of the capture, as its return would leave stdout captured; the
    // result of the wait is therefore kept and asserted later.
    testing::internal::CaptureStdout();
    plugged.device->unplug();
    // Nobody lists the devices: the stream that fails closes the camera.
    const bool closed = testutil::waitUntil([&] { return node.store.size() == 0u; }, std::chrono::seconds(20));
    // Read as soon as the store is empty, so the message has to be printed before the camera
    // leaves the store.
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(closed);
    EXPECT_NE(printed.find("Device cam is no longer attached: closed.\n"), std::string::npos) << printed;
    EXPECT_TRUE(controller.getOpenedDevices().empty());
    // A message for it is told what became of it, and reaches nothing.
    for (std::uint64_t method : {0u, 1u, 2u}) {
        try {
            call(method);
            ADD_FAILURE() << "a message reached a closed camera";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Device cam was unplugged and has been closed.");
        }
    }
}
