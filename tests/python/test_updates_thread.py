"""The thread that applies the interpreter node's content updates runs its observers with one
Python thread state for its whole life: an observer's threading.local keeps its values from
one update to the next, and a child forked while updates flow never waits inside os.fork()
for the runtime's lock of thread states, nor in its calls for a lock of the node's. A child
forked in an observer ends once the update returns, with the status of its SystemExit. A
call returns after the updates that came before its answer are applied also once a
sub-interpreter has existed; a sub-interpreter cannot set up a node or open a store, nor
import any of the modules first. Each case runs in a process
of its own (updates_thread_cases.py), with its device node in another."""
import os
import subprocess
import sys

import pytest

from conftest import SANITIZED

HERE = os.path.dirname(os.path.abspath(__file__))

# The fork's child hung in 1 of about 400 forks on one processor, with 16 threads of the
# device node churning its elements: the case forks 4000 times, on one processor. Under the
# sanitizers, ten times slower (and behind the fork gate: their allocator takes no locks
# around a fork), it forks 400 times with 4 of them, on every processor.
# A child's close_remote_node waited for the lock of the openings that the message thread held
# at the fork within the first 10 of such forks on one processor.
ONE_PROCESSOR = set() if SANITIZED else {"forks_while_updates_flow", "forked_children_call_while_updates_flow"}
FORKS_AND_CHURNERS = "400 4" if SANITIZED else "4000 16"


@pytest.mark.parametrize("case", ["thread_locals_kept", "forks_while_updates_flow", "barrier_after_a_subinterpreter",
                                  "forked_children_call_while_updates_flow", "children_forked_in_an_observer",
                                  "store_opened_in_a_subinterpreter"])
def test_the_thread_of_the_updates(case):
    processor = max(os.sched_getaffinity(0))
    env = dict(os.environ, VELTO_FORKS_AND_CHURNERS=FORKS_AND_CHURNERS)
    done = subprocess.run([sys.executable, os.path.join(HERE, "helpers", "updates_thread_cases.py"), case],
                          capture_output=True, text=True, timeout=400, env=env,
                          preexec_fn=(lambda: os.sched_setaffinity(0, {processor})) if case in ONE_PROCESSOR else None)
    assert done.returncode == 0 and done.stdout.splitlines()[-1:] == ["done"], done.stdout + done.stderr[-3000:]


# Imported first in a sub-interpreter, each module refuses at once, as velto does, and the
# main interpreter imports it after. (veltogui needs the Release build: no GL under the
# sanitizers.)
FIRST_IMPORT = ("import _xxsubinterpreters as sub\ninterpreter = sub.create()\ntry:\n"
                "    sub.run_string(interpreter, 'import {0}')\nexcept sub.RunFailedError as error:\n"
                "    print(error, flush=True)\nsub.destroy(interpreter)\nimport {0}\nprint('imported', flush=True)\n")


@pytest.mark.parametrize("module", ["velto_sim", pytest.param("veltogui", marks=pytest.mark.release_modules)])
def test_a_module_imported_first_in_a_subinterpreter_refuses_at_once(module):
    try:
        done = subprocess.run([sys.executable, "-c", FIRST_IMPORT.format(module)], capture_output=True, text=True,
                              timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{module} imported first in a sub-interpreter hung")
    lines = done.stdout.splitlines()
    assert done.returncode == 0 and lines[-1:] == ["imported"], done.stdout + done.stderr[-2000:]
    assert lines[0].startswith("<class 'ImportError'>: ") and "main interpreter first" in lines[0], done.stdout
