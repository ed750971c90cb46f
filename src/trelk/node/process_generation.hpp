// Which fork a process is in. A child of fork has none of its parent's threads, and the
// locks they held stay held there: an object the child inherited must not wait for them
// (join them, take such a lock, end a library whose threads they are). Such an object keeps
// the generation it was made in and compares it with the process's own.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace trelk {

namespace detail {
inline std::atomic<std::uint64_t> forks{0};
inline void countFork() { forks.fetch_add(1, std::memory_order_relaxed); }
}  // namespace detail

// The forks this process is away from the first one; counted from the first call on.
inline std::uint64_t processGeneration() {
    static const bool counting = pthread_atfork(nullptr, nullptr, &detail::countFork) == 0;
    (void)counting;
    return detail::forks.load(std::memory_order_relaxed);
}

// Whether an object made in `generation` came into this process with a fork.
inline bool inheritedThroughFork(std::uint64_t generation) { return generation != processGeneration(); }

// Lets go of the handle of a thread that a forked child inherited: the thread is not there,
// and the C library has taken its stack back, so neither a join nor a detach may touch it.
// The handle is left to the process's end.
inline void abandonThread(std::thread& thread) {
    if (thread.joinable()) new std::thread(std::move(thread));
}

}  // namespace trelk
