"""A client that keeps using a node while the node is killed and started again on the same
endpoints (its elements named alike, or anew in each incarnation), again and again: the
client's native memory stays flat, and it makes no thread per reconnection. The node runs
in a process of its own; this process is the client. Live memory is what the C allocator
holds for the program (mallinfo2); the process's resident size is kept for the failure
message.

The node is started and watched without a thread of this process: a thread started per
restart (as NodeProcess's readers) takes a malloc arena of its own now and then, which
would show in the client's resident size."""
import ctypes
import gc
import os
import select
import subprocess
import sys
import time

import pytest

import velto
import velto_sim  # noqa: F401 (the testkit's proxies)
from conftest import wait_until
from kit_process import LIMIT, MARKS, node_command, open_when_connected, private_endpoints, require_kit_process

pytestmark = pytest.mark.release_modules

RESTARTS = 300 if os.environ.get("VELTO_SLOW_TESTS") else 120
WARM_UP = 20  # restarts before the first sample: caches and pools fill
BOUND = 512  # bytes of live memory per restart
PLAIN = "device_node.py"  # a node holding a testkit Sample
DEVICES = "restart_devices_node.py"  # one holding a simulated camera and kit, and a Sample
CHANGING = "changing_node.py"  # one holding a Sample under a name of each incarnation's own


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _MallInfo2


def live_bytes():
    """Bytes the C allocator has handed out and not had back, Python's own cycles freed first."""
    gc.collect()
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def named_threads():
    """The threads of this process that named themselves (the module's own: Python's keep
    the interpreter's name), by id."""
    def name(tid):
        with open(f"/proc/self/task/{tid}/comm") as comm:
            return comm.read()
    interpreter = name(os.getpid())
    names = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            names[tid] = name(tid)
        except FileNotFoundError:  # it ended meanwhile
            pass
    return {tid: thread for tid, thread in names.items() if thread != interpreter}


def accepted(path):
    """Whether the node listening at the unix socket `path` holds a connection it accepted."""
    with open("/proc/net/unix") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return any(len(row) >= 8 and row[5] == "03" and row[7] == path for row in rows)


class Node:
    """The device node's process, with its output in the file `log`, once it is ready."""

    def __init__(self, script, publish, pull, log):
        command, env = node_command(script, publish, pull, bus=script == DEVICES)
        marks, theirs = os.pipe()
        env[MARKS] = str(theirs)
        try:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT,
                                            env=env, pass_fds=(theirs,))
        finally:
            os.close(theirs)
        self.marks, self.log = marks, log.name
        try:
            self._expect_ready()
        except BaseException:
            self.kill()
            raise

    def _expect_ready(self):
        deadline, seen = time.monotonic() + LIMIT, b""
        while b"ready\n" not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.marks], [], [], left)[0]:
                raise TimeoutError(f"the node did not get ready (its output: {self.log})")
            data = os.read(self.marks, 4096)
            if not data:
                raise RuntimeError(f"the node ended with status {self.process.wait(LIMIT)} (its output: {self.log})")
            seen += data

    def kill(self):
        self.process.kill()
        self.process.wait(LIMIT)
        self.process.stdin.close()
        os.close(self.marks)


def slope(values):
    """Least-squares growth per step."""
    n = len(values)
    mean_x, mean_y = (n - 1) / 2, sum(values) / n
    return sum((x - mean_x) * (y - mean_y) for x, y in enumerate(values)) / sum((x - mean_x) ** 2 for x in range(n))


def open_restarted(name="restarted"):
    """Opens the node as velto.<name>, asked again while the restarted node is not
    connected yet."""
    return open_when_connected(name)


def open_and_call(restart):
    """Opens the node, calls it once and closes it."""
    assert open_restarted().Sample.add(1, 2) == 3
    velto.close_remote_node("restarted")


def open_changed_and_call(restart):
    """Opens the node, whose Sample is named anew by each incarnation, under the same name:
    the submodule holds that one alone, which it calls once; then closes it."""
    store = open_restarted()
    names = [name for name in vars(store) if name.startswith("gen_")]
    assert len(names) == 1, names
    assert getattr(store, names[0]).add(1, 2) == 3
    velto.close_remote_node("restarted")


def open_devices_and_call(restart, name="restarted"):
    """Twice: opens the node of the devices, calls a method of the kit's daughter board and
    the camera's, closes it."""
    for _ in range(2):
        store = open_restarted(name)
        store.kit.get_daughter_board(0).set_vdd_io(1.8)
        store.camera.get_source_node()
        velto.close_remote_node(name)


def open_devices_named_anew(restart):
    """As open_devices_and_call, under a name of each incarnation's own (as a program that
    counts its rounds would), letting each closed submodule go: it stays in sys.modules,
    to come back on an opening of the same name."""
    name = f"round{restart}"
    open_devices_and_call(restart, name)
    del sys.modules[f"velto.{name}"]


@pytest.mark.parametrize("script, use, restarts", [
    (PLAIN, None, RESTARTS),
    (PLAIN, open_and_call, RESTARTS),
    (DEVICES, open_devices_and_call, RESTARTS),
    (DEVICES, open_devices_named_anew, RESTARTS),
    (CHANGING, open_changed_and_call, RESTARTS),
], ids=["idle", "open_call_close", "devices", "devices_named_anew", "names_change"])
@pytest.mark.announced(f"a client's memory while its node is killed and started again {WARM_UP + RESTARTS} times, "
                       "1 to 2 minutes")
def test_client_memory_stays_flat_over_node_restarts(tmp_path, script, use, restarts):
    if script == DEVICES:
        require_kit_process()
    publish, pull = private_endpoints(tmp_path)
    log = open(tmp_path / "node.log", "ab")
    node = Node(script, publish, pull, log)
    velto.setup_local_node(pull, publish, 2)
    live, resident = [], []
    threads = None
    try:
        for restart in range(WARM_UP + restarts):
            # Both of the client's sockets are connected to this node.
            assert wait_until(lambda: accepted(publish[len("ipc://"):]) and accepted(pull[len("ipc://"):]), 30)
            if use is not None:
                use(restart)
            if restart >= WARM_UP:
                live.append(live_bytes())
                resident.append(resident_bytes())
                if threads is None:
                    threads = named_threads()
                assert named_threads() == threads, "a thread came or went with the reconnection"
            node.kill()
            node = None
            node = Node(script, publish, pull, log)
    finally:
        if node is not None:
            node.kill()
        log.close()
    growth = slope(live)
    assert growth < BOUND, (f"live memory grows {growth:.0f} B per restart ({live[0]} -> {live[-1]} B), "
                            f"resident size {slope(resident) / 1024:.2f} KB per restart")
