// A lock for short holds that knows forks: it keeps the generation of the process
// (trelk::processGeneration) its holder took it in. A child of fork has only the thread
// that forked, which never forks while it holds such a lock (no Python code runs under
// one): a lock the child finds held in an earlier generation is held by a thread that is
// not there, and is taken over instead of waited for.
#pragma once

#include "trelk/node/process_generation.hpp"

#include <atomic>
#include <cstdint>
#include <thread>

namespace wendle {

class SpinLock {
public:
    void lock() noexcept {
        const std::uint64_t mine = holderMark();
        for (unsigned spins = 0;; ++spins) {
            std::uint64_t held = holder_.load(std::memory_order_relaxed);
            if (held != mine && holder_.compare_exchange_weak(held, mine, std::memory_order_acquire)) return;
            // A holder on a loaded machine may wait for a processor: it gets one.
            if (spins >= spinsBeforeYield) std::this_thread::yield();
        }
    }
    bool try_lock() noexcept {
        const std::uint64_t mine = holderMark();
        std::uint64_t held = holder_.load(std::memory_order_relaxed);
        return held != mine && holder_.compare_exchange_strong(held, mine, std::memory_order_acquire);
    }
    void unlock() noexcept { holder_.store(free, std::memory_order_release); }

private:
    static constexpr std::uint64_t free = 0;
    static constexpr unsigned spinsBeforeYield = 64;
    // Held in this generation; any other mark but `free` is an earlier generation's.
    static std::uint64_t holderMark() noexcept { return trelk::processGeneration() + 1; }

    std::atomic<std::uint64_t> holder_{free};
};

}  // namespace wendle
