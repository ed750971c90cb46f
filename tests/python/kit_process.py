"""A device node holding simulated dev kits in a process of its own, on the emulated USB bus
(under umockdev-wrapper), driven by line commands on its standard input.

The node script builds its kits and node, then calls serve(commands); the test drives it
through KitProcess: each call sends one command and returns its JSON answer."""
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

import pytest

import velto

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(velto.__file__))), "testing")
RESULT = "result "


def require_kit_process():
    if shutil.which("umockdev-wrapper") is None:
        pytest.skip("umockdev-wrapper not installed")
    if not os.path.isdir(SIM_DIR) or not any(name.startswith("velto_sim") for name in os.listdir(SIM_DIR)):
        pytest.skip("velto_sim not built")


class KitProcess:
    def __init__(self, script, directory):
        self.publish, self.pull = f"ipc://{directory}/publish", f"ipc://{directory}/pull"
        env = os.environ.copy()
        env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(velto.__file__)), SIM_DIR, HERE])
        self.process = subprocess.Popen(
            ["umockdev-wrapper", sys.executable, os.path.join(HERE, script), str(directory)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self._next_line(lambda line: line == "ready")

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _next_line(self, wanted, timeout=60):
        """The first line that `wanted` accepts; other lines (the node's own output) are kept."""
        deadline, seen = time.monotonic() + timeout, []
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(seen) from None
            if line is None:
                raise RuntimeError("kit node ended: " + "\n".join(seen))
            if wanted(line):
                return line
            seen.append(line)

    def __call__(self, *words):
        self.process.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.process.stdin.flush()
        return json.loads(self._next_line(lambda line: line.startswith(RESULT))[len(RESULT):])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(30)


def serve(commands):
    """The node side: answers each command line with one line "result <JSON>"."""
    print("ready", flush=True)
    for line in sys.stdin:
        command, *arguments = line.split()
        print(RESULT + json.dumps(commands[command](*arguments)), flush=True)


def event_states(events):
    """Events as [class name, JSON state], comparable across processes."""
    return [[type(e).__name__, json.loads(e.to_json())] for e in events]
