"""Lists of events from buffer sinks: made in one pass with the value inside each object,
they hold objects of the records' own classes (a variant sink: the alternative's class)
that behave as every other object of the class, and equal what the binding library's
generic conversion makes of the same events."""
import gc
import weakref

import pytest

import velto
import velto_sim

kit = velto_sim.testkit
camera_event = velto.camera.event.DvsEvent
tarn2 = velto.tarn2.event


@pytest.mark.parametrize("fill, generic", [
    (kit.filled_dvs_sink, kit.generic_dvs_list),
    (kit.filled_tarn2_sink, kit.generic_tarn2_list),
])
@pytest.mark.parametrize("read", ["get_events", "get_events_blocking", "get_n_events", "get_buf"])
def test_lists_equal_the_generic_conversion(fill, generic, read):
    n = 1000
    sink = fill(n)
    calls = {"get_events": lambda: sink.get_events(), "get_events_blocking": lambda: sink.get_events_blocking(0),
             "get_n_events": lambda: sink.get_n_events(n, 0), "get_buf": lambda: sink.get_buf()}
    events = calls[read]()
    expected = generic(n)
    assert type(events) is list and len(events) == n
    assert [type(e) for e in events] == [type(e) for e in expected]
    assert [e.to_json() for e in events] == [e.to_json() for e in expected]
    assert sink.is_empty() and sink.get_events() == []


def test_variant_events_are_objects_of_their_alternatives():
    events = kit.filled_tarn2_sink(8).get_events()
    assert [type(e) for e in events] == [tarn2.Spike] * 5 + [tarn2.DvsEvent, tarn2.NeuronValue, tarn2.ReadoutValue]
    assert (events[1].layer, events[1].feature, events[1].x, events[1].timestamp) == (1, 1, 1, 1)
    assert events[6].neuron_state == 6 and events[7].value == 7


def test_get_n_events_takes_the_first_and_leaves_the_rest():
    sink = kit.filled_dvs_sink(10)
    first = sink.get_n_events(3, 0)
    assert [e.timestamp for e in first] == [0, 1, 2]
    assert [e.timestamp for e in sink.get_events()] == list(range(3, 10))


@pytest.mark.parametrize("fill, generic", [
    (kit.filled_dvs_sink, kit.generic_dvs_list),
    (kit.filled_tarn2_sink, kit.generic_tarn2_list),
])
def test_reads_cross_the_batches_in_order(fill, generic):
    sink = fill(10_000)  # batches of 4096
    taken = [sink.get_n_events(n, 0) for n in (1, 4095, 4097, 0, 20_000)]
    assert [len(events) for events in taken] == [1, 4095, 4097, 0, 1807]
    assert [e.to_json() for events in taken for e in events] == [e.to_json() for e in generic(10_000)]
    assert sink.is_empty()


def test_objects_behave_as_any_object_of_their_class():
    events = kit.filled_dvs_sink(3).get_events()
    e = events[1]
    assert isinstance(e, camera_event)
    assert (e.x, e.y, e.polarity, e.timestamp) == (1, 1, True, 1)
    e.x, e.timestamp = 300, -5  # written in place
    assert (e.x, e.timestamp) == (300, -5)
    e.note = "attribute"  # instances take attributes, as every object of the class
    assert e.note == "attribute"
    copy = camera_event()
    copy.from_json(e.to_json())
    assert (copy.x, copy.y, copy.polarity, copy.timestamp) == (300, 1, True, -5)
    e.from_json(events[2].to_json())
    assert (e.x, e.timestamp) == (2, 2)


def test_objects_go_with_their_last_reference():
    events = kit.filled_tarn2_sink(100).get_events()
    watched = [weakref.ref(e) for e in events[::10]]
    kept = events[5]
    del events
    gc.collect()
    assert all(w() is None for w in watched)
    assert kept.timestamp == 5


def test_a_large_list_is_made_and_freed():
    events = kit.filled_dvs_sink(200_000).get_events()
    assert len(events) == 200_000 and events[-1].timestamp == 199_999
    assert sum(e.x for e in events[:346]) == sum(range(346))
