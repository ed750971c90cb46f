#include "trelk/python/python_use.hpp"

#include "trelk/python/released_lock.hpp"

#include <Python.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace trelk::python::use {

namespace {
std::atomic<int> usesInside{0};
std::atomic<bool> useEnded{false};
std::atomic<unsigned long> finalizingThread{0};
thread_local int useDepth = 0;
thread_local bool useCounted = false;
// A forked child starts with the forking thread alone, which is the child's main thread.
const int useForkReset = pthread_atfork(nullptr, nullptr, [] {
    usesInside.store(0);
    useEnded.store(false);
    useCounted = false;
    finalizingThread.store(PyThread_get_thread_ident());
});
}  // namespace

void setMainThread(unsigned long ident) {
    (void)useForkReset;
    finalizingThread.store(ident);
}

bool enter() {
    if (useDepth > 0) {
        ++useDepth;
        return true;
    }
    if (PyThread_get_thread_ident() != finalizingThread.load()) {
        // Counted before the look: end(), once it has said so, waits for this thread.
        ++usesInside;
        if (useEnded.load()) {
            --usesInside;
            return false;
        }
        useCounted = true;
    }
    useDepth = 1;
    return true;
}

void leave() {
    if (--useDepth > 0 || !useCounted) return;
    useCounted = false;
    --usesInside;
}

void pause() {
    if (useCounted) --usesInside;
}

void resume() {
    if (useCounted) ++usesInside;
}

bool ended() { return useEnded.load(); }

void end(std::chrono::milliseconds limit) {
    useEnded.store(true);
    if (usesInside.load() == 0) return;
    const auto until = std::chrono::steady_clock::now() + limit;
    ReleasedLock release;
    while (usesInside.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Entry::Entry(const char* function) {
    if (!enter())
        throw std::runtime_error(std::string("The program is ending: ") + function +
                                 " runs on no thread but the main one once velto's exit handler ran");
}

}  // namespace trelk::python::use
