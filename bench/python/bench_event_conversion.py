"""Lists of events handed from Python to C++, per event kind, next to the bare baseline of
the binding library converting a list of as many tuples of as many integers into a vector
of plain records; in interleaved rounds, median of the rounds with their range. Each kind
as its family's encoder takes it (tarn2's encode_input_interface_events, the conversion and
the encoding of the words), and the conversion alone (velto_sim.testkit); pelmo output
events written into a source node with no destination. Then the largest
tarn2 configuration through Python (from_json, to events, encode) next to its C++ path
(validate, translate, encode).

    PYTHONPATH=build/python:build/testing /usr/bin/python3 bench/python/bench_event_conversion.py [rounds]
"""
import statistics
import sys
import time

import velto
import velto_sim

kit = velto_sim.testkit
event = velto.tarn2.event
N = 100_000
KINDS = ["RouterEvent", "DvsEvent", "KillSensorPixel", "ResetSensorPixel", "WriteNeuronValue", "ReadNeuronValue",
         "WriteWeightValue", "ReadWeightValue", "WriteBiasValue", "ReadBiasValue", "WriteRegisterValue",
         "ReadRegisterValue", "WriteMemoryValue", "ReadMemoryValue"]


def fields(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, property)]


def per_event(call, items):
    start = time.perf_counter()
    call(items)
    return (time.perf_counter() - start) / len(items)


def spread(values, scale=1e6, fmt="%.3f"):
    return (fmt % (statistics.median(values) * scale)) + " [" + (fmt % (min(values) * scale)) + "-" + \
        (fmt % (max(values) * scale)) + "]"


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    convert = getattr(kit, "convert_tarn2_input_events", None)
    print(f"tarn2 input events, {N} a list, median of {rounds} interleaved rounds [range], us per event")
    worst = 0.0
    for name in KINDS:
        cls = getattr(event, name)
        k = len(fields(cls))
        events = [cls() for _ in range(N)]
        tuples = [(0,) * k for _ in range(N)]
        enc, conv, bare = [], [], []
        for _ in range(rounds):
            enc.append(per_event(event.encode_input_interface_events, events))
            bare.append(per_event(lambda t: kit.convert_tuple_list(t, k), tuples))
            if convert:
                conv.append(per_event(convert, events))
        ratios = [e / b for e, b in zip(enc, bare)]
        worst = max(worst, statistics.median(enc))
        line = f"  {name:20s} encode {spread(enc)}  bare {k}-tuples {spread(bare)}  " \
               f"ratio {statistics.median(ratios):.2f} [{min(ratios):.2f}-{max(ratios):.2f}]"
        if conv:
            cr = [c / b for c, b in zip(conv, bare)]
            line += f"  conversion alone {spread(conv)} ratio {statistics.median(cr):.2f}"
        print(line)
    print(f"  slowest kind through the encoder: {worst * 1e6:.3f} us per event (bound 0.5 us)")

    print("pelmo output events written into a source node (the kinds Python can make)")
    source = velto.BasicSourceNode_pelmo_event_output_event()
    for name in ["Spike", "RegisterValue", "MemoryValue"]:
        cls = getattr(velto.pelmo.event, name)
        k = len(fields(cls))
        events = [cls() for _ in range(N)]
        tuples = [(0,) * k for _ in range(N)]
        written, bare = [], []
        for _ in range(rounds):
            written.append(per_event(source.write, events))
            bare.append(per_event(lambda t: kit.convert_tuple_list(t, k), tuples))
        ratios = [w / b for w, b in zip(written, bare)]
        print(f"  {name:20s} write {spread(written)}  bare {k}-tuples {spread(bare)}  "
              f"ratio {statistics.median(ratios):.2f} [{min(ratios):.2f}-{max(ratios):.2f}]")

    largest = getattr(kit, "largest_tarn2_configuration", None)
    if largest is None:
        return
    config = largest()
    text = config.to_json()
    steps = {"from_json": [], "to events": [], "encode": [], "C++ path": []}
    for _ in range(rounds):
        start = time.perf_counter()
        loaded = velto.tarn2.configuration.TarnConfiguration()
        loaded.from_json(text)
        t1 = time.perf_counter()
        events = event.tarn_configuration_to_event(loaded)
        t2 = time.perf_counter()
        words = event.encode_input_interface_events(events)
        t3 = time.perf_counter()
        steps["from_json"].append(t1 - start)
        steps["to events"].append(t2 - t1)
        steps["encode"].append(t3 - t2)
        steps["C++ path"].append(kit.time_largest_tarn2_path())
        del events, words, loaded
    total = [a + b + c for a, b, c in zip(steps["from_json"], steps["to events"], steps["encode"])]
    ratios = [t / c for t, c in zip(total, steps["C++ path"])]
    print(f"largest tarn2 configuration ({len(text)} bytes of JSON), ms: " +
          "  ".join(f"{k} {spread(v, 1e3, '%.1f')}" for k, v in steps.items()))
    print(f"  through Python {spread(total, 1e3, '%.1f')} ms; ratio to the C++ path "
          f"{statistics.median(ratios):.1f} [{min(ratios):.1f}-{max(ratios):.1f}] (bound 10)")


if __name__ == "__main__":
    main()
