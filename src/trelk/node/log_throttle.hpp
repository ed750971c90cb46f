// Lines about messages a node drops or refuses, which a peer can make it log at any rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace trelk {

// The first event is logged at once; while more come, at most one line per interval,
// which tells how many were not logged since the last line (or overdue tells them once
// the interval has passed). Thread-safe.
class LogThrottle {
public:
    explicit LogThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1)) : interval_(interval) {}

    // True when this event gets a line; `skipped` is then the count of the events since the
    // last line that got none.
    bool admit(std::uint64_t& skipped) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (logged_ && now - last_ < interval_) {
            ++skipped_;
            return false;
        }
        logged_ = true;
        last_ = now;
        skipped = skipped_;
        skipped_ = 0;
        return true;
    }

    // True once events got no line and the interval since the last line has passed, so
    // that none goes untold when no further event comes: `skipped` is their count, told now.
    bool overdue(std::uint64_t& skipped) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (skipped_ == 0 || now - last_ < interval_) return false;
        last_ = now;
        skipped = skipped_;
        skipped_ = 0;
        return true;
    }

    // What a line adds for the events before it that got none.
    static std::string skippedNote(std::uint64_t skipped) {
        return skipped == 0 ? std::string() : " (and " + std::to_string(skipped) + " more since the last such line)";
    }

private:
    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_{};
    std::uint64_t skipped_ = 0;
};

}  // namespace trelk
