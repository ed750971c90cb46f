// Allocation from threads that do not hold the interpreter lock (called through ctypes):
// many sizes, large ones among them, from ever other call stacks, so that the sanitizers'
// allocator takes its locks all the time.
#include <stdlib.h>

__attribute__((noinline)) static void* allocate(int depth, long i) {
    if (depth == 0) return malloc(16 + (size_t)(i % 4000));
    void* p = allocate(depth - 1, i + depth);
    __asm__ volatile("" ::: "memory");  // not a tail call: each depth is a stack of its own
    return p;
}

void allocate_and_free(long count) {
    for (long i = 0; i < count; ++i) {
        void* p = allocate((int)(i % 97) + (int)((i / 97) % 89), i);
        if (i % 3 == 0) p = realloc(p, 70000);
        free(p);
    }
}
