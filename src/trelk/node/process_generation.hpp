// Which fork a process is in. A child of fork has none of its parent's threads, and the
// locks they held stay held there: an object the child inherited must not wait for them
// (join them, take such a lock, end a library whose threads they are). Such an object keeps
// the generation it was made in and compares it with the process's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace trelk {

namespace detail {
// The count of forks processGeneration reads (process_generation.cpp).
extern std::atomic<std::atomic<std::uint64_t>*> forks;
}  // namespace detail

// The forks this process is away from the one that loaded this program (or the module whose
// count it reads, readForksFrom): counted from the load on, whenever the first call comes.
inline std::uint64_t processGeneration() {
    return detail::forks.load(std::memory_order_relaxed)->load(std::memory_order_relaxed);
}

// Whether an object made in `generation` came into this process with a fork.
inline bool inheritedThroughFork(std::uint64_t generation) { return generation != processGeneration(); }

// The count processGeneration reads. Modules of one process that each hold their own copy
// of this library (the Python modules) hand one another objects and their generations: they
// read one count, the one of the module loaded first (trelk/python/fork_count.hpp).
std::atomic<std::uint64_t>& forkCount();
// Reads `count` from now on; before this program has made anything that keeps a generation.
void readForksFrom(std::atomic<std::uint64_t>& count);

// Lets go of the handle of a thread that a forked child inherited: the thread is not there,
// and the C library has taken its stack back, so neither a join nor a detach may touch it.
// The handle is left to the process's end.
inline void abandonThread(std::thread& thread) {
    if (thread.joinable()) new std::thread(std::move(thread));
}

}  // namespace trelk
