// The threads that run Python code through the module, counted so that the program's end
// waits for them. Once the interpreter finalizes, it ends a thread other than the main one
// that takes its lock back by unwinding it, and every Python object the module's frames hold
// on the way is let go without the lock (a crash). So the exit handler marks the end and
// waits until no such thread is inside; from then on none enters, and one that gave the lock
// up for a wait never takes it back.
#pragma once

#include <chrono>

namespace trelk::python::use {

// Counts the current thread in (nested entries once); false, and not counted, once the end
// began. The main thread, the one that finalizes, is never counted.
bool enter();
void leave();
// Around a wait without the interpreter lock: the thread is not counted meanwhile. False
// once the end began: the thread must then not take the lock back (unless the end joins it).
void pause();
bool resume();
// The current thread is one the end joins (a thread of the updates, which the end stops
// with its node): it takes the lock back after a wait, the end waiting for it meanwhile.
void joinedAtEnd();
bool ended();
// Under the interpreter lock, at the program's end: marks it and waits, without the lock,
// up to `limit` for the threads counted.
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
