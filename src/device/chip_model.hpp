// What every chip model shares: the chip's device API, a sink node that buffers the input
// batches the graph sends to the chip, a source node that hands the chip's output to the
// graph, and the thread that moves events between them.
#pragma once

#include "device/log.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace device {

// The base of the chip models of the board-attached families.
class DeviceModel {
public:
    virtual ~DeviceModel() = default;
};

// Each pass takes at most one input batch (waiting up to 10 ms for it), writes everything
// the sink buffered to the chip, reads what the chip sent and forwards it as one batch when
// there is any. A pass that fails (a batch the device API refuses) is logged and counted;
// the loop goes on. Sink needs getEventBuf(); Source needs write(events).
template <class Api, class Sink, class Source>
class ChipModelLoop {
public:
    // Takes the device API over and starts the thread.
    ChipModelLoop(std::unique_ptr<Api> api, std::string logCategory)
        : logCategory_(std::move(logCategory)), api_(std::move(api)) {
        if (!api_) throw std::invalid_argument(logCategory_ + " needs a device API.");
        thread_ = std::thread([this] { run(); });
    }
    ~ChipModelLoop() { stop(); }
    ChipModelLoop(const ChipModelLoop&) = delete;
    ChipModelLoop& operator=(const ChipModelLoop&) = delete;

    // Ends the thread after its current pass; later calls do nothing.
    void stop() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }

    // Stops the thread first, so the API leaves no pass behind that still uses it.
    std::unique_ptr<Api> release() {
        stop();
        return std::move(api_);
    }

    Api& api() const {
        if (!api_) throw std::logic_error(logCategory_ + " has released its device API.");
        return *api_;
    }
    Sink& sink() noexcept { return sink_; }
    const Sink& sink() const noexcept { return sink_; }
    Source& source() noexcept { return source_; }
    const Source& source() const noexcept { return source_; }
    bool running() const noexcept { return running_.load(); }
    std::uint64_t failedPasses() const noexcept { return failed_.load(); }

private:
    void run() {
        while (running_.load()) {
            try {
                api_->write(sink_.getEventBuf());
                source_.writeOwned(api_->read());
            } catch (const std::exception& error) {
                // Logged before it is counted, so that whoever sees the count sees the line.
                device::logCategory(logCategory_).error(std::string("model pass failed: ") + error.what());
                ++failed_;
            }
        }
    }

    std::string logCategory_;
    std::unique_ptr<Api> api_;
    Sink sink_;
    Source source_;
    std::atomic<bool> running_{true};
    std::atomic<std::uint64_t> failed_{0};
    std::thread thread_;
};

}  // namespace device
