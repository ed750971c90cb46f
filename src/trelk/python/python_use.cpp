#include "trelk/python/python_use.hpp"

#include "trelk/python/module_shared.hpp"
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
std::atomic<std::chrono::steady_clock::rep> endStart{0};  // when the end began; 0 before
thread_local int useDepth = 0;
thread_local bool useCounted = false;
// A forked child starts with the forking thread alone, which is the child's main thread.
const int useForkReset = pthread_atfork(nullptr, nullptr, [] {
    usesInside.store(0);
    useEnded.store(false);
    endStart.store(0);
    useCounted = false;
    finalizingThread.store(PyThread_get_thread_ident());
});

void ownSetMainThread(unsigned long ident) {
    (void)useForkReset;
    finalizingThread.store(ident);
}

bool ownEnter() {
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

void ownLeave() {
    if (--useDepth > 0 || !useCounted) return;
    useCounted = false;
    --usesInside;
}

void ownPause() {
    if (useCounted) --usesInside;
}

void ownResume() {
    if (useCounted) ++usesInside;
}

bool ownEnded() { return useEnded.load(); }

bool ownRefused() { return useCounted && useEnded.load(); }

void ownEnd(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // The limit counts from the first call: a later one waits no longer than it.
    const Clock::rep start = Clock::now().time_since_epoch().count();
    Clock::rep first = 0;
    endStart.compare_exchange_strong(first, start);
    useEnded.store(true);
    if (usesInside.load() == 0) return;
    const auto until = Clock::time_point(Clock::duration(endStart.load())) + limit;
    ReleasedLock release;
    while (usesInside.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The count of the module loaded first: every module's proxies and nodes are counted there,
// and its end refuses them all.
struct Table {
    bool (*enter)();
    void (*leave)();
    void (*pause)();
    void (*resume)();
    bool (*ended)();
    void (*end)(std::chrono::milliseconds);
    void (*setMainThread)(unsigned long);
    bool (*refused)();
};
const Table own{&ownEnter, &ownLeave, &ownPause, &ownResume, &ownEnded, &ownEnd, &ownSetMainThread, &ownRefused};
const Table* shared = &own;
}  // namespace

void share() { shared = &firstLoaded("trelk_program_use_v2", own); }

void setMainThread(unsigned long ident) { shared->setMainThread(ident); }
bool enter() { return shared->enter(); }
void leave() { shared->leave(); }
void pause() { shared->pause(); }
void resume() { shared->resume(); }
bool ended() { return shared->ended(); }
bool refused() { return shared->refused(); }
void end(std::chrono::milliseconds limit) { shared->end(limit); }

Entry::Entry(const char* function) {
    if (!enter()) refuse(function);
}

void refuse(const char* function) {
    throw std::runtime_error(std::string("The program is ending: ") + function +
                             " runs on no thread but the main one once velto's exit handler ran");
}

}  // namespace trelk::python::use
