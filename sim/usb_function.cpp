/*
 * Answers the control requests of a simulated device and passes its "data may be ready" signal to
 * the transport. Descriptor requests are built from the subclass's virtual methods, while other
 * requests are looked up in a handler map that can change at run time. The map and the listener
 * each have their own mutex, held only to store or copy a callback, so callbacks run unlocked.
 */
#include "usb_function.hpp"

#include <algorithm>

namespace sim {

// Reads exactly 8 bytes, with the 16-bit fields low byte first: b[2]=0x02, b[3]=0x03 gives wValue
// 0x0302, string descriptor 2.
SetupPacket SetupPacket::parse(const std::uint8_t* b) {
    SetupPacket s;
    s.bmRequestType = b[0];
    s.bRequest = b[1];
    s.wValue = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
    s.wIndex = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
    s.wLength = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
    return s;
}

std::vector<std::uint8_t> UsbFunction::stringDescriptorBytes(const std::string& text) {
    // The length must fit in one byte: 126 characters give 2 + 252 = 254, while 127 would give 256
    // and wrap to 0.
    const std::size_t chars = std::min<std::size_t>(text.size(), 126);
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * chars), 0x03};
    for (std::size_t i = 0; i < chars; ++i) {
        d.push_back(static_cast<std::uint8_t>(text[i]));
        d.push_back(0);
    }
    return d;
}

ControlReply UsbFunction::control(const SetupPacket& setup, const std::vector<std::uint8_t>& outData) {
    if (setup.bmRequestType == 0x80 && setup.bRequest == 0x06) {  // GET_DESCRIPTOR
        const std::uint8_t type = setup.wValue >> 8;
        const std::uint8_t index = setup.wValue & 0xFF;
        if (type == 1) return deviceDescriptor();
        if (type == 2) return configDescriptor();
        if (type == 3 && index == 0) return std::vector<std::uint8_t>{4, 0x03, 0x09, 0x04};  // en-US
        if (type == 3) {
            if (auto text = stringDescriptor(index)) return stringDescriptorBytes(*text);
        }
        // An unknown descriptor type or string index stalls here and never reaches the added
        // handlers.
        return std::nullopt;
    }
    ControlHandler handler;
    {
        std::lock_guard<std::mutex> lock(requestsMutex);
        const auto it = requests.find(static_cast<std::uint16_t>(setup.bmRequestType << 8 | setup.bRequest));
        if (it == requests.end()) return std::nullopt;
        // Copied so that the handler runs after the unlock: it may then call addControlRequest
        // itself, and replacing it meanwhile does not destroy the running copy.
        handler = it->second;
    }
    return handler(setup, outData);
}

void UsbFunction::addControlRequest(std::uint8_t bmRequestType, std::uint8_t bRequest, ControlHandler handler) {
    std::lock_guard<std::mutex> lock(requestsMutex);
    requests[static_cast<std::uint16_t>(bmRequestType << 8 | bRequest)] = std::move(handler);
}

void UsbFunction::setInReadyListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(listenerMutex);
    inReadyListener = std::move(listener);
}

void UsbFunction::notifyInReady() {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(listenerMutex);
        // A listener replaced just after this copy can still be called once more.
        listener = inReadyListener;
    }
    if (listener) listener();
}

}  // namespace sim
