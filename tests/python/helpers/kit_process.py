"""A node in a process of its own, driven by line commands on its standard input.

The test side: NodeProcess runs a node script with its publish and pull endpoints as
arguments, as a plain process or on the emulated USB bus (under umockdev-wrapper), waits
for its "ready" line, and each call sends one command and returns its JSON answer.
The node side: the script makes its node on endpoints() (or start_node), then calls
serve(commands). Its answers ("ready", "result ...", the last words) travel on a pipe of
their own, so that output of the node's C++ threads never splits them; every line it
prints is kept for the test's error messages."""
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import velto
from stopping import stop_process  # noqa: F401 (its users take it from here)

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(velto.__file__))), "testing")
RESULT = "result "
MARKS = "VELTO_KIT_MARKS"  # the descriptor of the answers' pipe in the node process
LIMIT = 60  # seconds for the node's start, each answer, and its end


def require_kit_process():
    if shutil.which("umockdev-wrapper") is None:
        pytest.skip("umockdev-wrapper not installed")
    if not os.path.isdir(SIM_DIR) or not any(name.startswith("velto_sim") for name in os.listdir(SIM_DIR)):
        pytest.skip("velto_sim not built")


def private_endpoints(directory):
    """The (publish, pull) ipc endpoints of a node in a directory of the test's own."""
    return f"ipc://{directory}/publish", f"ipc://{directory}/pull"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def node_command(script, publish, pull, bus):
    """The command line and environment that run a node script, on the emulated bus if `bus`."""
    env = os.environ.copy()
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(velto.__file__)), SIM_DIR, HERE])
    command = [sys.executable, os.path.join(HERE, script), publish, pull]
    return (["umockdev-wrapper"] + command if bus else command), env


class NodeProcess:
    """The process of a node script serving at `publish` and `pull`; with `bus`, on the
    emulated USB bus. Ends with stop(), or as a context."""

    def __init__(self, script, publish, pull, bus=False):
        self.publish, self.pull = publish, pull
        command, env = node_command(script, publish, pull, bus)
        marks = os.pipe()
        env[MARKS] = str(marks[1])
        try:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True, env=env, pass_fds=(marks[1],))
        finally:
            os.close(marks[1])
        self.lines, self.seen = queue.Queue(), []
        threading.Thread(target=self._read_marks, args=(open(marks[0], encoding="utf-8"),), daemon=True).start()
        self._output = threading.Thread(target=self._read_output, daemon=True)
        self._output.start()
        try:
            self.expect("ready")
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def _read_marks(self, stream):
        with stream:
            for line in stream:
                self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _read_output(self):
        for line in self.process.stdout:
            self.seen.append(line.rstrip("\n"))

    def output(self):
        """What the node printed: its whole output once it has ended."""
        if self.process.poll() is not None:
            self._output.join(LIMIT)
        return "\n".join(self.seen)

    def expect(self, prefix, timeout=LIMIT):
        """The rest of the first line that starts with `prefix`; other lines (the node's own
        output) are kept in `seen` for the error messages."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(prefix, self.seen) from None
            if line is None:
                self.process.wait(LIMIT)
                raise RuntimeError("node ended:\n" + self.output())
            if line.startswith(prefix):
                return line[len(prefix):]

    def __call__(self, *words):
        self.send(*words)
        return json.loads(self.expect(RESULT))

    def send(self, *words):
        self.process.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.process.stdin.flush()

    def stop(self):
        """Ends the node: its input closed and SIGTERM, then SIGKILL if it has not ended
        within the limit (and an error: a node must end on either). The end of input wakes
        serve() even when SIGTERM lands on one of the node's C++ threads, which leaves the
        main thread reading on."""
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(LIMIT)
                raise RuntimeError("node killed, neither its input's end nor SIGTERM ended it:\n"
                                   + self.output()) from None


def node_on_free_ports(script, attempts=3):
    """The node of `script` on two free ports of 127.0.0.1, started again on others should
    another process take one between the probe and the node's bind."""
    for attempt in range(attempts):
        try:
            return NodeProcess(script, f"tcp://127.0.0.1:{free_port()}", f"tcp://127.0.0.1:{free_port()}")
        except RuntimeError as error:
            if "Address already in use" not in str(error) or attempt + 1 == attempts:
                raise


def running_kit(script, directory, remote_name=None):
    """A fixture's body: the node of `script` on the emulated bus for one test, then the
    submodule `remote_name` the test opened (if any) forgotten and the node stopped."""
    require_kit_process()
    with NodeProcess(script, *private_endpoints(directory), bus=True) as node:
        try:
            yield node
        finally:
            if remote_name is not None:
                try:
                    velto.close_remote_node(remote_name)
                except RuntimeError:
                    pass


def open_when_connected(name, limit=30):
    """Opens store 1 as velto.<name>, asked again while its node (one starting again) is not
    connected yet; the submodule."""
    def opened():
        try:
            velto.open_remote_node(1, name)
        except RuntimeError as error:
            assert "is unreachable" in str(error) or "timed out" in str(error), error
            return False
        return True

    deadline = time.monotonic() + limit
    while not opened():
        assert time.monotonic() < deadline, f"store 1 did not open as velto.{name}"
        time.sleep(0.01)
    return getattr(velto, name)


# The node side.

def mark(line):
    """Writes one answer line on the answers' pipe (standard output when run by hand)."""
    data = (line + "\n").encode()
    fd = int(os.environ.get(MARKS, "1"))
    if fd == 1:
        sys.stdout.flush()
    while data:
        data = data[os.write(fd, data):]


def eventually(condition, limit=30.0, what=None):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what or condition)
        time.sleep(0.01)


def endpoints():
    """The (publish, pull) endpoints this script was given."""
    return sys.argv[1], sys.argv[2]


def open_own_node(node_id, name):
    """This process's own interpreter node, with the device node (store 1) opened as
    velto.<name>: the handle of a sink in this process is honoured here only."""
    publish, pull = endpoints()
    velto.setup_local_node(pull, publish, node_id)
    velto.open_remote_node(1, name)
    return getattr(velto, name)


_node = None


def start_node():
    """A device node (store 1) and this process's own interpreter node (store 2), with the
    device node opened as velto.dev; returns the node's device controller."""
    global _node
    _node = velto.VeltoNode(*endpoints(), 1)
    return open_own_node(2, "dev").DeviceController


def unopened_device(type_name):
    """The description of the one unopened device of a type."""
    listed = [info for info in velto.dev.DeviceController.get_unopened_devices() if info.device_type_name == type_name]
    assert len(listed) == 1, listed
    return listed[0]


def open_device(info, name):
    """Opens a listed device as `name` through the node's device controller; returns its proxy."""
    assert velto.dev.DeviceController.open_device(info, name).name == name
    eventually(lambda: hasattr(velto.dev, name))
    return getattr(velto.dev, name)


def close_node(*names, last_words="done"):
    """Closes the opened devices `names`, waits until none is left open, closes the nodes,
    prints `last_words` and ends the process."""
    global _node
    controller = velto.dev.DeviceController
    for name in names:
        controller.close_device(name)
    eventually(lambda: controller.get_opened_devices() == [])
    velto.close_remote_node("dev")
    _node = None
    mark(last_words)
    # The emulated bus goes with the process: no teardown of the simulated devices at exit.
    os._exit(0)


def insert_burst(insert, prefix, count, every_ms, padding=0):
    """Calls insert(name) for the names PREFIX_0 .. PREFIX_<COUNT-1>, EVERY_MS apart, each
    followed by PADDING x's (the words of a "burst" command); returns how many."""
    start = time.monotonic()
    for i in range(int(count)):
        insert(f"{prefix}_{i}" + "x" * int(padding))
        time.sleep(max(0.0, start + (i + 1) * float(every_ms) / 1000 - time.monotonic()))
    return int(count)


def _stop(*_):
    raise SystemExit(0)


def serve(commands):
    """Answers each command line with one line "result <JSON>" until the input ends, the
    command "quit" or SIGTERM (as SystemExit)."""
    signal.signal(signal.SIGTERM, _stop)
    mark("ready")
    for line in sys.stdin:
        command, *arguments = line.split() or [""]
        if command == "quit":
            return
        if command:
            mark(RESULT + json.dumps(commands[command](*arguments)))


def event_states(events, key=None):
    """Events as [class name, JSON state], comparable across processes; with `key`, the
    state is the member of that name of the JSON form."""
    states = [[type(e).__name__, json.loads(e.to_json())] for e in events]
    return [[name, state[key]] for name, state in states] if key else states
