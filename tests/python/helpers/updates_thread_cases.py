"""The thread that applies the interpreter node's content updates, seen from Python: the
thread state it runs observers with, forks while updates flow, the answer barrier after a
sub-interpreter existed. Each case runs in a process of its own, with a device node (store 1,
device_node.py) in another, and prints "done" when everything it checks holds. Run as:
updates_thread_cases.py CASE."""
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import types

import velto
import velto_sim  # noqa: F401 (the remote rule of its Sample)
from kit_process import NodeProcess, eventually, private_endpoints

CASE = sys.argv[1]
LIMIT = 30.0  # seconds for any one thing a case waits for
# Forks, and threads of the device node that insert and erase its elements (fewer under the
# sanitizers, where the updates would take all the time of one processor).
FORKS, CHURNERS = (int(n) for n in os.environ.get("VELTO_FORKS_AND_CHURNERS", "4000 16").split())
CHILD_LIMIT = 10.0  # seconds for a forked child that ends at once


def stacks(pid):
    """The threads' stacks of a process that hangs (when gdb is there)."""
    import subprocess
    if shutil.which("gdb") is None:
        return ""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    try:
        done = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 30"],
                              capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=60)
    except subprocess.TimeoutExpired:
        return ""
    return "\n".join(line for line in done.stdout.splitlines() if line.startswith(("#", "Thread")))


def opened(device, module=None):
    """A fresh interpreter node with the device node opened as velto.dev (into `module`, a
    module of the program's own, when given)."""
    if module is not None:
        sys.modules["velto.dev"] = module
    velto.setup_local_node(device.pull, device.publish, 2)
    velto.open_remote_node(1, "dev")
    return velto.dev


def thread_locals_kept(device):
    """An observer's threading.local keeps its values from one update to the next."""
    local, seen = threading.local(), []

    class Observed(types.ModuleType):
        def __setattr__(self, name, value):
            if name.startswith("Kept") and threading.current_thread() is not threading.main_thread():
                local.count = getattr(local, "count", 0) + 1
                seen.append((threading.get_ident(), local.count))
            super().__setattr__(name, value)

    store = opened(device, Observed("velto.dev"))
    for i in range(4):
        device("insert", f"Kept{i}")
        eventually(lambda: hasattr(store, f"Kept{i}"), LIMIT, f"element Kept{i}")
    assert len({ident for ident, _ in seen}) == 1, seen
    assert [count for _, count in seen] == [1, 2, 3, 4], seen


def forks_while_updates_flow(device):
    """Children forked while the device node's content updates flow (its elements inserted
    and erased all the time) each end at once, none waits inside os.fork()."""
    store = opened(device)
    for churner in range(CHURNERS):
        device("churn", f"Churned{churner}_")
    eventually(lambda: any(name.startswith("Churned") for name in dir(store)), LIMIT, "a content update")
    for count in range(FORKS):
        child = os.fork()
        if child == 0:
            os._exit(0)
        deadline = time.monotonic() + CHILD_LIMIT
        while True:
            done, status = os.waitpid(child, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                print(stacks(child), file=sys.stderr, flush=True)
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
                raise AssertionError(f"the child of fork {count} waited inside os.fork()")
            time.sleep(0.001)
        assert os.waitstatus_to_exitcode(status) == 0, (count, status)
    assert store.is_open() and store.Sample.add(1, 2) == 3


def barrier_after_a_subinterpreter(device):
    """Once a sub-interpreter has existed (velto not imported in it), a call still returns
    after the content updates that came before its answer are applied, however slowly an
    observer lets them be applied."""
    import _xxsubinterpreters

    class Slow(types.ModuleType):
        def __setattr__(self, name, value):
            if name.startswith("Barrier"):
                time.sleep(0.05)
            super().__setattr__(name, value)

    _xxsubinterpreters.destroy(_xxsubinterpreters.create())
    store = opened(device, Slow("velto.dev"))
    missing = []
    for i in range(10):
        name = f"Barrier{i}"
        device("insert", name)
        assert store.Sample.add(1, 2) == 3
        if not hasattr(store, name):
            missing.append(name)
    assert not missing, f"{len(missing)} of 10 calls returned before their element was bound: {missing}"


if __name__ == "__main__":
    directory = tempfile.mkdtemp()
    try:
        with NodeProcess("device_node.py", *private_endpoints(directory)) as node:
            globals()[CASE](node)
            print("done", flush=True)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
