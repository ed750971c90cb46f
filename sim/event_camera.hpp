// A simulated event camera: the USB identity of a camera model, the camera protocol of
// the camera-access layer's default back end, configuration kept as it is written, and a
// stream of polarity events of a deterministic moving pattern at a set rate.
#pragma once

#include "usb_function.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct CameraModel {
    std::uint16_t productId = 0;
    std::string name;
    std::int16_t width = 0;
    std::int16_t height = 0;
    std::int16_t firmwareVersion = 0;
    std::int16_t logicVersion = 0;
    bool master = true;

    static CameraModel davis240();
    static CameraModel davis346();
    static CameraModel dvXplorer();
    // The oskel1 board: the camera protocol, no sensor.
    static CameraModel oskel1(std::int16_t logicVersion = 1);
};

// Event k of the pattern: a line sweeping right across the sensor, one column after each
// full column of events (y = k mod height), polarity on in even sweeps and off in odd
// ones; timestamps in microseconds from the origin, k * 1e6 / rate (k with rate 0).
struct PatternEvent {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool polarity = false;
    std::int64_t timestamp = 0;
};
PatternEvent patternEvent(std::uint64_t k, const CameraModel& model, std::int64_t origin, double eventsPerSecond);

struct CameraOptions {
    double eventsPerSecond = 100000;  // 0: as fast as the host reads
    std::size_t eventsPerContainer = 512;
    std::int64_t timestampOrigin = 0;  // microseconds; set near 2^31 to see a wrap
    bool otherPackets = true;          // add an IMU packet and an empty slot to containers
    bool pattern = true;               // false: only injected containers are sent
};

class EventCamera : public UsbFunction {
public:
    EventCamera(CameraModel model, std::string serialNumber, CameraOptions options = {});
    ~EventCamera() override;
    EventCamera(const EventCamera&) = delete;
    EventCamera& operator=(const EventCamera&) = delete;

    std::vector<std::uint8_t> deviceDescriptor() const override;
    std::vector<std::uint8_t> configDescriptor() const override;
    std::optional<std::string> stringDescriptor(std::uint8_t index) const override;
    bool bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size) override;
    InResult bulkIn(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& out) override;

    const CameraModel& model() const { return model_; }
    const std::string& serialNumber() const { return serial_; }

    struct ConfigWrite {
        std::int8_t module;
        std::uint8_t parameter;
        std::uint32_t value;
    };
    // Every configuration write in arrival order; a default configuration is one entry
    // with module -1.
    std::vector<ConfigWrite> configWrites() const;
    // The value kept for an address, if any.
    bool configValue(std::int8_t module, std::uint8_t parameter, std::uint32_t& value) const;
    // Words written to an address with the configuration-words request, in order.
    std::vector<std::uint32_t> configWords(std::int8_t module, std::uint8_t parameter) const;
    bool streaming() const { return streaming_.load(); }
    std::uint64_t eventsSent() const { return produced_.load(); }
    // Containers are made of events from `first` on (restarts the pattern's clock).
    void restartPattern(std::uint64_t first = 0);
    // Makes the next container malformed bytes (a device fault).
    void sendGarbageOnce() { garbage_.store(true); }
    // Sends these container bytes, in order, before any of the pattern's.
    void inject(std::vector<std::uint8_t> container);

protected:
    // Told of every configuration set and words request once kept (on the transport's
    // thread, without the camera's lock).
    virtual void configured(std::int8_t, std::uint8_t, std::uint32_t) {}
    virtual void wordsWritten(std::int8_t, std::uint8_t, const std::vector<std::uint32_t>&) {}

private:
    void pace();
    std::vector<std::uint8_t> container(std::uint64_t first, std::size_t count) const;

    const CameraModel model_;
    const std::string serial_;
    const CameraOptions options_;

    mutable std::mutex mutex_;
    std::map<std::uint16_t, std::uint32_t> config_;
    std::vector<ConfigWrite> writes_;
    std::map<std::uint16_t, std::vector<std::uint32_t>> words_;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t first_ = 0;
    std::deque<std::vector<std::uint8_t>> injected_;

    std::atomic<bool> streaming_{false};
    std::atomic<std::uint64_t> produced_{0};
    std::atomic<bool> garbage_{false};

    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread pacer_;
};

}  // namespace sim
