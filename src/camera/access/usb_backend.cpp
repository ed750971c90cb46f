// The default back end: devices that speak the protocol of protocol.hpp over libusb
// (the simulated cameras and boards of the test infrastructure).
#include "camera/access/access.hpp"
#include "camera/access/protocol.hpp"
#include "usb/libusb_device.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace camera::access {

namespace {

constexpr int transferPeriodMs = 100;
constexpr std::chrono::milliseconds readWait{100};

// The cast restores the sign: bytes FF FF give 65535 as int and -1 as int16.
std::int16_t le16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | p[1] << 8); }

// Fills the record from a GET_INFO answer; false when the device does not answer.
bool queryInfo(usb::LibUSBDevice& usb, InfoRecord& info, std::string& model) {
    // Nine fixed bytes come first, which leaves up to 55 for the model name.
    std::vector<std::uint8_t> answer(64);
    const int got = usb.controlRead({protocol::requestIn, protocol::getInfo, 0, 0}, answer.begin(), answer.end(),
                                    transferPeriodMs);
    // Covers both a failed transfer and a short answer. It comes before any assignment, so on
    // false the caller's info and model are unchanged, which infoGet relies on.
    if (got < int(protocol::infoSize)) return false;
    info.firmwareVersion = le16(answer.data());
    info.logicVersion = le16(answer.data() + 2);
    info.deviceIsMaster = answer[4] != 0;
    info.dvsSizeX = le16(answer.data() + 5);
    info.dvsSizeY = le16(answer.data() + 7);
    // The name has no length field; it is whatever the device sent after the fixed part.
    model.assign(answer.begin() + protocol::infoSize, answer.begin() + got);
    return true;
}

// Model M with id 1, serial A7, bus 2 and address 5 reads "M ID-1 SN-A7 [2:5]".
std::string describe(const std::string& model, const InfoRecord& info) {
    return model + " ID-" + std::to_string(info.deviceID) + " SN-" + info.deviceSerialNumber + " [" +
           std::to_string(info.deviceUSBBusNumber) + ":" + std::to_string(info.deviceUSBDeviceAddress) + "]";
}

// A type may cover several products, so each product id is looked up in turn; type 4 takes two
// lookups. An unknown type has no products and gives an empty list.
std::vector<usb::AttachedDevice> attached(std::uint16_t deviceType) {
    std::vector<usb::AttachedDevice> found;
    for (std::uint16_t product : protocol::productIds(deviceType)) {
        auto list = usb::getDevicesWithVidPid(usb::VendorId{protocol::vendorId}, usb::ProductId{product});
        found.insert(found.end(), list.begin(), list.end());
    }
    return found;
}

}  // namespace

// The atomic flags may be read while the shutdown handler runs on its own thread. shutdownMutex
// guards the handler, its argument and the thread object. The buffer has no lock, so dataGet must
// not run on two threads at once.
struct Device::Impl {
    std::unique_ptr<usb::LibUSBDevice> usb;
    InfoRecord info;
    std::string model;
    std::atomic<bool> blocking{false};
    std::atomic<bool> streaming{false};
    std::atomic<bool> gone{false};
    std::vector<std::uint8_t> buffer;

    std::mutex shutdownMutex;
    Notify shutdown = nullptr;
    void* shutdownArg = nullptr;
    std::thread shutdownThread;

    // Sends one vendor request to the device; a negative result from the transfer is the failure
    // case, so a request without data also succeeds.
    bool control(std::uint8_t request, std::uint16_t value, const std::vector<std::uint8_t>& data = {}) {
        return usb->controlWrite({protocol::requestOut, request, value, 0}, data.begin(), data.end(),
                                 transferPeriodMs) >= 0;
    }

    // The stream ended without dataStop: tell the owner once, from a thread of our own.
    void deviceGone() {
        // The exchange lets just the first caller through, so the handler cannot be started twice.
        if (gone.exchange(true)) return;
        std::lock_guard<std::mutex> lock(shutdownMutex);
        // Handler and argument are captured by value, so the thread does not read the guarded
        // fields after the lock is released.
        if (shutdown != nullptr) shutdownThread = std::thread([f = shutdown, arg = shutdownArg] { f(arg); });
    }

    // Waits for a running shutdown handler. The thread is moved out under the lock but joined
    // after it is released, so a handler that itself ends up here is not blocked on the mutex.
    void joinShutdown() {
        std::thread finished;
        {
            std::lock_guard<std::mutex> lock(shutdownMutex);
            finished = std::move(shutdownThread);
        }
        // A handler that calls dataStop arrives here on its own thread, and a thread cannot join
        // itself. It is detached instead, because destroying a joinable std::thread terminates the
        // program.
        if (finished.joinable() && finished.get_id() != std::this_thread::get_id()) finished.join();
        else if (finished.joinable()) finished.detach();
    }
};

Device::Device(std::uint16_t deviceId, std::uint16_t deviceType, std::uint8_t busNumber, std::uint8_t deviceAddress,
               const std::string& serialNumber)
    : impl(std::make_unique<Impl>()) {
    // Bus 0, address 0 and an empty serial each match anything. The first matching device that
    // opens and answers is taken.
    for (const usb::AttachedDevice& candidate : attached(deviceType)) {
        if (busNumber != 0 && candidate.usb_bus_number != busNumber) continue;
        if (deviceAddress != 0 && candidate.usb_device_address != deviceAddress) continue;
        if (!serialNumber.empty() && candidate.serial_number != serialNumber) continue;
        try {
            auto usb = std::make_unique<usb::LibUSBDevice>(static_cast<std::uint16_t>(candidate.usb_bus_number),
                                                           static_cast<std::uint16_t>(candidate.usb_device_address));
            usb->setWaitLimit(readWait);
            InfoRecord info;
            // A device that opens but does not answer is passed over like one that fails to open.
            if (!queryInfo(*usb, info, impl->model)) continue;
            // The id is the caller's number and is not read from the device.
            info.deviceID = static_cast<std::int16_t>(deviceId);
            info.deviceSerialNumber = candidate.serial_number;
            info.deviceUSBBusNumber = static_cast<std::uint8_t>(candidate.usb_bus_number);
            info.deviceUSBDeviceAddress = static_cast<std::uint8_t>(candidate.usb_device_address);
            // Comes last because the text contains the id, serial, bus and address set above.
            info.deviceString = describe(impl->model, info);
            impl->info = info;
            impl->usb = std::move(usb);
            return;
        } catch (const std::exception&) {
            // Listed but not openable: try the next one.
        }
    }
    // Reached when nothing matched or when every match failed; the reasons of single candidates
    // are not reported.
    throw std::runtime_error("Failed to open USB device, id=" + std::to_string(deviceId) +
                             ", type=" + std::to_string(deviceType) + ", busNumber=" + std::to_string(busNumber) +
                             ", devAddress=" + std::to_string(deviceAddress) + ", serial=" + serialNumber + ".");
}

Device::~Device() {
    if (impl->streaming.load()) dataStop();
    // Needed even when no stream is active, because the Impl must not be destroyed with a joinable
    // thread in it.
    impl->joinShutdown();
}

InfoRecord Device::infoGet() const {
    // Starting from the stored record keeps the id, serial and bus position, which a GET_INFO
    // answer does not contain. If the device is gone or silent, the stored values are returned.
    InfoRecord fresh = impl->info;
    std::string model;
    if (!impl->gone.load() && queryInfo(*impl->usb, fresh, model)) fresh.deviceString = describe(model, fresh);
    return fresh;
}

// Uses the text stored at opening and causes no USB traffic, so error messages can name a device
// that no longer answers.
std::string Device::toString() const { return impl->info.deviceString; }

bool Device::sendDefaultConfig() { return impl->control(protocol::defaultConfig, 0); }

void Device::configSet(std::int8_t modAddr, std::uint8_t paramAddr, std::uint32_t param) {
    bool done = true;
    // This module is handled on the host: the blocking flag only changes how long dataGet waits,
    // and nothing is sent to the device.
    if (modAddr == moduleDataExchange) {
        if (paramAddr == paramBlockingRead) impl->blocking.store(param != 0);
    } else {
        // Low byte first: 0x01020304 is sent as 04 03 02 01.
        std::vector<std::uint8_t> data{std::uint8_t(param), std::uint8_t(param >> 8), std::uint8_t(param >> 16),
                                       std::uint8_t(param >> 24)};
        done = impl->control(protocol::configSet, protocol::configAddress(modAddr, paramAddr), data);
    }
    if (!done)
        throw std::runtime_error(toString() + ": failed to set configuration parameter, modAddr=" +
                                 std::to_string(modAddr) + ", paramAddr=" + std::to_string(paramAddr) +
                                 ", param=" + std::to_string(param) + ".");
}

bool Device::configGet(std::int8_t modAddr, std::uint8_t paramAddr, std::uint32_t& value) const {
    // Answered from the host's flag, mirroring configSet. Whenever the result is false, value is
    // left as it was.
    if (modAddr == moduleDataExchange) {
        if (paramAddr != paramBlockingRead) return false;
        value = impl->blocking.load() ? 1 : 0;
        return true;
    }
    std::vector<std::uint8_t> answer(4);
    const int got = impl->usb->controlRead(
        {protocol::requestIn, protocol::configGet, protocol::configAddress(modAddr, paramAddr), 0}, answer.begin(),
        answer.end(), transferPeriodMs);
    // Anything but four bytes, including a negative error result, is no usable value.
    if (got != 4) return false;
    value = std::uint32_t(answer[0]) | std::uint32_t(answer[1]) << 8 | std::uint32_t(answer[2]) << 16 |
            std::uint32_t(answer[3]) << 24;
    return true;
}

// The two packet count handlers are not used here; the caller has to poll dataGet.
bool Device::dataStart(Notify, Notify, void*, Notify shutdown, void* shutdownArg) {
    // A device once marked gone cannot be started again through this object; a new Device has to
    // be opened.
    if (impl->streaming.load() || impl->gone.load()) return false;
    // An earlier handler must have finished before its function and argument are replaced.
    impl->joinShutdown();
    {
        std::lock_guard<std::mutex> lock(impl->shutdownMutex);
        impl->shutdown = shutdown;
        impl->shutdownArg = shutdownArg;
    }
    if (!impl->control(protocol::dataStart, 0)) return false;
    // Set only after the device has accepted the start, so a refused start leaves dataGet
    // returning null and the stored handler uncalled.
    impl->streaming.store(true);
    return true;
}

// Asks the USB layer as well, since impl->gone is set only when dataGet runs into a failure.
bool Device::gone() const { return impl->gone.load() || impl->usb->gone(); }

std::unique_ptr<EventPacketContainer> Device::dataGet() {
    if (!impl->streaming.load() || impl->gone.load()) return nullptr;
    // A container arrives in one transfer, so the buffer has to offer the largest size each time.
    // After the first call the resize changes nothing.
    impl->buffer.resize(protocol::maxContainerBytes);
    // Without blocking the wait is 1 ms and not 0, because libusb takes a timeout of 0 as no
    // limit.
    const int got = impl->usb->bulkRead(protocol::dataEndpoint, impl->buffer.begin(), impl->buffer.end(),
                                        impl->blocking.load() ? transferPeriodMs : 1);
    if (got < 0) {
        // Nothing within the wait, or the device is gone: only the latter fails a request.
        InfoRecord probe;
        std::string model;
        // The probe's answer is discarded; only whether one came matters. A quiet camera still
        // answers and the stream goes on, while a failed query starts the shutdown handler.
        if (!queryInfo(*impl->usb, probe, model)) impl->deviceGone();
        return nullptr;
    }
    // An empty transfer carries no container, and decodeContainer would throw on it for lack of a
    // packet count.
    if (got == 0) return nullptr;
    // A malformed container leaves here as the decoder's std::runtime_error, with the stream still
    // marked as running.
    return decodeContainer(impl->buffer.data(), std::size_t(got));
}

bool Device::dataStop() {
    // The exchange makes sure that one caller alone sends the stop request, and dataGet calls
    // begun after it return null.
    if (!impl->streaming.exchange(false)) return false;
    // A device that is gone gets no request and counts as stopped.
    const bool stopped = impl->gone.load() || impl->control(protocol::dataStop, 0);
    impl->joinShutdown();
    return stopped;
}

bool Device::sendConfigWords(std::int8_t modAddr, std::uint8_t paramAddr, const std::vector<std::uint32_t>& words) {
    // Splits the list into requests of up to 1024 words: 1500 words go out as 1024 and 476. Each
    // part carries the same address and no offset, so data that depends on position needs its own
    // addressing, as writeFpgaMemory does. An empty list sends nothing and returns true.
    for (std::size_t at = 0; at < words.size(); at += protocol::maxWordsPerRequest) {
        const std::size_t end = std::min(words.size(), at + protocol::maxWordsPerRequest);
        std::vector<std::uint8_t> data;
        data.reserve((end - at) * 4);
        for (std::size_t i = at; i < end; ++i)
            for (int b = 0; b < 4; ++b) data.push_back(std::uint8_t(words[i] >> (8 * b)));
        // Parts already sent stay in effect when a later one fails.
        if (!impl->control(protocol::configWords, protocol::configAddress(modAddr, paramAddr), data)) return false;
    }
    return true;
}

std::vector<DiscoveryResult> discover(std::int16_t deviceType) {
    std::vector<DiscoveryResult> results;
    for (std::uint16_t type : {deviceTypeOskel1, deviceTypeDavis, deviceTypeDvXplorer}) {
        // A device type of -1 selects all the types in the list.
        if (deviceType != -1 && deviceType != type) continue;
        for (const usb::AttachedDevice& candidate : attached(type)) {
            DiscoveryResult result;
            result.deviceType = type;
            // Filled in before opening, so a device that cannot be opened is still listed with its
            // serial and position.
            result.info.deviceSerialNumber = candidate.serial_number;
            result.info.deviceUSBBusNumber = static_cast<std::uint8_t>(candidate.usb_bus_number);
            result.info.deviceUSBDeviceAddress = static_cast<std::uint8_t>(candidate.usb_device_address);
            try {
                // Opened just for this query; the local object ends with the try block, before the
                // next candidate is tried.
                usb::LibUSBDevice usb(static_cast<std::uint16_t>(candidate.usb_bus_number),
                                      static_cast<std::uint16_t>(candidate.usb_device_address));
                usb.setWaitLimit(readWait);
                std::string model;
                result.errorOpen = !queryInfo(usb, result.info, model);
                if (!result.errorOpen) result.info.deviceString = describe(model, result.info);
            } catch (const std::exception&) {
                // One device that fails to open marks its own entry and does not end the search.
                result.errorOpen = true;
            }
            results.push_back(std::move(result));
        }
    }
    return results;
}

}  // namespace camera::access
