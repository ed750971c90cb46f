/*
 * Opens a mirel board on USB, brings its chip up and measures three supplies through I2C monitors.
 * Requests and answers are decoupled: measure issues a read and notes the time, replies reach each
 * driver's queue through the link dispatcher, and readMeasurements later drains the queues and
 * turns the values into measurements. Both sides share the pending lists under measureMutex. The
 * dispatch entries have to be in place before the transfer thread starts.
 */
#include "mirel/dev_kit.hpp"

#include "device/log.hpp"
#include "device/usb_identities.hpp"
#include "mother_board/mother_board.hpp"
#include "usb/libusb_device.hpp"

#include <sstream>

namespace mirel {

namespace {

log4cpp::Category& discovererLog = device::logCategory("mirel::MirelDiscoverer");
log4cpp::Category& kitLog = device::logCategory("mirel::MirelDevKit");

// Ownership is nested: the FX3 device takes over the USB device, and the caller owns the FX3
// device.
std::unique_ptr<fxtree::FxTreeDevice> openBoard(const device::DeviceInfo& info) {
    return std::make_unique<fxtree::FxTreeDevice>(
        std::make_unique<usb::LibUSBDevice>(motherBoard::usbLocation(info.usb_bus_number, "bus number"),
                                            motherBoard::usbLocation(info.usb_device_address, "device address")));
}

}  // namespace

std::vector<event::Measurement> event::decodeMonitorData(
    std::uint8_t channel, const std::vector<plexo::monitor::ina226::OutputEvent>& values) {
    namespace ina226 = plexo::monitor::ina226;
    std::vector<Measurement> measurements;
    for (const auto& value : values) {
        if (const auto* v = std::get_if<ina226::BusVoltageValue>(&value))
            measurements.emplace_back(VoltageMeasurement{channel, v->value});
        else if (const auto* c = std::get_if<ina226::CurrentValue>(&value))
            measurements.emplace_back(CurrentMeasurement{channel, c->value});
        else if (const auto* p = std::get_if<ina226::PowerValue>(&value))
            measurements.emplace_back(PowerMeasurement{channel, p->value});
    }
    return measurements;
}

MirelDevKit::MirelDevKit(const device::DeviceInfo& info)
    : kit(openBoard(info)),
      monitors{{{MonitorIds::ram, Channels::ram, "RAM", kit.getI2cMaster()},
                {MonitorIds::logic, Channels::logic, "logic", kit.getI2cMaster()},
                {MonitorIds::io, Channels::io, "I/O", kit.getI2cMaster()}}} {
    // Replies are routed by I2C address, so each monitor's queue is registered before init()
    // starts the transfer thread.
    auto& links = kit.getI2cMaster().getLinkDispatcher();
    for (auto& monitor : monitors)
        links.setDispatchEntry(monitor.driver.i2cAddress, plexo::enqueueInto(monitor.driver.getRxQueue()));
    init();
}

void MirelDevKit::init() {
    // The thread starts first, so the chip start-up and the monitor set-up below are issued while
    // transfers are already running.
    kit.startReaderWriter();
    kit.getModel().init();
    monitorInit();
}

void MirelDevKit::monitorInit() {
    plexo::monitor::ina226::Configuration configuration;
    configuration.operatingMode = 7;
    configuration.vShuntConversionTime = 0;
    configuration.vBusConversionTime = 0;
    configuration.averagingMode = 1;
    for (auto& monitor : monitors) {
        monitor.driver.configure(configuration);
        monitor.driver.calibrateForMaximumAccuracy(shuntOhms);
    }
}

void MirelDevKit::measure(MonitorIndex index, void (Ina226::*issue)()) {
    // Issuing and noting the time form one step under the lock. Otherwise readMeasurements could
    // take the answer before its request is listed, and the entry added afterwards would wait for
    // a reply already consumed.
    std::lock_guard<std::mutex> lock(measureMutex);
    Monitor& monitor = monitors[index];
    (monitor.driver.*issue)();
    // Added only after the issue call returned, so a call that throws leaves no request to wait
    // for.
    monitor.pending.push_back(std::chrono::steady_clock::now());
}

std::vector<event::Measurement> MirelDevKit::readMeasurements() {
    std::lock_guard<std::mutex> lock(measureMutex);
    std::vector<event::Measurement> result;
    const auto now = std::chrono::steady_clock::now();
    for (auto& monitor : monitors) {
        const auto values = monitor.driver.read();
        if (!values.empty()) monitor.silent = false;
        // Answers are matched to requests by count, oldest first: three pending requests and two
        // values leave the newest one. The empty test covers more values than requests.
        for (std::size_t i = 0; i < values.size() && !monitor.pending.empty(); ++i) monitor.pending.pop_front();
        const auto measurements = event::decodeMonitorData(monitor.channel, values);
        result.insert(result.end(), measurements.begin(), measurements.end());
        // The front entry is the oldest, so testing it alone is enough. An age of exactly 2000 ms
        // still counts as in time.
        if (monitor.pending.empty() || now - monitor.pending.front() <= replyLimit) continue;
        if (!monitor.silent) {
            std::ostringstream text;
            // The stream returns to decimal after the address, so logic shows as 0x41 while the
            // request count stays decimal.
            text << "The INA226 monitor of the " << monitor.supply << " supply (I2C address 0x" << std::hex
                 << monitor.driver.i2cAddress << std::dec << ") left " << monitor.pending.size()
                 << " request(s) unanswered for more than " << replyLimit.count() << " ms.";
            kitLog.warn(text.str());
            monitor.silent = true;
        }
        // Runs whether or not a warning was written, so the limit starts afresh with the next
        // request.
        monitor.pending.clear();
    }
    return result;
}

MirelDiscoverer::MirelDiscoverer()
    : UsbDiscoverer(device::usb_ids::fx3VendorId, device::usb_ids::devKitProductId, MIREL_BOARD_NAME) {}

std::vector<device::DeviceInfo> MirelDiscoverer::getDevices() const {
    discovererLog.debug("getDevices");
    auto devices = UsbDiscoverer::getDevices();
    for (const auto& info : devices)
        discovererLog.debug("getDevices USB Bus Number:" + std::to_string(info.usb_bus_number) +
                            " Serial:" + info.serial_number);
    return devices;
}

}  // namespace mirel
