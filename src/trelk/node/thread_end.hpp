// The unwind that ends a thread (pthread_exit, cancellation; the interpreter ends so a thread
// that takes its lock back while it finalizes) must pass every handler: one that swallows it,
// or throws another exception in its place, aborts the process.
#pragma once

#include <exception>
#include <string>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

namespace trelk {

// Runs f and gives what it threw, if anything; the unwind that ends a thread passes through.
template <class F>
std::exception_ptr failureOf(F&& f) {
    try {
        f();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// What a failure says: its what(), or "unknown exception".
inline std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace trelk
