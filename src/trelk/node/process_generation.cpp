#include "trelk/node/process_generation.hpp"

#include <pthread.h>

namespace trelk {

namespace {
std::atomic<std::uint64_t> forksSinceLoad{0};
void countForkSinceLoad() { forksSinceLoad.fetch_add(1, std::memory_order_relaxed); }
// Counted from the load on, not from a first call: a child sees what it inherited as such
// also when nothing asked for the generation before the fork.
[[maybe_unused]] const bool forksCountedSinceLoad = pthread_atfork(nullptr, nullptr, &countForkSinceLoad) == 0;
}  // namespace

std::atomic<std::atomic<std::uint64_t>*> detail::forks{&forksSinceLoad};

std::atomic<std::uint64_t>& forkCount() { return *detail::forks.load(); }

void readForksFrom(std::atomic<std::uint64_t>& count) { detail::forks.store(&count); }

}  // namespace trelk
