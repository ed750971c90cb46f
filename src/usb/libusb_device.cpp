#include "usb/libusb_device.hpp"

#include <libusb.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace usb {

using Clock = std::chrono::steady_clock;

struct LibUSBDevice::Transfer {
    LibUSBDevice* device = nullptr;
    libusb_transfer* xfer = nullptr;
    std::vector<std::uint8_t> buffer;  // private: a call that gives up never leaves libusb a caller's memory
    std::size_t dataOffset = 0;        // 8 for control transfers (the setup stage)
    bool bulk = false;
    int periodMs = 0;                  // re-issue period
    Clock::time_point deadline;
    std::size_t moved = 0;             // bulk bytes moved by earlier submissions
    std::shared_ptr<Transfer> self;    // keeps the record alive while libusb holds it

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool cancelled = false;
    int result = -1;
};

namespace {

int remainingMs(const LibUSBDevice::Transfer& t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Submission time-out: the re-issue period, cut to the time left (libusb's 0 means none).
unsigned submitTimeout(const LibUSBDevice::Transfer& t) {
    const int left = std::max(remainingMs(t), 1);
    return static_cast<unsigned>(t.periodMs > 0 ? std::min(t.periodMs, left) : left);
}

}  // namespace

// Runs on the device's event thread.
void completeTransfer(libusb_transfer* xfer) {
    auto* t = static_cast<LibUSBDevice::Transfer*>(xfer->user_data);
    std::shared_ptr<LibUSBDevice::Transfer> keep;
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        const int actual = std::max(xfer->actual_length, 0);
        int result = -1;
        bool finish = true;
        switch (xfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            result = static_cast<int>(t->moved) + actual;
            break;
        case LIBUSB_TRANSFER_TIMED_OUT:
        case LIBUSB_TRANSFER_CANCELLED:
            if (t->bulk) t->moved += static_cast<std::size_t>(actual);
            if (xfer->status == LIBUSB_TRANSFER_TIMED_OUT && !t->cancelled && remainingMs(*t) > 0 &&
                t->device->running.load() && t->moved < t->buffer.size()) {
                // Issue again for the part not yet moved.
                xfer->buffer = t->buffer.data() + t->moved;
                xfer->length = static_cast<int>(t->buffer.size() - t->moved);
                xfer->timeout = submitTimeout(*t);
                if (!t->bulk) {
                    xfer->buffer = t->buffer.data();
                    xfer->length = static_cast<int>(t->buffer.size());
                }
                if (libusb_submit_transfer(xfer) == 0) {
                    finish = false;
                    break;
                }
            }
            result = t->moved > 0 ? static_cast<int>(t->moved) : -1;
            break;
        default:  // error, stall, no device, overflow
            if (xfer->status == LIBUSB_TRANSFER_NO_DEVICE) t->device->gone_.store(true);
            result = -1;
            break;
        }
        if (!finish) return;
        t->result = result;
        t->done = true;
        t->xfer = nullptr;
        keep = std::move(t->self);
    }
    libusb_free_transfer(xfer);
    t->finished.notify_all();
    keep->device->forget(keep);
}

static void LIBUSB_CALL blockingControlReadCallback(libusb_transfer* xfer) { completeTransfer(xfer); }
static void LIBUSB_CALL blockingBulkReadCallback(libusb_transfer* xfer) { completeTransfer(xfer); }
static void LIBUSB_CALL blockingWriteCallback(libusb_transfer* xfer) { completeTransfer(xfer); }

void eventThreadFunc(libusb_context* context, std::atomic<bool>& running) {
    while (running.load()) {
        timeval tv{0, 200000};
        libusb_handle_events_timeout_completed(context, &tv, nullptr);
    }
}

LibUSBDevice::LibUSBDevice(std::uint16_t busNumber, std::uint16_t deviceAddress) {
    running.store(true);
    initializeUSB(busNumber, deviceAddress);
    eventThread = std::thread(eventThreadFunc, context, std::ref(running));
}

void LibUSBDevice::initializeUSB(std::uint16_t busNumber, std::uint16_t deviceAddress) {
    if (libusb_init(&context) != 0) {
        context = nullptr;
        throw std::runtime_error("Failed to initialize LibUSB context");
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        libusb_exit(context);
        context = nullptr;
        throw std::runtime_error("No devices");
    }
    libusb_device* found = findDeviceInList(busNumber, deviceAddress, list, count);
    if (!found) {
        libusb_free_device_list(list, 1);
        libusb_exit(context);
        context = nullptr;
        throw std::runtime_error("Device not found");
    }
    const int r = libusb_open(found, &handle);
    libusb_free_device_list(list, 1);
    if (r != 0) {
        handle = nullptr;
        libusb_exit(context);
        context = nullptr;
        throw std::runtime_error("libusb_open returned error " + std::to_string(r) + " opening device");
    }
    if (libusb_kernel_driver_active(handle, 0) == 1) libusb_detach_kernel_driver(handle, 0);
    if (libusb_claim_interface(handle, 0) < 0) {
        libusb_close(handle);
        handle = nullptr;
        libusb_exit(context);
        context = nullptr;
        throw std::runtime_error("Error claiming interface");
    }
}

LibUSBDevice::~LibUSBDevice() {
    running.store(false, std::memory_order_seq_cst);
    // Calls still in flight end now instead of waiting for a board that may never answer.
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (true) {
        cancelTransfers();
        {
            std::lock_guard<std::mutex> lock(inFlightMutex);
            if (inFlight.empty()) break;
        }
        if (Clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    libusb_close(handle);
    libusb_interrupt_event_handler(context);
    if (eventThread.joinable()) eventThread.join();
    libusb_exit(context);
}

void LibUSBDevice::cancelTransfers() {
    std::vector<std::shared_ptr<Transfer>> current;
    {
        std::lock_guard<std::mutex> lock(inFlightMutex);
        current.assign(inFlight.begin(), inFlight.end());
    }
    for (auto& t : current) {
        std::lock_guard<std::mutex> lock(t->mutex);
        if (t->done || !t->xfer) continue;
        t->cancelled = true;
        libusb_cancel_transfer(t->xfer);
    }
}

void LibUSBDevice::forget(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard<std::mutex> lock(inFlightMutex);
    inFlight.erase(transfer);
}

int LibUSBDevice::transfer(unsigned char endpoint, unsigned char type, std::vector<std::uint8_t>& buffer,
                           std::size_t dataOffset, int timeoutMs) {
    if (buffer.size() > static_cast<std::size_t>(INT_MAX)) return LIBUSB_ERROR_INVALID_PARAM;
    auto t = std::make_shared<Transfer>();
    t->device = this;
    t->buffer.swap(buffer);
    t->dataOffset = dataOffset;
    t->bulk = type == LIBUSB_TRANSFER_TYPE_BULK;
    t->periodMs = timeoutMs;
    const auto limit = getWaitLimit();
    t->deadline = Clock::now() + limit;
    t->xfer = libusb_alloc_transfer(0);
    if (!t->xfer) {
        buffer.swap(t->buffer);
        return LIBUSB_ERROR_NO_MEM;
    }
    libusb_transfer_cb_fn callback = blockingWriteCallback;
    if (type == LIBUSB_TRANSFER_TYPE_CONTROL && dataOffset > 0 && (t->buffer[0] & LIBUSB_ENDPOINT_IN))
        callback = blockingControlReadCallback;
    else if (t->bulk && (endpoint & LIBUSB_ENDPOINT_IN))
        callback = blockingBulkReadCallback;
    libusb_transfer* xfer = t->xfer;
    xfer->dev_handle = handle;
    xfer->endpoint = endpoint;
    xfer->type = type;
    xfer->timeout = submitTimeout(*t);
    xfer->buffer = t->buffer.data();
    xfer->length = static_cast<int>(t->buffer.size());
    xfer->callback = callback;
    xfer->user_data = t.get();
    xfer->num_iso_packets = 0;
    {
        std::lock_guard<std::mutex> lock(inFlightMutex);
        inFlight.insert(t);
    }
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->self = t;
        const int r = libusb_submit_transfer(xfer);
        if (r != 0) {
            t->self.reset();
            t->xfer = nullptr;
            t->done = true;
            libusb_free_transfer(xfer);
        }
        if (r != 0) {
            if (r == LIBUSB_ERROR_NO_DEVICE) gone_.store(true);
            forget(t);
            buffer.swap(t->buffer);
            return r;
        }
    }
    std::unique_lock<std::mutex> lock(t->mutex);
    // The callback normally ends the call within the wait limit; the margin covers a board
    // that ignores cancellation, after which the call gives up and leaves the record to libusb.
    const auto grace = std::chrono::seconds(2);
    if (!t->finished.wait_until(lock, t->deadline + grace, [&] { return t->done; })) {
        t->cancelled = true;
        if (t->xfer) libusb_cancel_transfer(t->xfer);
        if (!t->finished.wait_for(lock, grace, [&] { return t->done; })) return -1;
    }
    buffer.swap(t->buffer);
    return t->result;
}

int LibUSBDevice::controlRead(const USBSetupPacket& setup, ByteIterator first, ByteIterator last, int timeoutMs) {
    const auto n = static_cast<std::size_t>(std::distance(first, last));
    if (n > 0xFFFF) return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<std::uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + n, 0);
    libusb_fill_control_setup(buffer.data(), setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                              static_cast<std::uint16_t>(n));
    const int r = transfer(0, LIBUSB_TRANSFER_TYPE_CONTROL, buffer, LIBUSB_CONTROL_SETUP_SIZE, timeoutMs);
    if (r > 0 && buffer.size() == LIBUSB_CONTROL_SETUP_SIZE + n) {
        const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(r), n);
        std::copy_n(buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE, count, first);
    }
    return r;
}

int LibUSBDevice::controlWrite(const USBSetupPacket& setup, ConstByteIterator first, ConstByteIterator last,
                               int timeoutMs) {
    const auto n = static_cast<std::size_t>(std::distance(first, last));
    if (n > 0xFFFF) return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<std::uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + n, 0);
    libusb_fill_control_setup(buffer.data(), setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                              static_cast<std::uint16_t>(n));
    std::copy(first, last, buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE);
    return transfer(0, LIBUSB_TRANSFER_TYPE_CONTROL, buffer, LIBUSB_CONTROL_SETUP_SIZE, timeoutMs);
}

int LibUSBDevice::bulkRead(std::uint8_t endpoint, ByteIterator first, ByteIterator last, int timeoutMs) {
    const auto n = static_cast<std::size_t>(std::distance(first, last));
    std::vector<std::uint8_t> buffer(n);
    const int r = transfer(endpoint, LIBUSB_TRANSFER_TYPE_BULK, buffer, 0, timeoutMs);
    if (r > 0 && buffer.size() == n) std::copy_n(buffer.begin(), std::min<std::size_t>(std::size_t(r), n), first);
    return r;
}

int LibUSBDevice::bulkWrite(std::uint8_t endpoint, ConstByteIterator first, ConstByteIterator last, int timeoutMs) {
    std::vector<std::uint8_t> buffer(first, last);
    return transfer(endpoint, LIBUSB_TRANSFER_TYPE_BULK, buffer, 0, timeoutMs);
}

libusb_device* findDeviceInList(std::uint16_t busNumber, std::uint16_t deviceAddress, libusb_device** list,
                                std::ptrdiff_t count) {
    for (std::ptrdiff_t i = 0; i < count && list && list[i]; ++i)
        if (libusb_get_bus_number(list[i]) == busNumber && libusb_get_device_address(list[i]) == deviceAddress)
            return list[i];
    return nullptr;
}

std::vector<AttachedDevice> getDevicesWithVidPid(VendorId vendorId, ProductId productId) {
    std::vector<AttachedDevice> result;
    libusb_context* context = nullptr;
    if (libusb_init(&context) < 0) {
        std::printf("Error initializing libusb\n");
        return result;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) std::printf("Error getting devices\n");
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
        if (descriptor.idVendor != static_cast<std::uint16_t>(vendorId) ||
            descriptor.idProduct != static_cast<std::uint16_t>(productId))
            continue;
        AttachedDevice info;
        libusb_device_handle* h = nullptr;
        if (descriptor.iSerialNumber != 0 && libusb_open(list[i], &h) == 0) {
            unsigned char serial[50] = {};
            const int r = libusb_get_string_descriptor_ascii(h, descriptor.iSerialNumber, serial, sizeof serial - 1);
            if (r > 0) info.serial_number.assign(reinterpret_cast<const char*>(serial), std::size_t(r));
            libusb_close(h);
        }
        info.usb_bus_number = libusb_get_bus_number(list[i]);
        info.usb_device_address = libusb_get_device_address(list[i]);
        result.push_back(std::move(info));
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    libusb_exit(context);
    return result;
}

std::string transferErrorText(int result) {
    if (result == -1) return "the transfer did not complete";
    return libusb_strerror(result);
}

bool isAttached(std::uint16_t busNumber, std::uint16_t deviceAddress) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) < 0) return false;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    const bool found = count > 0 && findDeviceInList(busNumber, deviceAddress, list, count) != nullptr;
    if (count >= 0) libusb_free_device_list(list, 1);
    libusb_exit(context);
    return found;
}

}  // namespace usb
