// Counted by a replacement of operator new; where a sanitizer's runtime owns operator new
// (it defines the program's own), by that runtime's allocation hook, which counts the
// blocks of malloc too.
#include "allocations.hpp"

#include "trelk/node/sanitizers.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(VELTO_ASAN) || defined(VELTO_TSAN)
#include <sanitizer/allocator_interface.h>
#endif

namespace {
std::atomic<std::uint64_t> allocations{0};
void countAllocation() { allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

#if defined(VELTO_ASAN) || defined(VELTO_TSAN)
namespace {
void allocated(const volatile void*, std::size_t) { countAllocation(); }
void freed(const volatile void*) {}
// Installed while the program loads, before its threads.
[[maybe_unused]] const bool hooked = __sanitizer_install_malloc_and_free_hooks(&allocated, &freed) != 0;
}  // namespace
#else
void* operator new(std::size_t size) {
    countAllocation();
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
// Out of line: inlined next to operator new, free() looks mismatched to the compiler.
[[gnu::noinline]] static void releaseAllocation(void* p) noexcept { std::free(p); }
void operator delete(void* p) noexcept { releaseAllocation(p); }
void operator delete(void* p, std::size_t) noexcept { releaseAllocation(p); }
#endif

std::uint64_t benchsupport::allocationsSoFar() { return allocations.load(std::memory_order_relaxed); }
