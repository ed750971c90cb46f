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


def wait_child(child, what):
    """The exit status of a forked child, which must end within CHILD_LIMIT."""
    deadline = time.monotonic() + CHILD_LIMIT
    while True:
        done, status = os.waitpid(child, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            print(stacks(child), file=sys.stderr, flush=True)
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            raise AssertionError(f"the child {what} never ended")
        time.sleep(0.001)


class Churners:
    """The device node's churners, their elements inserted and erased all the time, at most
    AHEAD rounds (an insert, and an erase from the fifth on: an update each) past those whose
    updates this program is known to have applied. On one processor with its thread of the
    updates, each fork (which holds the interpreter lock) and whatever else runs there, 16
    free churners outran that thread by more than the updates that may wait in the program (16
    MB, about 100 000 of theirs), and the opening ended; paced, the updates flow while the
    thread keeps up, and wait for it when it falls behind."""

    AHEAD = 10000
    EVERY = 50  # forks between paces

    def __init__(self, device, store):
        self.device, self.store = device, store
        self.made = device("allow", self.AHEAD)
        for churner in range(CHURNERS):
            device("churn", f"Churned{churner}_")
        eventually(lambda: any(name.startswith("Churned") for name in dir(store)), LIMIT, "a content update")

    def pace(self, count):
        """Every EVERY forks: a call, which returns once the updates before its answer are
        applied (those of the rounds made before it, at least), lets the churners go on to
        AHEAD rounds past those."""
        if count % self.EVERY != 0:
            return
        applied = self.made
        assert self.store.Sample.add(1, 2) == 3, count
        self.made = self.device("allow", applied + self.AHEAD)


def forks_while_updates_flow(device):
    """Children forked while the device node's content updates flow (its elements inserted
    and erased all the time) each end at once, none waits inside os.fork()."""
    store = opened(device)
    churners = Churners(device, store)
    for count in range(FORKS):
        churners.pace(count)
        child = os.fork()
        if child == 0:
            os._exit(0)
        assert wait_child(child, f"of fork {count}, which waited inside os.fork(),") == 0, count
    assert store.is_open() and store.Sample.add(1, 2) == 3


def refused(action):
    """Whether action raises RuntimeError at once."""
    start = time.monotonic()
    try:
        action()
    except RuntimeError:
        return time.monotonic() - start < CHILD_LIMIT / 2
    return False


def forked_children_call_while_updates_flow(device):
    """Children forked while the device node's content updates flow call what reaches the
    inherited node (is_open, a proxy, close_remote_node, open_remote_node): each call
    answers or refuses at once, and the child ends."""
    store = opened(device)
    sample = store.Sample
    churners = Churners(device, store)
    for count in range(FORKS // 2):
        churners.pace(count)
        child = os.fork()
        if child == 0:
            calls = (store.is_open() is False, refused(lambda: sample.add(1, 2)), velto.close_remote_node("dev"),
                     refused(lambda: velto.open_remote_node(1, "dev")), not hasattr(velto, "dev"))
            if calls != (True, True, None, True, True):
                print(f"the child of fork {count}: is_open() is False, call refused, close, open refused, "
                      f"no velto.dev: {calls}", file=sys.stderr, flush=True)
                os._exit(1)
            os._exit(0)
        assert wait_child(child, f"of fork {count}") == 0, count
    assert store.is_open() and store.Sample.add(1, 2) == 3


# What the child of a fork made in an observer does, and the status it must end with.
CHILDREN_OF_AN_OBSERVER = [
    ("sys.exit(0)", 0),
    ("sys.exit(7)", 7),
    ("sys.exit('a message')", 1),
    ("pass", 0),
    ("raise ValueError('in the child')", 0),
]


def children_forked_in_an_observer(device):
    """An observer forks on the thread of the updates: the child, whose only thread that is,
    ends once the update returns, with the status of its SystemExit as a program does, and
    runs its exit handlers; the parent's node goes on."""
    main, children = threading.get_ident(), {}

    class Forks(types.ModuleType):
        def __setattr__(self, name, value):
            if name.startswith("Fork") and threading.get_ident() != main:
                child = os.fork()
                if child == 0:
                    import atexit
                    atexit.register(lambda: print("child's exit handler", flush=True))
                    exec(CHILDREN_OF_AN_OBSERVER[int(name[4:])][0])
                children[name] = child
            super().__setattr__(name, value)

    store = opened(device, Forks("velto.dev"))
    for number, (action, status) in enumerate(CHILDREN_OF_AN_OBSERVER):
        device("insert", f"Fork{number}")
        eventually(lambda: f"Fork{number}" in children, LIMIT, f"the fork of Fork{number}")
        assert wait_child(children[f"Fork{number}"], f"that ran {action}") == status, action
    assert store.Sample.add(1, 2) == 3


def store_opened_in_a_subinterpreter(device):
    """A sub-interpreter cannot set up a node or open a store, which would outlive it: its
    calls refuse, saying why, and the main interpreter's node opens the store as before."""
    import _xxsubinterpreters

    interpreter = _xxsubinterpreters.create()
    try:
        for call in (f"velto.setup_local_node({device.pull!r}, {device.publish!r}, 3)",
                     "velto.open_remote_node(1, 's')", "velto.close_remote_node('s')"):
            try:
                _xxsubinterpreters.run_string(interpreter, "import velto\n" + call)
            except _xxsubinterpreters.RunFailedError as error:
                assert "runs in the main interpreter only" in str(error), (call, str(error))
            else:
                raise AssertionError(f"{call} ran in a sub-interpreter")
    finally:
        _xxsubinterpreters.destroy(interpreter)
    assert not hasattr(velto, "s")
    velto.setup_local_node(device.pull, device.publish, 2)
    velto.open_remote_node(1, "s")
    assert velto.s.Sample.add(1, 2) == 3
    # Imported first in a sub-interpreter, velto refuses; the main interpreter imports it after.
    import subprocess
    first = ("import _xxsubinterpreters as sub\ninterpreter = sub.create()\ntry:\n"
             "    sub.run_string(interpreter, 'import velto')\nexcept sub.RunFailedError as error:\n"
             "    print(error)\nsub.destroy(interpreter)\nimport velto\nprint(velto.setup_local_node.__name__)\n")
    done = subprocess.run([sys.executable, "-c", first], capture_output=True, text=True, timeout=LIMIT * 4)
    lines = done.stdout.splitlines()
    assert done.returncode == 0 and "ImportError" in lines[0] and "main interpreter first" in lines[0] and \
        lines[-1] == "setup_local_node", done.stdout + done.stderr[-2000:]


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
