"""Remote call and member-read times through Python proxies, next to the C++ client doing
the same call and the same read through the same interpreter node, in one run.

    PYTHONPATH=build/python:build/testing /usr/bin/python3 bench/python/bench_proxies.py

A device node (VeltoNode holding a testkit Sample) runs in a child process; this process
is the interpreter node. Each figure is the median of three rounds."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import velto
import velto_sim

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVICE = os.path.join(ROOT, "tests", "python", "helpers", "device_node.py")


def rate(action, seconds=2.0):
    for _ in range(50):
        action()
    count, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        for _ in range(100):
            action()
        count += 100
    elapsed = time.perf_counter() - start
    return count / elapsed, elapsed / count * 1e6


def main():
    with tempfile.TemporaryDirectory() as directory:
        publish, pull = f"ipc://{directory}/publish", f"ipc://{directory}/pull"
        device = subprocess.Popen([sys.executable, DEVICE, publish, pull, "1"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            while device.stdout.readline().strip() != "ready":
                pass
            velto.setup_local_node(pull, publish, 2)
            velto.open_remote_node(1, "bench_device")
            sample = velto.bench_device.Sample
            store_id, obj_id = sample.get_store_reference()
            rounds = []
            for _ in range(3):
                _, call_us = rate(lambda: sample.add(1, 2))
                _, read_us = rate(lambda: sample.count)
                cpp_call_us, cpp_read_us = velto_sim.testkit.time_sample_calls(store_id, obj_id, 2.0)
                rounds.append((call_us, read_us, cpp_call_us, cpp_read_us))
        finally:
            device.terminate()
            device.wait(20)
    call_us, read_us, cpp_call_us, cpp_read_us = (statistics.median(r[i] for r in rounds) for i in range(4))
    print(f"method call: python proxy {call_us:8.1f} us, c++ client {cpp_call_us:8.1f} us, "
          f"ratio {call_us / cpp_call_us:.2f} (target <= 1.5)")
    print(f"member read: python proxy {read_us:8.1f} us, c++ client {cpp_read_us:8.1f} us, "
          f"ratio {read_us / cpp_read_us:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
