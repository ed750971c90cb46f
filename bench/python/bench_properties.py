"""Local members from Python: reads and writes of a record's int and bool members, the
views of a list member, and a view's read and write, next to the same operations on a
plain Python object (attributes in __slots__; a property that returns a new list of such
objects), in interleaved rounds: nanoseconds per operation, median of the rounds with
their range, and the ratio.

    PYTHONPATH=build/python /usr/bin/python3 bench/python/bench_properties.py [rounds]"""
import statistics
import sys
import time

import velto

N = 200_000


class Plain:
    __slots__ = ("threshold_high", "leak_enable")

    def __init__(self):
        self.threshold_high = 0
        self.leak_enable = False


class PlainConfiguration:
    """A list member read as a fresh list of the records, as a list of views is one."""
    __slots__ = ("_layers",)

    def __init__(self, count):
        self._layers = [Plain() for _ in range(count)]

    @property
    def cnn_layers(self):
        return list(self._layers)


def cases(layer, configuration):
    view = configuration.cnn_layers[0]
    layers = len(configuration.cnn_layers)

    def get_int(n):
        for _ in range(n):
            layer.threshold_high

    def set_int(n):
        for _ in range(n):
            layer.threshold_high = 5

    def get_bool(n):
        for _ in range(n):
            layer.leak_enable

    def set_bool(n):
        for _ in range(n):
            layer.leak_enable = True

    def views(n):  # per view
        for _ in range(n // layers):
            configuration.cnn_layers

    def view_read(n):
        for _ in range(n):
            view.threshold_high

    def view_write(n):
        for _ in range(n):
            view.threshold_high = 7

    return {"get int": get_int, "set int": set_int, "get bool": get_bool, "set bool": set_bool,
            "list of views (per view)": views, "view read": view_read, "view write": view_write}


def per_operation(action):
    action(100)
    start = time.perf_counter()
    action(N)
    return (time.perf_counter() - start) / N * 1e9


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    configuration = velto.mirel.configuration.MirelConfiguration()
    ours = cases(velto.mirel.configuration.CNNLayerConfig(), configuration)
    bare = cases(Plain(), PlainConfiguration(len(configuration.cnn_layers)))
    times = {name: ([], []) for name in ours}
    for _ in range(rounds):
        for name in ours:
            times[name][0].append(per_operation(ours[name]))
            times[name][1].append(per_operation(bare[name]))
    print(f"local members of a mirel configuration, ns per operation ({rounds} rounds)")
    for name, (mine, plain) in times.items():
        ratios = [m / p for m, p in zip(mine, plain)]
        print(f"  {name:26s} ours {statistics.median(mine):7.1f} [{min(mine):.1f}-{max(mine):.1f}]  "
              f"plain object {statistics.median(plain):6.1f}  ratio {statistics.median(ratios):.2f} "
              f"[{min(ratios):.2f}-{max(ratios):.2f}]")


if __name__ == "__main__":
    main()
