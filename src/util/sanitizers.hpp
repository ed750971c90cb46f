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
