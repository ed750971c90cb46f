// The interpreter lock given up around a wait (a remote call, a device, a content request)
// and taken back after it, at the interpreter's end too. Once the interpreter finalizes, it
// ends any other thread that takes the lock back by unwinding it (pthread_exit), also one
// that runs the program's Python code for the module (a module class's __setattr__, a
// finalizer, a conversion) when that code takes the lock back. Such an unwind stops where
// the module gave up the lock or ran that code (stoppedHere): the thread is kept there until
// the process exits, and none of the module's frames under it is unwound, so none lets a
// Python object go, or runs the module's code, once the interpreter is gone (a frame's last
// reference to a module that the interpreter's end emptied would free it without a thread
// state, which aborts the process).
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include "trelk/node/thread_end.hpp"
#include "trelk/python/python_use.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace trelk::python {

// Whether the current thread holds the interpreter lock: its own thread state is the one
// that runs. (PyGILState_Check answers yes on every thread once a sub-interpreter existed.)
inline bool holdsInterpreterLock() {
    if (!Py_IsInitialized()) return false;
    PyThreadState* own = PyGILState_GetThisThreadState();
#if PY_VERSION_HEX >= 0x030D0000
    return own != nullptr && own == PyThreadState_GetUnchecked();
#else
    return own != nullptr && own == _PyThreadState_UncheckedGet();
#endif
}

// Runs f, which may take the interpreter lock back or run the program's Python code. Should
// the interpreter's end stop the thread inside it, the thread is kept here, until the process
// exits, instead of being unwound; any other unwind passes (one ending a thread whose Python
// code called pthread_exit, a cancellation).
template <class F>
decltype(auto) stoppedHere(F&& f) {
#ifdef __GLIBCXX__
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        if (!_Py_IsFinalizing()) throw;
        use::park();
    }
#else
    return f();
#endif
}

class ReleasedLock {
public:
    ReleasedLock() : finalizing_(_Py_IsFinalizing() != 0), state_(PyEval_SaveThread()) { use::pause(); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;
    // A thread that held the lock while the interpreter finalized is the finalizing one:
    // it takes the lock back. Counted again first (python_use.hpp): the program's end waits
    // for it. Any other thread is kept here once the interpreter finalizes.
    ~ReleasedLock() noexcept(false) {
        use::resume();
        if (!finalizing_ && _Py_IsFinalizing()) use::park();
        stoppedHere([this] { PyEval_RestoreThread(state_); });
    }

private:
    bool finalizing_;
    PyThreadState* state_;
};

// A Python reference held by a frame under which Python code runs: left to the process's end
// by a frame left without the interpreter lock. Let go by letGo() where that may run Python
// code (a finalizer that gives the lock up), which keeps the thread there should the
// interpreter's end stop it (stoppedHere): in a destructor, which may not throw, the unwind
// would abort the process.
template <class T = pybind11::object>
class Held {
public:
    Held() = default;
    Held(T object) : object_(std::move(object)) {}  // NOLINT(google-explicit-constructor)
    Held(const Held&) = default;
    Held(Held&&) noexcept = default;
    Held& operator=(const Held&) = default;
    Held& operator=(Held&&) noexcept = default;
    ~Held() {
        if (!holdsInterpreterLock()) object_.release();
    }

    T& get() { return object_; }
    const T& get() const { return object_; }
    PyObject* ptr() const { return object_.ptr(); }
    void letGo() {
        stoppedHere([this] { object_.release().dec_ref(); });
    }

private:
    T object_;
};

// Runs f under guard (a ReleasedLock: without the interpreter lock) and gives its result.
// An exception from f is rethrown once the guard has ended, so that the lock is never taken
// back while an exception unwinds: the interpreter's end of the thread, should it come
// then, would meet it and abort the process.
template <class Guard = ReleasedLock, class F>
decltype(auto) runGuarded(F&& f) {
    using Result = decltype(f());
    std::exception_ptr failure;
    std::conditional_t<std::is_void<Result>::value, bool, std::optional<Result>> result{};
    {
        Guard guard;
        (void)guard;
        failure = failureOf([&] {
            if constexpr (std::is_void<Result>::value)
                f();
            else
                result.emplace(f());
        });
    }
    // The end began during the wait: its exit handler no longer waits for this thread, and
    // the interpreter's end may unwind it anywhere further on (through frames holding Python
    // objects). It leaves the module at once, with the lock.
    if (use::refused()) use::refuse("a call that waited");
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void<Result>::value) return Result(std::move(*result));
}

}  // namespace trelk::python
