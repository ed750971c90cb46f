// The device side of a simulated USB device: descriptors, control requests and bulk
// endpoints. Transports drive it: the umockdev bus (real libusb above it) or direct calls
// from an in-memory endpoint.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    bool isIn() const { return (bmRequestType & 0x80) != 0; }
    static SetupPacket parse(const std::uint8_t* bytes);
};

// A control reply: the data of an IN request (cut to wLength by the caller), empty for an
// OUT request; no value stalls the request.
using ControlReply = std::optional<std::vector<std::uint8_t>>;
using ControlHandler = std::function<ControlReply(const SetupPacket&, const std::vector<std::uint8_t>& outData)>;

class UsbFunction {
public:
    virtual ~UsbFunction() = default;

    virtual std::vector<std::uint8_t> deviceDescriptor() const = 0;
    virtual std::vector<std::uint8_t> configDescriptor() const = 0;
    // String descriptor text by index (1-based); none for an index without string.
    virtual std::optional<std::string> stringDescriptor(std::uint8_t index) const { return std::nullopt; }

    // Standard GET_DESCRIPTOR requests are answered here; everything else goes to the
    // requests added with addControlRequest. Runs on the transport's thread: must not block.
    ControlReply control(const SetupPacket& setup, const std::vector<std::uint8_t>& outData);
    // Adds or replaces the handler of (bmRequestType, bRequest).
    void addControlRequest(std::uint8_t bmRequestType, std::uint8_t bRequest, ControlHandler handler);

    // Host-to-device bulk data. Returns false when the endpoint does not exist (the
    // transfer stalls).
    virtual bool bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size) = 0;
    // Device-to-host bulk data for a request of at most maxLength bytes: `data` with the
    // bytes in `out` when the device answers now; `wait` when it has nothing yet (the request
    // stays pending and the device calls the in-ready listener once it may have something);
    // `stall` for an endpoint or request it cannot serve.
    enum class InResult { data, wait, stall };
    virtual InResult bulkIn(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& out) = 0;

    void setInReadyListener(std::function<void()> listener);

    static std::vector<std::uint8_t> stringDescriptorBytes(const std::string& text);

protected:
    // Call without holding the function's own locks.
    void notifyInReady();

private:
    std::mutex requestsMutex;
    std::map<std::uint16_t, ControlHandler> requests;
    std::mutex listenerMutex;
    std::function<void()> inReadyListener;
};

}  // namespace sim
