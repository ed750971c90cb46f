// The threads that run Python code through the module, counted so that the program's end
// waits for them. Once the interpreter finalizes, it ends a thread other than the main one
// that takes its lock back by unwinding it, and every Python object the module's frames hold
// on the way is let go without the lock (a crash). So the exit handler marks the end and
// waits until no such thread is inside; from then on none enters.
#pragma once

#include <chrono>
#include <thread>

namespace trelk::python::use {

// First in a module's entry: the modules of a process (velto, velto_sim) count in one place,
// the one of the module loaded first, which pybind11's data shared by every module keeps.
void share();
// Counts the current thread in (nested entries once); false, and not counted, once the end
// began. The main thread, the one that finalizes, is never counted.
bool enter();
void leave();
// Around a wait without the interpreter lock: the thread is not counted meanwhile.
void pause();
void resume();
bool ended();
// Whether the end began while the current thread was counted (in a wait without the lock,
// say): it then goes on in none of the module's frames.
bool refused();
// Throws the error of `function` refused as the program ends.
[[noreturn]] void refuse(const char* function);
// Keeps the current thread here until the process exits (see stoppedHere, released_lock.hpp).
[[noreturn]] inline void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
// Under the interpreter lock, at the program's end: marks it and waits, without the lock,
// for the threads counted, up to `limit` after its first call.
void end(std::chrono::milliseconds limit);
// The thread that finalizes.
void setMainThread(unsigned long ident);

// A module function, or a proxy's call, made from Python on a counted thread; refused once
// the end began.
class Entry {
public:
    explicit Entry(const char* function);
    ~Entry() { leave(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
};

}  // namespace trelk::python::use
