// VELTO_ASAN / VELTO_TSAN: defined when this unit is built with AddressSanitizer or
// ThreadSanitizer, as g++ (__SANITIZE_*__) and clang (__has_feature) each say it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VELTO_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VELTO_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(VELTO_ASAN)
#define VELTO_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(VELTO_TSAN)
#define VELTO_TSAN 1
#endif
#endif

// The thread sanitizer does not see the order made by code built without it, such as a
// library's own queues between its threads. handedOver(p) on the thread that gives p
// away and takenOver(p) on the one that receives it, after that library's hand-over,
// tell it of that order.
#if defined(VELTO_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace trelk {
inline void handedOver([[maybe_unused]] void* p) noexcept {
#if defined(VELTO_TSAN)
    __tsan_release(p);
#endif
}
inline void takenOver([[maybe_unused]] void* p) noexcept {
#if defined(VELTO_TSAN)
    __tsan_acquire(p);
#endif
}
}  // namespace trelk
