// Races inside libzmq itself (its I/O threads and lock-free pipes are not instrumented)
// are not ours to report.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so\n"; }
#endif
