// The notice of a device that has left its bus (unplugged, or reset and gone for good):
// the thread that finds it out reports it, and whoever watches the device learns it once.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace util {

class Departure {
public:
    // `watcher` runs once the device is gone: here and now when it is gone already,
    // otherwise on the thread that reports it. It must not block and must not destroy
    // the device. Replaces the watcher set before.
    void watch(std::function<void()> watcher) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!gone_) {
                watcher_ = std::move(watcher);
                return;
            }
        }
        if (watcher) watcher();
    }

    // The device is gone. The first report runs the watcher; later ones do nothing.
    void report() {
        std::function<void()> watcher;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (gone_) return;
            gone_ = true;
            watcher = std::move(watcher_);
        }
        if (watcher) watcher();
    }

    bool gone() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return gone_;
    }

private:
    mutable std::mutex mutex_;
    bool gone_ = false;
    std::function<void()> watcher_;
};

}  // namespace util
