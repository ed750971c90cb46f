"""The waiting reads of every buffer sink class: a timeout is a 32-bit int of milliseconds
(or None), refused with TypeError before the node is touched; what a read leaves stays in
the buffer."""
import threading
import time

import pytest

import velto

SINKS = sorted(name for name in dir(velto) if name.startswith("BufferSinkNode_"))
INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


def test_every_family_has_its_sink():
    for family in ("camera_event_dvs_event", "pelmo_event_output_event", "tarn2_event_output_event",
                   "oskel1_oskel1_event"):
        assert f"BufferSinkNode_{family}" in SINKS
    assert sorted(f"BufferSinkNode_{family}" for family in EVENTS) == SINKS


# The classes of each sink's events, in alternative order.
EVENTS = {
    "camera_event_dvs_event": ["camera.event.DvsEvent"],
    "pelmo_event_output_event": [f"pelmo.event.{c}" for c in ("Spike", "Readout", "RegisterValue", "MemoryValue")],
    "oskel1_oskel1_event": ["oskel1.Spike", "oskel1.TimestampWrapEvent"],
    "tarn_event_output_event": [f"tarn.event.{c}" for c in (
        "Spike", "DvsEvent", "InputInterfaceEvent", "NeuronValue", "BiasValue", "WeightValue", "RegisterValue",
        "MemoryValue", "BistValue", "ProbeValue", "ReadoutValue")],
    "mirel_event_output_event": [f"mirel.event.{c}" for c in (
        "Spike", "DvsEvent", "InputInterfaceEvent", "NeuronValue", "BiasValue", "WeightValue", "RegisterValue",
        "MemoryValue", "BistValue", "ProbeValue", "ReadoutValue")],
    "tarn2_event_output_event": [f"tarn2.event.{c}" for c in (
        "Spike", "DvsEvent", "InputInterfaceEvent", "S2PMonitorEvent", "NeuronValue", "BiasValue", "WeightValue",
        "RegisterValue", "MemoryValue", "ReadoutValue", "ContextSensitiveEvent")],
}


@pytest.mark.parametrize("family", EVENTS)
def test_methods_in_order_each_bound_once_with_its_signature(family):
    name = f"BufferSinkNode_{family}"
    cls = getattr(velto, name)
    classes = [f"velto.{c}" for c in EVENTS[family]]
    events = f"List[{classes[0]}]" if len(classes) == 1 else f"List[Union[{', '.join(classes)}]]"
    this = f"self: velto.{name}"
    signatures = {
        "is_empty": f"({this}) -> bool",
        "get_buf": f"({this}) -> {events}",
        "get_events": f"({this}) -> {events}",
        "get_events_blocking": f"({this}, arg0: Optional[int]) -> {events}",
        "get_n_events": f"({this}, arg0: int, arg1: Optional[int]) -> {events}",
        "get_input_channel": f"({this}) -> velto.trelk.BoxedPtr",
    }
    assert [k for k in vars(cls) if not k.startswith("__")] == list(signatures)
    for method, signature in signatures.items():
        assert getattr(cls, method).__doc__.strip() == method + signature


@pytest.mark.parametrize("name", SINKS)
def test_timeouts_outside_32_bits_are_refused_at_once(name):
    sink = getattr(velto, name)()
    start = time.monotonic()
    for timeout in (INT32_MAX + 1, INT32_MIN - 1, 2**63, 1.5, "10"):
        with pytest.raises(TypeError):
            sink.get_events_blocking(timeout)
        with pytest.raises(TypeError):
            sink.get_n_events(1, timeout)
    with pytest.raises(TypeError):
        sink.get_n_events(-1, 0)
    # The bounds themselves are timeouts: a negative one ends after the first drain, and
    # nothing is awaited for n = 0.
    assert sink.get_events_blocking(INT32_MIN) == []
    assert sink.get_n_events(1, INT32_MIN) == []
    assert sink.get_n_events(0, INT32_MAX) == []
    assert time.monotonic() - start < 30


def spikes(source, count):
    ev = velto.pelmo.event
    for neuron in range(count):
        spike = ev.Spike()
        spike.neuron = neuron
        source.write([spike])


def test_a_refused_timeout_leaves_the_queued_events_where_they_were():
    source, sink = velto.BasicSourceNode_pelmo_event_output_event(), velto.BufferSinkNode_pelmo_event_output_event()
    assert source.add_destination(sink.get_input_channel())
    spikes(source, 2)
    with pytest.raises(TypeError):
        sink.get_n_events(1, 2**31)
    assert sink.is_empty()  # nothing was drained
    assert [e.neuron for e in sink.get_events_blocking(INT32_MAX)] == [0, 1]


@pytest.mark.parametrize("n, timeout, taken, left", [
    (3, None, [0, 1, 2], [3, 4]),
    (3, 0, [0, 1, 2], [3, 4]),
    (1, INT32_MAX, [0], [1, 2, 3, 4]),
    (5, None, [0, 1, 2, 3, 4], []),
])
def test_a_read_of_n_keeps_the_rest_where_is_empty_sees_it(n, timeout, taken, left):
    source, sink = velto.BasicSourceNode_pelmo_event_output_event(), velto.BufferSinkNode_pelmo_event_output_event()
    assert source.add_destination(sink.get_input_channel())
    spikes(source, 5)  # five batches of one event each
    assert sink.is_empty()  # queued batches do not count before a read drains them
    assert [e.neuron for e in sink.get_n_events(n, timeout)] == taken
    assert sink.is_empty() is (left == [])
    assert [e.neuron for e in sink.get_events()] == left


@pytest.mark.parametrize("read", [lambda sink: sink.get_n_events(2, 20_000),
                                  lambda sink: sink.get_events_blocking(20_000)])
def test_a_waiting_read_lets_other_threads_run(read):
    source, sink = velto.BasicSourceNode_pelmo_event_output_event(), velto.BufferSinkNode_pelmo_event_output_event()
    assert source.add_destination(sink.get_input_channel())
    taken = []
    reader = threading.Thread(target=lambda: taken.extend(read(sink)))
    reader.start()
    # A read that kept the interpreter lock while it waits would stop this thread until it
    # timed out; this one hands the reader the lock every few milliseconds meanwhile.
    end = time.monotonic() + 1
    while time.monotonic() < end:
        pass
    assert reader.is_alive() and taken == []
    spikes(source, 2)
    reader.join(60)
    assert not reader.is_alive()
    assert [e.neuron for e in taken][:1] == [0]
