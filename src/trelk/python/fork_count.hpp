// The Python modules (velto, velto_sim, veltogui) each hold their own copy of trelk, and
// with it a fork count of their own, counted from their load. They hand one another
// objects that keep a generation (a node, a link, a proxy's handles), so they read one
// count: the one of the module loaded first in the process, which pybind11's data shared
// by every module of the interpreter keeps. A module imported only in a forked child finds
// the count of one loaded in the parent, which counted that fork.
#pragma once

#include "trelk/node/process_generation.hpp"

#include <pybind11/pybind11.h>

namespace trelk::python {

// First in a module's entry, before the module makes anything that keeps a generation.
inline void shareForkCount() {
    static const char* const key = "trelk_fork_count_v1";
    if (void* first = pybind11::get_shared_data(key))
        readForksFrom(*static_cast<std::atomic<std::uint64_t>*>(first));
    else
        pybind11::set_shared_data(key, &forkCount());
}

}  // namespace trelk::python
