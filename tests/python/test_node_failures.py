"""Remote calls never hang their caller: a node that dies or closes fails the calls waiting
for it at once, Ctrl-C ends a blocked call, and a fresh node opens on the first try."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import velto
import velto_sim
from stopping import stop_process
from conftest import HERE, wait_until

CALLER = os.path.join(HERE, "helpers", "blocked_caller.py")


@pytest.fixture
def limits():
    velto_sim.testkit.set_time_limits(10, 3600, 1)
    yield
    velto_sim.testkit.set_time_limits(10, 3600, 1)


def open_device(device, name):
    velto.setup_local_node(device.pull, device.publish, 2)
    velto.open_remote_node(1, name)
    return getattr(velto, name)


def call_in_thread(action):
    outcome = {}

    def run():
        try:
            outcome["result"] = action()
        except Exception as error:  # noqa: BLE001 - handed to the test
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def test_killed_node_fails_the_waiting_calls(device, limits):
    store = open_device(device, "killed")
    sample = store.Sample
    assert sample.add(1, 2) == 3
    stop_process(device.process.pid)
    waiting = [call_in_thread(lambda: sample.add(1, 2)), call_in_thread(lambda: sample.count)]
    time.sleep(0.3)
    assert all(thread.is_alive() for thread, _ in waiting)  # the stopped node answers nothing
    start = time.monotonic()
    device.process.kill()
    for thread, outcome in waiting:
        thread.join(10)
        assert not thread.is_alive()
        assert "Store with ID: 1 is unreachable: the connection to" in str(outcome["error"])
    assert time.monotonic() - start < 2
    # Later calls fail at once as well.
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^Store with ID: 1 is unreachable"):
        sample.add(1, 2)
    assert time.monotonic() - start < 0.5
    velto.close_remote_node("killed")


def expect_line(process, word):
    # "import velto" prints a line of its own first.
    for line in process.stdout:
        if line.strip() == word:
            return True
    return False


def test_ctrl_c_ends_a_blocked_call(device):
    caller = subprocess.Popen([sys.executable, CALLER, device.pull, device.publish], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=os.environ.copy())
    try:
        assert expect_line(caller, "opened")
        stop_process(device.process.pid)
        caller.stdin.write("go\n")
        caller.stdin.flush()
        assert expect_line(caller, "calling")
        time.sleep(0.3)
        assert caller.poll() is None  # blocked in the call
        caller.send_signal(signal.SIGINT)
        out, _ = caller.communicate(timeout=20)
        assert out.split() == ["interrupted", "0"]
    finally:
        os.kill(device.process.pid, signal.SIGCONT)
        device.process.kill()
        device.process.wait(20)
        if caller.poll() is None:
            caller.kill()
            caller.wait()


def test_calls_after_the_store_closed_fail_at_once(device, limits):
    store = open_device(device, "closing")
    sample, is_open = store.Sample, store.is_open
    device.stop()
    assert wait_until(lambda: not is_open())
    velto_sim.testkit.set_time_limits(60, 3600, 60)
    for action in (lambda: sample.add(1, 2), lambda: sample.count, lambda: sample.describe("x")):
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="^Store with ID: 1 "):
            action()
        assert time.monotonic() - start < 0.5
    velto.close_remote_node("closing")
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^Store with ID: 1 "):
        velto.open_remote_node(1, "closing")
    assert time.monotonic() - start < 0.5


def test_fresh_nodes_open_on_the_first_try(limits):
    # The device node, the interpreter node and the opening in one process, as a first
    # session would do it; the content request's own limit (1 s) applies.
    with tempfile.TemporaryDirectory() as directory:
        for i in range(50):
            publish, pull = f"ipc://{directory}/publish{i}", f"ipc://{directory}/pull{i}"
            node = velto.VeltoNode(publish, pull, 1)
            velto.setup_local_node(pull, publish, 2)
            velto.open_remote_node(1, f"fresh{i}")
            assert getattr(velto, f"fresh{i}").DeviceController.get_opened_devices() == []
            velto.close_remote_node(f"fresh{i}")
            del node


def test_writes_that_cannot_leave_raise(device, limits):
    # A write does not wait for the node; one known now not to arrive raises as a read would.
    store = open_device(device, "writes")
    sample = store.Sample
    sample.label = "small"
    assert sample.label == "small"
    with pytest.raises(RuntimeError, match=r"^Sending to node 1 failed: A message of \d+ bytes exceeds the limit of "
                                           r"268435456 bytes$"):
        sample.label = "x" * (256 << 20)
    assert sample.label == "small"

    device.process.kill()
    device.process.wait(20)
    refusals = []

    def refused():
        try:
            sample.label = "late"
        except RuntimeError as error:
            refusals.append(str(error))
            return True
        return False

    assert wait_until(refused)
    assert refusals == [f"Store with ID: 1 is unreachable: the connection to {device.publish} was lost"]
    velto.close_remote_node("writes")


def test_ipc_endpoints_take_nothing_in_use(device, tmp_path):
    # Binding ipc would unlink the path: a file is kept, and a live node keeps its endpoints.
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    refusal = f"Refusing to bind: the path exists and is not a socket (ipc://{victim})"
    with pytest.raises(RuntimeError, match="^" + re.escape(refusal) + "$"):
        velto.VeltoNode(f"ipc://{victim}", f"ipc://{tmp_path}/pull", 5)
    assert victim.read_text() == "keep me"
    for publish, pull, taken in ((device.publish, f"ipc://{tmp_path}/pull", device.publish),
                                 (f"ipc://{tmp_path}/publish", device.pull, device.pull)):
        with pytest.raises(RuntimeError, match="^" + re.escape(f"Address already in use ({taken})") + "$"):
            velto.VeltoNode(publish, pull, 5)
    store = open_device(device, "kept")
    assert store.Sample.add(1, 2) == 3
    velto.close_remote_node("kept")

    # A socket nobody listens on any more, as a process that ended leaves it, is replaced.
    for name in ("stale_publish", "stale_pull"):
        left = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        left.bind(str(tmp_path / name))
        left.listen(1)
        left.close()
    node = velto.VeltoNode(f"ipc://{tmp_path}/stale_publish", f"ipc://{tmp_path}/stale_pull", 6)
    velto.setup_local_node(f"ipc://{tmp_path}/stale_pull", f"ipc://{tmp_path}/stale_publish", 2)
    velto.open_remote_node(6, "fresh_on_stale")
    assert velto.fresh_on_stale.DeviceController.get_opened_devices() == []
    velto.close_remote_node("fresh_on_stale")
    del node
