"""Events handed to Python by buffer sinks (get_events), next to the binding library's
generic conversion of the same events (one conversion per event, as the sinks made their
lists before), in interleaved rounds: time and memory per event, median of the rounds
with their range. Camera events, and tarn2 output events (a variant: each event an object
of its alternative's class). Then 10 M camera events through get_events: the bound is
4 s and 1.2 GB.

    PYTHONPATH=build/python:build/testing /usr/bin/python3 bench/python/bench_event_lists.py [rounds]

The sinks are filled from C++ by velto_sim.testkit (batches of 4096 events) before the
clock starts. Memory is the growth of the resident set from the filled sink to the list
held, and to its peak: the sink lets each batch go once its events are in the list (16
bytes per camera event; whether the heap gives them back to the system shows in the
figures). The generic conversion's figures include making its vector of events."""
import ctypes
import gc
import statistics
import sys
import time

import velto  # noqa: F401  (the classes of the lists)
import velto_sim

kit = velto_sim.testkit
PAGE = 4096
LIBC = ctypes.CDLL("libc.so.6")


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def measure(make, n):
    """Seconds per event of one list of n events (the filling of the sink excluded), bytes
    per event held and at the peak, and the three for the whole list."""
    gc.collect()
    LIBC.malloc_trim(0)  # what the previous list freed goes back, so that this one's growth shows
    prepared = make(n)
    before = resident()
    reset_peak()
    start = time.perf_counter()
    events = prepared()
    elapsed = time.perf_counter() - start
    held, top = resident() - before, peak() - before
    assert len(events) == n
    del events, prepared
    gc.collect()
    return elapsed / n, held / n, top / n, elapsed, held, top


def sink_list(fill):
    def make(n):
        sink = fill(n)
        return sink.get_events
    return make


def generic_list(generic):
    def make(n):
        return lambda: generic(n)
    return make


KINDS = [
    ("camera events", sink_list(kit.filled_dvs_sink), generic_list(kit.generic_dvs_list), 1_000_000),
    ("tarn2 output events", sink_list(kit.filled_tarn2_sink), generic_list(kit.generic_tarn2_list), 1_000_000),
]


def spread(values, scale, fmt):
    return (fmt % (statistics.median(values) * scale)) + " [" + (fmt % (min(values) * scale)) + "-" + \
        (fmt % (max(values) * scale)) + "]"


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    figures = {name: {"ours": [], "generic": []} for name, *_ in KINDS}
    for _ in range(rounds):
        for name, ours, generic, n in KINDS:
            figures[name]["ours"].append(measure(ours, n))
            figures[name]["generic"].append(measure(generic, n))
    print(f"median of {rounds} interleaved rounds [range]")
    for name, *_rest in KINDS:
        ours, generic = figures[name]["ours"], figures[name]["generic"]
        o = statistics.median(f[0] for f in ours)
        g = statistics.median(f[0] for f in generic)
        print(f"{name}: get_events {spread([f[0] for f in ours], 1e6, '%.3f')} us and "
              f"{spread([f[1] for f in ours], 1, '%.0f')} B per event (peak {spread([f[2] for f in ours], 1, '%.0f')}); "
              f"generic conversion {spread([f[0] for f in generic], 1e6, '%.3f')} us and "
              f"{spread([f[1] for f in generic], 1, '%.0f')} B; ratio {o / g:.3f} (bound 0.4 us per event)")
    big = [measure(sink_list(kit.filled_dvs_sink), 10_000_000) for _ in range(rounds)]
    print(f"10 M camera events through get_events: {spread([f[3] for f in big], 1, '%.2f')} s "
          f"({statistics.median(f[0] for f in big) * 1e6:.3f} us per event), "
          f"{spread([f[4] for f in big], 1e-9, '%.2f')} GB held, peak {spread([f[5] for f in big], 1e-9, '%.2f')} GB "
          f"(bound 4 s and 1.2 GB)")


if __name__ == "__main__":
    main()
