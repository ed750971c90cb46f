// The camera library back end (-DVELTO_WITH_LIBCAER=ON): the same surface over the
// library's plain function interface. Not built by default.
#include "camera/access/access.hpp"

#include <libcaer/devices/davis.h>
#include <libcaer/devices/device_discover.h>
#include <libcaer/devices/dvxplorer.h>
#include <libcaer/libcaer.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace camera::access {

namespace {

// The DAVIS and DVXplorer info structs are separate types with like-named fields, so callers pass
// the values one by one. A null text becomes an empty string, because a std::string must not be
// assigned a null pointer.
void fill(InfoRecord& record, std::int16_t id, const char* serial, std::uint8_t bus, std::uint8_t address,
          const char* text, std::int16_t firmware, std::int16_t logic, bool master, std::int16_t x, std::int16_t y) {
    record.deviceID = id;
    record.deviceSerialNumber = serial;
    record.deviceUSBBusNumber = bus;
    record.deviceUSBDeviceAddress = address;
    record.deviceString = text != nullptr ? text : "";
    record.firmwareVersion = firmware;
    record.logicVersion = logic;
    record.deviceIsMaster = master;
    record.dvsSizeX = x;
    record.dvsSizeY = y;
}

}  // namespace

// The handle is owned from a successful caerDeviceOpen until the destructor closes it. The type is
// kept because the library has a separate info call for each kind of device.
struct Device::Impl {
    caerDeviceHandle handle = nullptr;
    std::uint16_t type = 0;
    std::int16_t id = 0;
    bool streaming = false;
};

Device::Device(std::uint16_t deviceId, std::uint16_t deviceType, std::uint8_t busNumber, std::uint8_t deviceAddress,
               const std::string& serialNumber)
    : impl(std::make_unique<Impl>()) {
    // The library reads a null serial as no restriction, while an empty string would be a serial
    // to compare against.
    impl->handle = caerDeviceOpen(deviceId, deviceType, busNumber, deviceAddress,
                                  serialNumber.empty() ? nullptr : serialNumber.c_str());
    // Throwing here skips the destructor, which is right since there is no handle to close; the
    // unique_ptr still frees the Impl.
    if (impl->handle == nullptr)
        throw std::runtime_error("Failed to open USB device, id=" + std::to_string(deviceId) +
                                 ", type=" + std::to_string(deviceType) + ", busNumber=" + std::to_string(busNumber) +
                                 ", devAddress=" + std::to_string(deviceAddress) + ", serial=" + serialNumber + ".");
    impl->type = deviceType;
    impl->id = static_cast<std::int16_t>(deviceId);
}

// The data stream has to end before the handle closes, because the library's transfers run on that
// handle.
Device::~Device() {
    if (impl->streaming) caerDeviceDataStop(impl->handle);
    caerDeviceClose(&impl->handle);
}

// The stored type picks the matching library call. For any other type the record keeps its
// defaults apart from the id set first.
InfoRecord Device::infoGet() const {
    InfoRecord record;
    record.deviceID = impl->id;
    if (impl->type == deviceTypeDavis) {
        const caer_davis_info i = caerDavisInfoGet(impl->handle);
        fill(record, i.deviceID, i.deviceSerialNumber, i.deviceUSBBusNumber, i.deviceUSBDeviceAddress, i.deviceString,
             i.firmwareVersion, i.logicVersion, i.deviceIsMaster, i.dvsSizeX, i.dvsSizeY);
    } else if (impl->type == deviceTypeDvXplorer) {
        const caer_dvx_info i = caerDVXplorerInfoGet(impl->handle);
        fill(record, i.deviceID, i.deviceSerialNumber, i.deviceUSBBusNumber, i.deviceUSBDeviceAddress, i.deviceString,
             i.firmwareVersion, i.logicVersion, i.deviceIsMaster, i.dvsSizeX, i.dvsSizeY);
    }
    return record;
}

std::string Device::toString() const { return infoGet().deviceString; }

bool Device::sendDefaultConfig() { return caerDeviceSendDefaultConfig(impl->handle); }

// The message names the device through toString, which in this back end asks the library for the
// info anew.
void Device::configSet(std::int8_t modAddr, std::uint8_t paramAddr, std::uint32_t param) {
    if (!caerDeviceConfigSet(impl->handle, modAddr, paramAddr, param))
        throw std::runtime_error(toString() + ": failed to set configuration parameter, modAddr=" +
                                 std::to_string(modAddr) + ", paramAddr=" + std::to_string(paramAddr) +
                                 ", param=" + std::to_string(param) + ".");
}

bool Device::configGet(std::int8_t modAddr, std::uint8_t paramAddr, std::uint32_t& value) const {
    return caerDeviceConfigGet(impl->handle, modAddr, paramAddr, &value);
}

bool Device::dataStart(Notify increase, Notify decrease, void* notifyArg, Notify shutdown, void* shutdownArg) {
    // The flag takes the library's answer; dataStop and the destructor consult it before they stop
    // anything.
    impl->streaming = caerDeviceDataStart(impl->handle, increase, decrease, notifyArg, shutdown, shutdownArg);
    return impl->streaming;
}

// Turns the library's container into one that owns its bytes, so the result does not depend on
// library memory. Null means that the library had no container to hand over.
std::unique_ptr<EventPacketContainer> Device::dataGet() {
    caerEventPacketContainer raw = caerDeviceDataGet(impl->handle);
    if (raw == nullptr) return nullptr;
    auto container = std::make_unique<EventPacketContainer>();
    const std::int32_t count = caerEventPacketContainerGetEventPacketsNumber(raw);
    for (std::int32_t n = 0; n < count; ++n) {
        caerEventPacketHeader h = caerEventPacketContainerGetEventPacket(raw, n);
        if (h == nullptr) {
            // An empty slot is kept as a null pointer so that later packets hold their index: with
            // slot 1 of 3 empty, the result still has three entries and the last stays at index 2.
            container->packets.emplace_back();
            continue;
        }
        PacketHeader header;
        // The library's getters convert from the little-endian packet layout to host order, which
        // reading the header's bytes directly would not do on every host.
        header.eventType = caerEventPacketHeaderGetEventType(h);
        header.eventSource = caerEventPacketHeaderGetEventSource(h);
        header.eventSize = caerEventPacketHeaderGetEventSize(h);
        header.eventTSOffset = caerEventPacketHeaderGetEventTSOffset(h);
        header.eventTSOverflow = caerEventPacketHeaderGetEventTSOverflow(h);
        header.eventCapacity = caerEventPacketHeaderGetEventCapacity(h);
        header.eventNumber = caerEventPacketHeaderGetEventNumber(h);
        header.eventValid = caerEventPacketHeaderGetEventValid(h);
        // Events follow the header without a gap, so the first one starts at the header size.
        const auto* events = reinterpret_cast<const std::uint8_t*>(h) + CAER_EVENT_PACKET_HEADER_SIZE;
        // Only the events in use are copied, not the reserved capacity: 3 events of 8 bytes give
        // 24 bytes even if the capacity is 64. The header keeps that capacity, so it must not be
        // used to bound reads of the copy. Widening both factors first keeps the product out of
        // 32-bit arithmetic.
        std::vector<std::uint8_t> bytes(events, events + std::size_t(header.eventNumber) * std::size_t(header.eventSize));
        container->packets.push_back(std::make_shared<const EventPacket>(header, std::move(bytes)));
    }
    // This frees the packets along with their container, so it has to come after the last use of
    // h.
    caerEventPacketContainerFree(raw);
    return container;
}

// The library tells a departure only to a stream's shutdown handler.
bool Device::gone() const { return false; }

bool Device::dataStop() {
    if (!impl->streaming) return false;
    // Cleared before the library call, so a second dataStop, or the destructor afterwards, does
    // not stop the stream again whatever the library answers.
    impl->streaming = false;
    return caerDeviceDataStop(impl->handle);
}

// Word lists have no route through this back end, so oskel1's sendChipWords and writePoissonRate
// report false with it.
bool Device::sendConfigWords(std::int8_t, std::uint8_t, const std::vector<std::uint32_t>&) { return false; }

std::vector<DiscoveryResult> discover(std::int16_t deviceType) {
    caerDeviceDiscoveryResult found = nullptr;
    const ssize_t count = caerDeviceDiscover(deviceType, &found);
    // A negative count is an error, while 0 is a valid answer and gives an empty list.
    if (count < 0) throw std::runtime_error("Device discovery failed.");
    std::vector<DiscoveryResult> results;
    for (ssize_t n = 0; n < count; ++n) {
        DiscoveryResult result;
        result.deviceType = found[n].deviceType;
        // A device that was seen but could not be opened still gets an entry, marked by this flag.
        result.errorOpen = found[n].deviceErrorOpen;
        if (found[n].deviceType == deviceTypeDavis) {
            // deviceInfo is a union, so the device type has to be checked before one of its
            // members is read. Other types are listed with a default info record.
            const caer_davis_info& i = found[n].deviceInfo.davisInfo;
            fill(result.info, i.deviceID, i.deviceSerialNumber, i.deviceUSBBusNumber, i.deviceUSBDeviceAddress,
                 i.deviceString, i.firmwareVersion, i.logicVersion, i.deviceIsMaster, i.dvsSizeX, i.dvsSizeY);
        } else if (found[n].deviceType == deviceTypeDvXplorer) {
            const caer_dvx_info& i = found[n].deviceInfo.dvXplorerInfo;
            fill(result.info, i.deviceID, i.deviceSerialNumber, i.deviceUSBBusNumber, i.deviceUSBDeviceAddress,
                 i.deviceString, i.firmwareVersion, i.logicVersion, i.deviceIsMaster, i.dvsSizeX, i.dvsSizeY);
        }
        results.push_back(std::move(result));
    }
    // The library allocates the array with the C allocator and leaves it to the caller, hence free
    // and not delete. The results must be complete by then.
    std::free(found);
    return results;
}

}  // namespace camera::access
