"""Remote call and member-read rates through Python proxies, next to the C++ round trip
of a node call, in one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/python/bench_proxies.py [build-dir]

A device node (VeltoNode holding a testkit Sample) runs in a child process; this process
is the interpreter node. The C++ figure comes from bench_nodes (its NodeCall benchmark:
a hub and a client node on loopback)."""
import os
import re
import subprocess
import sys
import tempfile
import time

import velto

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVICE = os.path.join(ROOT, "tests", "python", "device_node.py")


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


def cpp_round_trip_micros(build):
    program = os.path.join(build, "bench", "nodes", "bench_nodes")
    if not os.path.exists(program):
        return None
    out = subprocess.run([program, "--benchmark_filter=NodeCall", "--benchmark_color=false"], capture_output=True, text=True,
                         timeout=120).stdout
    out = re.sub(r"\x1b\[[0-9;]*m", "", out)
    match = re.search(r"^NodeCall\S*\s+([0-9.]+) us", out, re.M)
    return float(match.group(1)) if match else None


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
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
            calls, call_us = rate(lambda: sample.add(1, 2))
            reads, read_us = rate(lambda: sample.count)
        finally:
            device.terminate()
            device.wait(20)
    cpp_us = cpp_round_trip_micros(build)
    print(f"python proxy method call: {calls:10.0f} /s  {call_us:8.1f} us")
    print(f"python proxy member read: {reads:10.0f} /s  {read_us:8.1f} us")
    if cpp_us:
        print(f"c++ node call round trip:            {cpp_us:8.1f} us")
        print(f"ratio python call / c++ call = {call_us / cpp_us:.2f}")
        print(f"ratio python read / c++ call = {read_us / cpp_us:.2f}")
    else:
        print("c++ round trip: bench_nodes not built")


if __name__ == "__main__":
    main()
