import importlib.util
import os
import sys
import tempfile
import time

import pytest

from kit_process import NodeProcess, private_endpoints

HERE = os.path.dirname(os.path.abspath(__file__))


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


@pytest.fixture
def device():
    """A device node (store 1, device_node.py) in a process of its own."""
    with tempfile.TemporaryDirectory() as directory, \
            NodeProcess("device_node.py", *private_endpoints(directory)) as node:
        yield node


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False
