// The event cameras: DAVIS cameras ("Davis 240", "Davis 346") and the DVXplorer. Built
// from a device record, a camera opens and configures that camera; once started, its
// reader thread turns the camera's polarity events into batches of DvsEvent written to
// its source node.
#pragma once

#include "camera/access/access.hpp"
#include "camera/dvs_event.hpp"
#include "device/discoverer.hpp"
#include "device/usb_identities.hpp"
#include "graph/nodes/source_sink.hpp"
#include "trelk/node/store_holder.hpp"
#include "util/departure.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace camera::inivation {

inline constexpr char DAVIS_240_NAME[] = "Davis 240";
inline constexpr char DAVIS_346_NAME[] = "Davis 346";
inline constexpr char DVX_PLORER_NAME[] = "DVXplorer";

using DvsSourceNode = graph::nodes::BasicSourceNode<camera::event::DvsEvent>;

class Davis240Discoverer : public device::UsbIdentityDiscoverer<device::usb_ids::Davis240> {};
class Davis346Discoverer : public device::UsbIdentityDiscoverer<device::usb_ids::Davis346> {};
class DvXplorerDiscoverer : public device::UsbIdentityDiscoverer<device::usb_ids::DvXplorer> {};

namespace detail {
class CameraStream;
}

// The shutdown notice the access layer is given with a camera's stream (`stream`, a
// detail::CameraStream, as handed with it): called when the stream ends without stop, it
// ends the reader at its next turn and reports the departure, waiting for nothing.
void usbShutdownHandler(void* stream);

namespace detail {

// What both camera kinds share: the open device, the source node and the reader thread.
class CameraStream {
public:
    CameraStream(std::uint16_t deviceId, std::uint16_t deviceType, const device::DeviceInfo& info);
    // Stops a running reader first.
    ~CameraStream();
    CameraStream(const CameraStream&) = delete;
    CameraStream& operator=(const CameraStream&) = delete;

    // Starts the data stream and the reader. Throws std::runtime_error while a reader
    // runs, and when the stream does not start (the camera is gone).
    void start();
    // Throws std::system_error when no reader was started since the last stop, and when
    // the stream ended because the camera went away (its reader is joined first).
    void stop();
    DvsSourceNode& sourceNode() { return source_; }
    access::Device& device() { return *device_; }
    bool streaming() const { return running_.load(); }
    // Reported when the stream ends because the camera went away.
    util::Departure& departure() { return departure_; }

private:
    friend void inivation::usbShutdownHandler(void* stream);

    void readerLoop();

    std::mutex controlMutex_;  // start, stop and destruction, one at a time
    std::thread reader_;
    std::atomic<bool> running_{false};
    util::Departure departure_;  // outlives the device, whose threads report to it
    std::unique_ptr<access::Device> device_;
    DvsSourceNode source_;
};

// The body of every camera kind: its stream, which the kind's reflected methods start and
// stop. Each kind is a class of its own over it: its type name is its name on the wire.
class Camera {
public:
    void start() { stream_.start(); }
    void stop() { stream_.stop(); }
    DvsSourceNode& getSourceNode() { return stream_.sourceNode(); }
    CameraStream& stream() { return stream_; }
    util::Departure& departure() { return stream_.departure(); }

protected:
    Camera(std::uint16_t deviceId, std::uint16_t deviceType, const device::DeviceInfo& info)
        : stream_(deviceId, deviceType, info) {}

private:
    CameraStream stream_;
};

}  // namespace detail

class Davis : public detail::Camera {
public:
    static std::atomic<std::uint32_t> deviceId;

    explicit Davis(const device::DeviceInfo& info);
};
TRELK_REFLECT_HERE(Davis) {
    TRELK_METHODS(start, stop, getSourceNode);
    static std::string name() { return "camera::inivation::Davis"; }
};

class DvXplorer : public detail::Camera {
public:
    static std::atomic<std::uint32_t> deviceId;

    explicit DvXplorer(const device::DeviceInfo& info);
};
TRELK_REFLECT_HERE(DvXplorer) {
    TRELK_METHODS(start, stop, getSourceNode);
    static std::string name() { return "camera::inivation::DvXplorer"; }
};

// A batch of DvsEvent from the polarity packets of a container, in container order;
// 64-bit timestamps carry the packets' overflow counters.
std::vector<camera::event::DvsEvent> polarityEvents(const access::EventPacketContainer& container);

}  // namespace camera::inivation

TRELK_SERVED_ELSEWHERE(camera::inivation::Davis);
TRELK_SERVED_ELSEWHERE(camera::inivation::DvXplorer);
