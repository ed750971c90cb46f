import os
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.join(HERE, "device_node.py")


class DeviceProcess:
    """A device node (velto.VeltoNode, store id 1) in a process of its own, driven by
    line commands on its standard input."""

    def __init__(self, directory, node_id=1):
        self.publish = f"ipc://{directory}/publish"
        self.pull = f"ipc://{directory}/pull"
        self.process = subprocess.Popen(
            [sys.executable, DEVICE, self.publish, self.pull, str(node_id)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=os.environ.copy())
        self.expect("ready")

    def expect(self, word, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("device node ended")
            if line.strip() == word:
                return
        raise TimeoutError(word)

    def command(self, *words):
        self.process.stdin.write(" ".join(words) + "\n")
        self.process.stdin.flush()
        self.expect("ok")

    def stop(self, timeout=20):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout)
        self.process.stdin.close()
        self.process.stdout.close()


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
