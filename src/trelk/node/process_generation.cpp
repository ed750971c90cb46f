#include "trelk/node/process_generation.hpp"

#include <pthread.h>

namespace trelk {

namespace {
std::atomic<std::uint64_t> forksSinceLoad{0};
void countForkSinceLoad() { forksSinceLoad.fetch_add(1, std::memory_order_relaxed); }
// Counting from the load on: an object made before this program's first fork, in whichever
// thread or module, already knows it was inherited after it.
[[maybe_unused]] const bool forksCountedSinceLoad = pthread_atfork(nullptr, nullptr, &countForkSinceLoad) == 0;
}  // namespace

std::atomic<std::atomic<std::uint64_t>*> detail::forks{&forksSinceLoad};

std::atomic<std::uint64_t>& forkCount() { return *detail::forks.load(); }

void readForksFrom(std::atomic<std::uint64_t>& count) { detail::forks.store(&count); }

}  // namespace trelk
