"""Under the sanitizers, a child forked while other threads allocate never finds the
sanitizers' allocator locked: the fork gate preloaded in front of the runtime holds the
fork until no thread is inside it (without it, the first such child hangs; without its wait
for the calls in flight, one of the first thousand)."""
import os
import subprocess
import sys

import pytest

from conftest import SANITIZED

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.skipif(not SANITIZED, reason="the fork gate is preloaded in the sanitized runs only")
def test_a_child_forked_while_threads_allocate_ends():
    import velto
    library = os.path.join(os.path.dirname(os.path.dirname(velto.__file__)), "testing", "libvelto_allocating_threads.so")
    done = subprocess.run([sys.executable, os.path.join(HERE, "helpers", "fork_while_allocating.py"), library, "1000"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0 and done.stdout.splitlines()[-1:] == ["ok"], done.stdout + done.stderr[-3000:]
