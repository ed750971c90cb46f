// Races inside libzmq itself (its I/O threads and lock-free pipes are not instrumented)
// are not ours to report.
#include "trelk/node/sanitizers.hpp"

#if defined(VELTO_TSAN)
extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so\n"; }
#endif
