// Preloaded before the sanitizers' runtime in the sanitized Python tests: a fork waits
// until no other thread is inside the allocator, and holds new entrants back until it
// is done. The runtime's allocator takes locks of its own that it does not take around a
// fork, so a child forked while another thread allocated could find one of them held
// forever (glibc's allocator locks its arenas in fork; this runtime does not). Every
// allocation entry point the runtime exports is forwarded through the gate. It also makes
// the stack of a thread that pthread_exit ends clean for the runtime (below).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define TLS __thread __attribute__((tls_model("initial-exec")))

static _Atomic int closed;   // forks that wait for the allocator or are under way
static _Atomic long inside;  // allocator calls in flight
static TLS int passing;      // this thread forks, or is inside already: its calls pass

static void enter(void) {
    if (passing++ > 0) return;
    for (;;) {
        atomic_fetch_add(&inside, 1);
        if (!atomic_load(&closed)) return;
        atomic_fetch_sub(&inside, 1);
        for (int c; (c = atomic_load(&closed)) != 0;) syscall(SYS_futex, &closed, FUTEX_WAIT_PRIVATE, c, NULL, NULL, 0);
    }
}

static void leave(void) {
    if (--passing == 0) atomic_fetch_sub(&inside, 1);
}

// The symbol of the next object (the runtime), resolved on first use. dlsym may allocate
// while it resolves: that comes from a small arena of our own.
static void* next(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (found == NULL) {
        static const char message[] = "fork_gate: a preloaded allocator symbol is missing\n";
        (void)!write(2, message, sizeof message - 1);
        _exit(127);
    }
    return found;
}

static char arena[64 * 1024] __attribute__((aligned(64)));
static _Atomic size_t arenaUsed;
static TLS int resolving;

static void* fromArena(size_t size) {
    size = (size + 63) & ~(size_t)63;
    const size_t at = atomic_fetch_add(&arenaUsed, size);
    if (at + size > sizeof arena) return NULL;
    return arena + at;
}

static int inArena(const void* p) { return (const char*)p >= arena && (const char*)p < arena + sizeof arena; }

#define REAL(name, result, ...)                            \
    typedef result (*name##_type)(__VA_ARGS__);            \
    static name##_type real_##name;                        \
    if (real_##name == NULL) {                             \
        resolving++;                                       \
        real_##name = (name##_type)next(#name);            \
        resolving--;                                       \
    }

#define GATED(call)      \
    ({                   \
        enter();         \
        __auto_type r_ = call; \
        leave();         \
        r_;              \
    })
#define GATED_VOID(call) \
    do {                 \
        enter();         \
        call;            \
        leave();         \
    } while (0)

void* malloc(size_t size) {
    if (resolving) return fromArena(size);
    REAL(malloc, void*, size_t);
    return GATED(real_malloc(size));
}

void* calloc(size_t count, size_t size) {
    if (resolving) return fromArena(count * size);  // the arena is zeroed and never reused
    REAL(calloc, void*, size_t, size_t);
    return GATED(real_calloc(count, size));
}

void free(void* p) {
    // What dlsym frees while it resolves is left: it may free its last error, which
    // would resolve free again.
    if (p == NULL || inArena(p) || resolving) return;
    REAL(free, void, void*);
    GATED_VOID(real_free(p));
}

void cfree(void* p) { free(p); }

void* realloc(void* p, size_t size) {
    REAL(realloc, void*, void*, size_t);
    if (inArena(p)) {
        const size_t held = (size_t)(arena + sizeof arena - (char*)p);
        void* moved = malloc(size);
        if (moved != NULL) memcpy(moved, p, size < held ? size : held);
        return moved;
    }
    return GATED(real_realloc(p, size));
}

void* reallocarray(void* p, size_t count, size_t size) {
    REAL(reallocarray, void*, void*, size_t, size_t);
    return GATED(real_reallocarray(p, count, size));
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    REAL(posix_memalign, int, void**, size_t, size_t);
    return GATED(real_posix_memalign(out, alignment, size));
}

#define FORWARD1(name, result, type1)              \
    result name(type1 a) {                         \
        REAL(name, result, type1);             \
        return GATED(real_##name(a));              \
    }
#define FORWARD2(name, result, type1, type2)       \
    result name(type1 a, type2 b) {                \
        REAL(name, result, type1, type2);      \
        return GATED(real_##name(a, b));           \
    }
#define FORWARD3(name, result, type1, type2, type3) \
    result name(type1 a, type2 b, type3 c) {        \
        REAL(name, result, type1, type2, type3); \
        return GATED(real_##name(a, b, c));          \
    }
#define FORWARD_VOID1(name, type1)                 \
    void name(type1 a) {                           \
        REAL(name, void, type1);               \
        GATED_VOID(real_##name(a));                \
    }
#define FORWARD_VOID2(name, type1, type2)          \
    void name(type1 a, type2 b) {                  \
        REAL(name, void, type1, type2);        \
        GATED_VOID(real_##name(a, b));             \
    }
#define FORWARD_VOID3(name, type1, type2, type3)   \
    void name(type1 a, type2 b, type3 c) {         \
        REAL(name, void, type1, type2, type3); \
        GATED_VOID(real_##name(a, b, c));          \
    }

FORWARD2(aligned_alloc, void*, size_t, size_t)
FORWARD2(memalign, void*, size_t, size_t)
FORWARD1(valloc, void*, size_t)
FORWARD1(pvalloc, void*, size_t)
FORWARD1(malloc_usable_size, size_t, void*)
FORWARD1(strdup, char*, const char*)
FORWARD1(__strdup, char*, const char*)
FORWARD2(strndup, char*, const char*, size_t)

// operator new and delete in all their forms (std::nothrow_t and std::align_val_t are
// passed as a reference and a size_t).
FORWARD1(_Znwm, void*, size_t)
FORWARD1(_Znam, void*, size_t)
FORWARD2(_ZnwmRKSt9nothrow_t, void*, size_t, const void*)
FORWARD2(_ZnamRKSt9nothrow_t, void*, size_t, const void*)
FORWARD2(_ZnwmSt11align_val_t, void*, size_t, size_t)
FORWARD2(_ZnamSt11align_val_t, void*, size_t, size_t)
FORWARD3(_ZnwmSt11align_val_tRKSt9nothrow_t, void*, size_t, size_t, const void*)
FORWARD3(_ZnamSt11align_val_tRKSt9nothrow_t, void*, size_t, size_t, const void*)
FORWARD_VOID1(_ZdlPv, void*)
FORWARD_VOID1(_ZdaPv, void*)
FORWARD_VOID2(_ZdlPvRKSt9nothrow_t, void*, const void*)
FORWARD_VOID2(_ZdaPvRKSt9nothrow_t, void*, const void*)
FORWARD_VOID2(_ZdlPvm, void*, size_t)
FORWARD_VOID2(_ZdaPvm, void*, size_t)
FORWARD_VOID2(_ZdlPvSt11align_val_t, void*, size_t)
FORWARD_VOID2(_ZdaPvSt11align_val_t, void*, size_t)
FORWARD_VOID3(_ZdlPvSt11align_val_tRKSt9nothrow_t, void*, size_t, const void*)
FORWARD_VOID3(_ZdaPvSt11align_val_tRKSt9nothrow_t, void*, size_t, const void*)
FORWARD_VOID3(_ZdlPvmSt11align_val_t, void*, size_t, size_t)
FORWARD_VOID3(_ZdaPvmSt11align_val_t, void*, size_t, size_t)

// glibc's list of streams, which fork takes after the handlers ran: a thread that holds it
// may free a stream's buffer (at exit, say), so it is taken before the gate closes.
extern void _IO_list_lock(void);
extern void _IO_list_unlock(void);
extern void _IO_list_resetlock(void);

// Registered before any other handler: its prepare runs last, after which fork takes only
// glibc's own locks; its child and parent handlers run first.
static void closeGate(void) {
    _IO_list_lock();
    passing++;
    atomic_fetch_add(&closed, 1);
    while (atomic_load(&inside) > 0) sched_yield();
}

static void openGate(void) {
    passing--;
    if (atomic_fetch_sub(&closed, 1) == 1)
        syscall(SYS_futex, &closed, FUTEX_WAKE_PRIVATE, 0x7fffffff, NULL, NULL, 0);
    _IO_list_unlock();
}

static void openGateInChild(void) {
    // The other threads are gone, and with them their calls in flight and their forks. The
    // list of streams is made free here: glibc does so itself only in the child of a
    // process that had threads, and this thread's hold would keep the child's later
    // threads out of it.
    _IO_list_resetlock();
    passing--;
    atomic_store(&inside, 0);
    atomic_store(&closed, 0);
}

// The interpreter's end ends a thread that takes its lock back by pthread_exit, whose forced
// unwind the runtime does not see: the frames it passes keep their redzones poisoned, and the
// destructors it runs on the stack below them would be reported. The thread's stack is made
// clean first, as the runtime does for a C++ throw.
extern void __asan_handle_no_return(void) __attribute__((weak));

typedef void (*pthread_exit_type)(void*);
static pthread_exit_type realPthreadExit;  // resolved as the library loads

void pthread_exit(void* value) {
    if (__asan_handle_no_return != NULL) __asan_handle_no_return();
    realPthreadExit(value);
    __builtin_unreachable();
}

// Resolved before the program's threads start, so that no thread resolves while another forks.
__attribute__((constructor)) static void install(void) {
    free(malloc(1));
    resolving++;
    realPthreadExit = (pthread_exit_type)next("pthread_exit");
    resolving--;
    pthread_atfork(closeGate, openGate, openGateInChild);
}
