import importlib.util
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.join(HERE, "device_node.py")


def _find_test_module():
    """velto_sim (simulated devices and test hooks) lives in the build's testing directory,
    next to the python directory velto is found in; this process and its children see it."""
    if importlib.util.find_spec("velto_sim") is not None:
        return
    spec = importlib.util.find_spec("velto")
    if spec is None or not spec.origin:
        return
    testing = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(spec.origin))), "testing")
    if os.path.isdir(testing):
        sys.path.append(testing)
        paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        os.environ["PYTHONPATH"] = os.pathsep.join(paths + [testing])


_find_test_module()


class DeviceProcess:
    """A device node (velto.VeltoNode, store id 1) in a process of its own, driven by
    line commands on its standard input."""

    def __init__(self, directory, node_id=1):
        self.publish = f"ipc://{directory}/publish"
        self.pull = f"ipc://{directory}/pull"
        self.process = subprocess.Popen(
            [sys.executable, DEVICE, self.publish, self.pull, str(node_id)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=os.environ.copy())
        # Lines are read on a thread of their own, so that every wait has a limit.
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("ready")

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def expect(self, word, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(word)
            try:
                line = self.lines.get(timeout=remaining)
            except queue.Empty:
                raise TimeoutError(word) from None
            if line is None:
                raise RuntimeError("device node ended")
            if line == word:
                return

    def command(self, *words):
        self.process.stdin.write(" ".join(words) + "\n")
        self.process.stdin.flush()
        self.expect("ok")

    def stop(self, timeout=20):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout)
                raise
        self.process.stdin.close()


@pytest.fixture
def device():
    with tempfile.TemporaryDirectory() as directory:
        node = DeviceProcess(directory)
        try:
            yield node
        finally:
            node.stop()


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False
