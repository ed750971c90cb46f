// The Python modules (velto, velto_sim, veltogui) each hold their own copy of trelk, and
// with it a fork count of their own, counted from their load. They hand one another
// objects that keep a generation (a node, a link, a proxy's handles), so they read one
// count: the one of the module loaded first in the process (module_shared.hpp). A module imported only in a forked child finds
// the count of one loaded in the parent, which counted that fork.
#pragma once

#include "trelk/node/process_generation.hpp"
#include "trelk/python/module_shared.hpp"

namespace trelk::python {

// First in a module's entry, before the module makes anything that keeps a generation.
inline void shareForkCount() {
    std::atomic<std::uint64_t>& first = firstLoaded("trelk_fork_count_v1", forkCount());
    if (&first != &forkCount()) readForksFrom(first);
}

}  // namespace trelk::python
