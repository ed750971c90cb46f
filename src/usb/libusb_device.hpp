// The only direct user of libusb: one opened USB device with its own context and event
// thread, blocking control and bulk transfers, and enumeration by vendor and product id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

namespace usb {

enum class VendorId : std::uint16_t {};
enum class ProductId : std::uint16_t {};

struct USBSetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
};

// bmRequestType of vendor requests.
inline constexpr std::uint8_t vendorOut = 0x40, vendorIn = 0xC0;

using ByteIterator = std::vector<std::uint8_t>::iterator;
using ConstByteIterator = std::vector<std::uint8_t>::const_iterator;

// Transfer results: 0 or more is the number of data bytes moved; -1 a transfer that ended
// without completing (error, stall, unplugged device, cancelled or out of time with nothing
// moved); any other negative value the libusb error of a transfer that could not be
// submitted. Transfers never throw for USB reasons.
//
// The time-out of a call is the period after which an unanswered transfer is issued again
// (for the part not yet moved, so nothing is lost or sent twice). Each call waits at most
// the device's wait limit in total, and cancelTransfers() ends every call in flight.
class LibUSBDevice {
public:
    static constexpr std::chrono::milliseconds defaultWaitLimit{10000};

    LibUSBDevice(std::uint16_t busNumber, std::uint16_t deviceAddress);
    LibUSBDevice(const LibUSBDevice&) = delete;
    LibUSBDevice& operator=(const LibUSBDevice&) = delete;
    virtual ~LibUSBDevice();

    int controlRead(const USBSetupPacket& setup, ByteIterator first, ByteIterator last, int timeoutMs);
    int controlWrite(const USBSetupPacket& setup, ConstByteIterator first, ConstByteIterator last, int timeoutMs);
    int bulkRead(std::uint8_t endpoint, ByteIterator first, ByteIterator last, int timeoutMs);
    int bulkWrite(std::uint8_t endpoint, ConstByteIterator first, ConstByteIterator last, int timeoutMs);

    // Ends every transfer in flight now; they return what they moved so far, or -1.
    void cancelTransfers();
    void setWaitLimit(std::chrono::milliseconds limit) { waitLimitMs.store(limit.count()); }
    std::chrono::milliseconds getWaitLimit() const { return std::chrono::milliseconds(waitLimitMs.load()); }
    // True once a transfer found the device no longer there (unplugged or reset): no
    // transfer will succeed on this handle any more.
    bool gone() const { return gone_.load(); }

    struct Transfer;  // one blocking call in flight

private:
    void initializeUSB(std::uint16_t busNumber, std::uint16_t deviceAddress);
    int transfer(unsigned char endpoint, unsigned char type, std::vector<std::uint8_t>& buffer,
                 std::size_t dataOffset, int timeoutMs);
    void forget(const std::shared_ptr<Transfer>& transfer);

    std::thread eventThread;
    std::atomic<bool> running{true};
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;

    std::atomic<std::int64_t> waitLimitMs{defaultWaitLimit.count()};
    std::atomic<bool> gone_{false};
    std::mutex inFlightMutex;
    std::set<std::shared_ptr<Transfer>> inFlight;

    friend void completeTransfer(::libusb_transfer* transfer);
};

void eventThreadFunc(libusb_context* context, std::atomic<bool>& running);

// What a negative transfer result means, in words ("the transfer did not complete" for -1,
// libusb's description of its error codes).
std::string transferErrorText(int result);

// An enumerated device: where it is attached, and its serial number ("" when it has none or
// could not be opened to read it).
struct AttachedDevice {
    std::string serial_number;
    std::uint32_t usb_bus_number = 0;
    std::uint32_t usb_device_address = 0;
};

// The attached devices with this vendor and product id, in enumeration order.
std::vector<AttachedDevice> getDevicesWithVidPid(VendorId vendorId, ProductId productId);
// True while a device is enumerated at this bus number and device address.
bool isAttached(std::uint16_t busNumber, std::uint16_t deviceAddress);
libusb_device* findDeviceInList(std::uint16_t busNumber, std::uint16_t deviceAddress, libusb_device** list,
                                std::ptrdiff_t count);

}  // namespace usb
