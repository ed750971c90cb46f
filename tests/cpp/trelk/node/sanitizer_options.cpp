// Under ThreadSanitizer, accesses made inside libzmq (not built with the tool) are not
// tracked: its lock-free pipes hand frames between threads without synchronisation the
// tool can see, which would otherwise be reported as races in our frame decoding.
#include "trelk/node/sanitizers.hpp"

#if defined(VELTO_TSAN)
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif
