import contextlib
import importlib.util
import io
import os
import signal
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# The helper processes and the modules the tests share (kit_process, the case tables).
HELPERS = os.path.join(HERE, "helpers")
sys.path.insert(0, HELPERS)

# Run from a background job, the tests' process finds Ctrl-C ignored, and so would every
# process it starts: the tests of Ctrl-C need it as a terminal's foreground gives it.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def _velto_directory():
    """The directory velto is imported from, without importing it; None when not found."""
    found = importlib.util.find_spec("velto")
    return os.path.dirname(os.path.abspath(found.origin)) if found is not None and found.origin else None


def _sanitized_build():
    """Whether velto comes from the ASan + UBSan build: its modules load only into an
    interpreter started with the sanitizers' runtime preloaded (scripts/test does so)."""
    directory = _velto_directory()
    if directory is None:
        return False
    runtime = os.path.join(directory, "asan_runtime")
    if not os.path.exists(runtime):
        return False
    with open(runtime, encoding="utf-8") as f:
        path = f.read().strip()
    if not set(path.split(":")) <= set(os.environ.get("LD_PRELOAD", "").split(":")):
        raise pytest.UsageError(f"velto comes from a sanitizer build: run python with LD_PRELOAD={path} and "
                                "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0")
    return True


SANITIZED = _sanitized_build()


def _find_test_module():
    """velto_sim (simulated devices and test hooks) lives in the build's testing directory,
    next to the python directory velto is found in; this process and its children see it."""
    if importlib.util.find_spec("velto_sim") is not None:
        return
    directory = _velto_directory()
    if directory is None:
        return
    testing = os.path.join(os.path.dirname(directory), "testing")
    if os.path.isdir(testing):
        sys.path.append(testing)
        paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        os.environ["PYTHONPATH"] = os.pathsep.join(paths + [testing])


_find_test_module()

# Under pytest-xdist (-n) what this import prints would reach the terminal after the
# closing summary; without it, pytest keeps it: "finished bindings" is not shown either way.
with contextlib.redirect_stdout(io.StringIO()):
    import velto  # noqa: E402,F401
from kit_process import NodeProcess, private_endpoints  # noqa: E402 (imports velto)

pytest_plugins = ["announced"]  # the long tests say what they do as they start


def pytest_configure(config):
    config.addinivalue_line("markers", "release_modules: needs the Release build's modules (veltogui, the "
                                       "install); skipped against the sanitized modules")


def pytest_collection_modifyitems(config, items):
    if SANITIZED:
        skip = pytest.mark.skip(reason="needs the Release build's modules")
        for item in items:
            if "release_modules" in item.keywords:
                item.add_marker(skip)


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
