"""A process held by SIGSTOP, and whether it is held. Needs neither velto nor pytest: the
examples' scenarios, which must not load velto themselves, use it as the tests do."""
import os
import signal
import time


def all_stopped(pid):
    """True while every thread of process `pid` is stopped."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:  # a thread that ended meanwhile
            continue
        if state not in ("T", "t"):
            return False
    return True


def stop_process(pid, limit=60.0):
    """SIGSTOP, and wait (at most `limit` seconds) until every thread of the process has stopped."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + limit
    while not all_stopped(pid):
        if time.monotonic() > deadline:
            raise TimeoutError(f"process {pid} did not stop within {limit:g} s")
        time.sleep(0.01)
