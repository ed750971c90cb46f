/*
 * Runs the event cameras: the constructors open and configure a device, start() opens its data
 * stream and launches a reader thread, and that thread turns packet containers into event batches
 * for the source node. The flag running_ is shared by the caller, the reader and the shutdown
 * notice; clearing it ends the reader loop. Whether reader_ is joinable records separately that a
 * started reader still has to be joined, which start(), stop() and the destructor do under
 * controlMutex_.
 */
#include "camera/inivation.hpp"

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace camera::inivation {

// fetch_add returns the old value, so the first camera gets 1 and the next 2. Both Davis models
// draw from this one counter, while DvXplorer counts on its own.
std::atomic<std::uint32_t> Davis::deviceId{1};
std::atomic<std::uint32_t> DvXplorer::deviceId{1};

std::vector<camera::event::DvsEvent> polarityEvents(const access::EventPacketContainer& container) {
    // A first pass counts the events so that the vector is allocated once; both passes must skip
    // the same packets, null ones included.
    std::size_t total = 0;
    for (const auto& packet : container.packets)
        if (packet && packet->type() == access::PacketType::polarity) total += packet->size();
    std::vector<camera::event::DvsEvent> events;
    events.reserve(total);
    for (const auto& packet : container.packets) {
        if (!packet || packet->type() != access::PacketType::polarity) continue;
        // The overflow counter belongs to the packet, so one value extends the time stamps of all
        // its events.
        const std::int32_t overflow = packet->header().eventTSOverflow;
        for (std::size_t i = 0; i < packet->size(); ++i) {
            const access::PolarityEvent e = packet->polarity(i);
            events.push_back({e.x(), e.y(), e.polarity(), access::fullTimestamp(overflow, e.timestamp)});
        }
    }
    return events;
}

namespace detail {

CameraStream::CameraStream(std::uint16_t deviceId, std::uint16_t deviceType, const device::DeviceInfo& info)
    : device_(std::make_unique<access::Device>(deviceId, deviceType, std::uint8_t(info.usb_bus_number & 0xFF),
                                               std::uint8_t(info.usb_device_address & 0xFF), info.serial_number)) {}

// Unlike stop(), this accepts a camera that was never started. The join is required: destroying a
// joinable std::thread terminates the program.
CameraStream::~CameraStream() {
    std::lock_guard<std::mutex> lock(controlMutex_);
    running_.store(false);
    if (reader_.joinable()) reader_.join();
}

void CameraStream::start() {
    std::lock_guard<std::mutex> lock(controlMutex_);
    // Joinable with running_ false means the reader was told to end by the shutdown notice but not
    // yet joined. Assigning a new thread over it unjoined would terminate the program.
    if (reader_.joinable()) {
        if (running_.load()) throw std::runtime_error(device_->toString() + ": the camera is already started.");
        reader_.join();  // ended on its own: the camera went away
    }
    // Started here rather than on the reader, so that a camera that cannot stream (gone)
    // fails the caller. Running first: a shutdown notice from here on clears it.
    running_.store(true);
    if (!device_->dataStart(nullptr, nullptr, nullptr, &inivation::usbShutdownHandler, this)) {
        // Puts the flag back so that streaming() does not report a stream that never began.
        running_.store(false);
        if (departure_.gone() || device_->gone())
            throw std::system_error(std::make_error_code(std::errc::no_such_device),
                                    device_->toString() + ": failed to start getting data: the camera was unplugged");
        throw std::runtime_error(device_->toString() + ": failed to start getting data.");
    }
    // Reached only once the stream has started, so a joinable reader_ implies a started stream. If
    // a shutdown notice has already cleared running_, the loop body is skipped and the reader goes
    // straight to dataStop().
    reader_ = std::thread([this] { readerLoop(); });
}

void CameraStream::stop() {
    std::lock_guard<std::mutex> lock(controlMutex_);
    // Tests the thread rather than running_, so a stream that ended by itself is still joined and
    // reported below.
    if (!reader_.joinable())
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                device_->toString() + ": the camera is not started");
    // Must come before the join, or the reader would keep looping. The join then lasts until the
    // current dataGet() returns and its batch is written.
    running_.store(false);
    reader_.join();
    // The stream had ended already: the caller is told, not answered as if it had stopped it.
    if (departure_.gone())
        throw std::system_error(std::make_error_code(std::errc::no_such_device),
                                device_->toString() + ": the camera was unplugged: its stream had ended");
}

void CameraStream::readerLoop() {
    try {
        device_->configSet(access::moduleDataExchange, access::paramBlockingRead, 1);
    } catch (const std::exception& e) {
        // A refused setting is only logged; the reader carries on with the device as it is.
        std::cerr << e.what() << std::endl;
    }
    while (running_.load()) {
        std::unique_ptr<access::EventPacketContainer> container;
        try {
            container = device_->dataGet();
        } catch (const std::exception& e) {
            std::cerr << device_->toString() << ": " << e.what() << std::endl;
            continue;
        }
        // No container is not an error: the loop goes back to check running_ again.
        if (!container) continue;
        std::vector<camera::event::DvsEvent> events = polarityEvents(*container);
        if (!events.empty()) source_.writeOwned(std::move(events));
    }
    // Called by the reader after its last dataGet(), so the two never overlap here, and stop()
    // returns only after this call.
    if (!device_->dataStop()) std::cerr << device_->toString() << ": failed to stop getting data." << std::endl;
}

}  // namespace detail

// Takes no lock, since stop() holds controlMutex_ while it waits for the reader. The flag is
// cleared before the departure is reported.
void usbShutdownHandler(void* stream) {
    auto* self = static_cast<detail::CameraStream*>(stream);
    self->running_.store(false);
    self->departure_.report();
}

namespace {

// A failed read throws, so the initial 0 is never returned as if it were a setting.
std::uint32_t parameter(access::Device& device, std::uint8_t address) {
    std::uint32_t value = 0;
    if (!device.configGet(access::moduleBias, address, value))
        throw std::runtime_error(device.toString() + ": failed to get configuration parameter, modAddr=" +
                                 std::to_string(access::moduleBias) + ", paramAddr=" + std::to_string(address) + ".");
    return value;
}

void sendDefaultConfig(access::Device& device) {
    if (!device.sendDefaultConfig())
        throw std::runtime_error(device.toString() + ": failed to send default configuration.");
}

}  // namespace

Davis::Davis(const device::DeviceInfo& info)
    : Camera(std::uint16_t(deviceId.fetch_add(1)), access::deviceTypeDavis, info) {
    access::Device& device = stream().device();
    const access::InfoRecord record = device.infoGet();
    std::printf("%s --- ID: %d, Master: %d, DVS X: %d, DVS Y: %d, Logic: %d.\n", record.deviceString.c_str(),
                record.deviceID, record.deviceIsMaster, record.dvsSizeX, record.dvsSizeY, record.logicVersion);
    // The defaults go first so that the two bias values written below are applied on top of them.
    sendDefaultConfig(device);
    constexpr std::uint8_t pr = 8, prsf = 9;
    device.configSet(access::moduleBias, pr, access::biasCoarseFineGenerate({2, 116, true, false, true, true}));
    device.configSet(access::moduleBias, prsf, access::biasCoarseFineGenerate({1, 33, true, false, true, true}));
    // Read back from the device, so the line printed shows what it holds rather than what was
    // sent.
    const access::BiasCoarseFine prBias = access::biasCoarseFineParse(std::uint16_t(parameter(device, pr)));
    const access::BiasCoarseFine prsfBias = access::biasCoarseFineParse(std::uint16_t(parameter(device, prsf)));
    std::printf("New bias values --- PR-coarse: %d, PR-fine: %d, PRSF-coarse: %d, PRSF-fine: %d.\n",
                prBias.coarseValue, prBias.fineValue, prsfBias.coarseValue, prsfBias.fineValue);
    std::fflush(stdout);
}

DvXplorer::DvXplorer(const device::DeviceInfo& info)
    : Camera(std::uint16_t(deviceId.fetch_add(1)), access::deviceTypeDvXplorer, info) {
    access::Device& device = stream().device();
    const access::InfoRecord first = device.infoGet();
    const access::InfoRecord second = device.infoGet();
    std::printf("%s --- ID: %d, DVS X: %d, DVS Y: %d, Firmware: %d, Logic: %d.\n", second.deviceString.c_str(),
                second.deviceID, second.dvsSizeX, second.dvsSizeY, second.firmwareVersion, second.logicVersion);
    sendDefaultConfig(device);
    // The reader makes this same setting again each time it starts.
    device.configSet(access::moduleDataExchange, access::paramBlockingRead, 1);
    std::printf("%s --- ID: %d, Master: %d, DVS X: %d, DVS Y: %d, Logic: %d.\n", first.deviceString.c_str(),
                first.deviceID, first.deviceIsMaster, first.dvsSizeX, first.dvsSizeY, first.logicVersion);
    std::fflush(stdout);
}

}  // namespace camera::inivation
