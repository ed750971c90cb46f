"""Python objects that stand for a part of another object, used after that part is gone or
while Python code reshapes its owner: node objects of a graph whose node was removed,
views written with values whose conversion runs Python code, and `__init__()` called
again on objects that already hold a value. Each ends with the documented behaviour or a
clear exception, never in freed storage."""
import gc
import inspect

import pytest

import velto
from velto_classes import made_without_arguments

P = velto.pelmo.configuration
o1 = velto.oskel1

# The filter builders and the arguments their node objects' methods take.
BUILDERS = ["DvsEventCrop", "DvsEventDecimate", "DvsEventRescale", "VorEventStreamer", "CameraToRawConverter"]
METHOD_ARGUMENTS = {
    "set_roi": (1, 2, 3, 4),
    "set_decimation_fraction": (2, 1),
    "set_rescaling_coefficients": (0.5, 0.5),
    "set_streamer_endpoint": ("ipc:///nowhere",),
    "set_streamer_header": (1,),
}


def public_methods(node):
    return [name for name in dir(node) if not name.startswith("_") and callable(getattr(node, name))]


def call_with_arguments(node, name, channel):
    arguments = (channel,) if name in ("add_destination", "remove_destination") else METHOD_ARGUMENTS.get(name, ())
    return getattr(node, name)(*arguments)


@pytest.mark.parametrize("builder", BUILDERS)
def test_a_node_object_of_a_removed_node_refuses_every_use(builder):
    graph = velto.graph.EventFilterGraph()
    graph.add_filter_node("DvsEventCrop")  # node 0, so that the removed one is not the first
    node_id = graph.add_filter_node(builder)
    node = graph.get_node(node_id)
    methods = public_methods(node)
    sink = velto.BufferSinkNode_camera_event_dvs_event()
    for name in methods:  # every method works while the node is in the graph
        call_with_arguments(node, name, sink.get_input_channel())
    graph.remove(node_id)
    gc.collect()
    for name in methods:
        with pytest.raises(IndexError, match=f"No node with id {node_id}"):
            call_with_arguments(node, name, sink.get_input_channel())
    with pytest.raises(IndexError):
        graph.get_node(node_id)
    # The graph and its other node are untouched.
    assert graph.has_node(0) and not graph.has_node(node_id)
    graph.get_node(0).set_roi(0, 0, 1, 1)


def test_a_node_object_keeps_its_graph_alive_and_works_while_its_node_is_there():
    graph = velto.graph.EventFilterGraph()
    crop = graph.add_filter_node("DvsEventCrop")
    node = graph.get_node(crop)
    channel = graph.get_node_input(crop)
    del graph
    gc.collect()
    node.set_roi(0, 0, 127, 127)
    node.reset()
    sink = velto.BufferSinkNode_camera_event_dvs_event()
    assert node.add_destination(sink.get_input_channel())
    assert node.remove_destination(sink.get_input_channel())
    assert node.get_input_channel().is_valid() and channel.is_valid()
    assert isinstance(node, velto.graph.nodes.DvsEventCrop)


# Each makes a channel handle whose node is gone, and a function that makes another node of
# the same kind, which the allocator may put where the gone one was.
def stale_graph_channel(graph):
    crop = graph.add_filter_node("DvsEventCrop")
    channel = graph.get_node_input(crop)
    graph.remove(crop)
    return channel, lambda: graph.get_node_input(graph.add_filter_node("DvsEventCrop"))


def stale_node_channel(graph):
    def another():
        other = velto.graph.EventFilterGraph()
        return other, other.get_node(other.add_filter_node("DvsEventCrop")).get_input_channel()
    channel = another()[1]
    gc.collect()
    return channel, another


def stale_sink_channel(graph):
    def another():
        sink = velto.BufferSinkNode_camera_event_dvs_event()
        return sink, sink.get_input_channel()
    channel = another()[1]
    gc.collect()
    return channel, another


@pytest.mark.parametrize("stale", [stale_graph_channel, stale_node_channel, stale_sink_channel])
def test_a_channel_handle_whose_node_is_gone_is_refused_even_where_a_new_node_took_its_place(stale):
    graph = velto.graph.EventFilterGraph()
    crop = graph.add_filter_node("DvsEventCrop")
    channel, another = stale(graph)
    later = [another() for _ in range(16)]
    assert channel.is_valid() is False
    with pytest.raises(ValueError, match="^Cannot add destination!$"):
        graph.add_destination(crop, channel)
    with pytest.raises(ValueError, match="^Cannot remove destination!$"):
        graph.remove_destination(crop, channel)
    node = graph.get_node(crop)
    assert not node.add_destination(channel)
    assert not node.remove_destination(channel)
    # The later nodes' handles are theirs alone, and work.
    for handle in later:
        handle = handle[1] if isinstance(handle, tuple) else handle
        assert handle.is_valid() and handle.to_json() != channel.to_json()
        assert node.add_destination(handle) and node.remove_destination(handle)
    del later
    gc.collect()


# Conversions that run Python code which empties the list the written view is an item of:
# the value is converted first, and the write then finds its part gone.
def shrinking_int(owner_clear, value=5):
    class Shrinking:
        def __index__(self):
            owner_clear()
            return value
    return Shrinking()


# (owner, view, empty the list the view is in, fill it again)
def pelmo_neuron():
    configuration = P.PelmoConfiguration()
    configuration.reservoir.neurons = [P.ReservoirNeuron() for _ in range(4)]
    return (configuration, configuration.reservoir.neurons[2],
            lambda: setattr(configuration.reservoir, "neurons", []),
            lambda: setattr(configuration.reservoir, "neurons", [P.ReservoirNeuron() for _ in range(100)]))


def oskel1_core():
    configuration = o1.Oskel1Configuration()
    return (configuration, configuration.chips[1].cores[2], lambda: setattr(configuration, "chips", []),
            lambda: setattr(configuration, "chips", [o1.Oskel1Chip() for _ in range(4)]))


def keys_that_shrink(clear, entries):
    class Mapping:
        def keys(self):
            clear()
            return list(entries)

        def __getitem__(self, key):
            return entries[key]
    return Mapping()


WRITES = [
    ("an int through __index__", pelmo_neuron, lambda view, clear: setattr(view, "threshold", shrinking_int(clear))),
    ("a dict's keys()", oskel1_core,
     lambda view, clear: setattr(view, "parameter_group", keys_that_shrink(clear, {"coreId": 3}))),
    ("a value inside a dict", oskel1_core,
     lambda view, clear: setattr(view, "parameter_group", {"coreId": shrinking_int(clear, 3)})),
    ("an enumeration's state", oskel1_core,
     lambda view, clear: view.neurons[3].synapses[0].syn_type.__setstate__(shrinking_int(clear, 1))),
]


@pytest.mark.parametrize("what, make, write", WRITES, ids=[w[0] for w in WRITES])
def test_a_write_through_a_view_converts_first_and_then_finds_its_part_gone(what, make, write):
    owner, view, clear, refill = make()
    with pytest.raises(IndexError):
        write(view, clear)
    # The owner lives on, shorter, and takes new items; the view points at its index again.
    refill()
    gc.collect()
    assert owner.to_json()
    assert view.to_json()
    del view, owner
    gc.collect()


def test_a_write_whose_conversion_leaves_the_part_in_place_still_lands():
    configuration = P.PelmoConfiguration()
    configuration.reservoir.neurons = [P.ReservoirNeuron() for _ in range(4)]
    neuron = configuration.reservoir.neurons[2]
    grown = lambda: setattr(configuration.reservoir, "neurons", [P.ReservoirNeuron() for _ in range(1000)])
    neuron.threshold = shrinking_int(grown, 7)  # the list moved to new storage: the write follows
    assert configuration.reservoir.neurons[2].threshold == 7
    core = o1.Oskel1Configuration().chips[0].cores[1]
    core.parameter_group = keys_that_shrink(lambda: None, {"coreId": 2})
    assert core.parameter_group.core_id == 2


# __init__() called again: every class either makes the object's value anew in place (a
# view's part in its owner) or raises TypeError.
def state(value):
    return value.to_json() if hasattr(value, "to_json") else None


def init_again(value):
    """__init__() again: True when it made the value anew, False when TypeError refused it."""
    try:
        value.__init__()
    except TypeError:
        return False
    fresh = type(value)()
    assert state(value) == state(fresh)
    return True


def views_of(owner):
    for name, attribute in inspect.getmembers(type(owner)):
        if not isinstance(attribute, property) or name.startswith("_"):
            continue
        value = getattr(owner, name)
        items = list(value.values()) if isinstance(value, dict) else value if isinstance(value, list) else [value]
        for item in items[:1]:
            if type(item).__module__.startswith("velto") and not hasattr(type(item), "__members__"):
                yield name, item


def test_init_again_on_every_object_made_without_arguments():
    reset = refused = 0
    for value in made_without_arguments():
        if init_again(value):
            reset += 1
        else:
            refused += 1
    assert reset and refused  # records are made anew, graphs and nodes refuse
    gc.collect()


def test_init_again_on_every_view_resets_its_part_in_the_owner():
    for owner in made_without_arguments():
        before = state(owner)  # an owner's state is read once a view: whole chips are large
        for name, view in list(views_of(owner)):
            try:
                view.__init__()
            except TypeError:
                assert state(owner) == before, (type(owner), name)
                continue
            after = state(owner)
            assert after is None or after  # the owner reads whole
            before = after
            try:
                fresh = type(view)()
            except TypeError:
                continue
            assert state(view) == state(fresh), (type(owner), name)
        del owner
        gc.collect()


def test_init_again_writes_through_the_view_into_the_owner():
    configuration = P.PelmoConfiguration()
    configuration.reservoir.neurons = [P.ReservoirNeuron() for _ in range(3)]
    configuration.reservoir.neurons[1].threshold = 9
    view = configuration.reservoir.neurons[1]
    view.__init__()
    assert configuration.reservoir.neurons[1].threshold == 0
    configuration.reservoir.neurons = []
    with pytest.raises(IndexError):
        view.__init__()  # the part is gone: nothing to make anew
    del configuration
    gc.collect()
    del view
    gc.collect()
    spike = velto.pelmo.event.Spike()
    spike.neuron = 4
    spike.__init__()
    assert spike.neuron == 0


def test_init_again_on_events_from_a_buffer_sink():
    source, sink = velto.BasicSourceNode_pelmo_event_output_event(), velto.BufferSinkNode_pelmo_event_output_event()
    assert source.add_destination(sink.get_input_channel())
    spike = velto.pelmo.event.Spike()
    spike.neuron = 3
    source.write([spike] * 3)
    events = sink.get_events_blocking(10000)
    assert [e.neuron for e in events] == [3, 3, 3]
    events[0].__init__()
    assert [e.neuron for e in events] == [0, 3, 3]
    del events
    gc.collect()


def test_init_again_on_enumerations_graphs_and_nodes_is_refused():
    T = o1.Oskel1SynType
    with pytest.raises(TypeError):
        T.AMPA.__init__(0)
    assert int(T.AMPA) == 3
    synapse = o1.Oskel1Synapse()
    with pytest.raises(TypeError):
        synapse.syn_type.__init__(0)
    assert synapse.syn_type == T.NMDA
    graph = velto.graph.EventFilterGraph()
    crop = graph.add_filter_node("DvsEventCrop")
    for value in (graph, graph.get_node(crop), velto.BufferSinkNode_pelmo_event_output_event()):
        with pytest.raises(TypeError, match="cannot make an object that already holds a value anew"):
            value.__init__()
    assert graph.has_node(crop)


def test_an_object_made_by_new_alone_is_refused():
    for cls in (P.ReservoirNeuron, velto.graph.EventFilterGraph, velto.pelmo.event.Spike):
        value = cls.__new__(cls)
        with pytest.raises(TypeError, match="__init__"):
            value.to_json() if hasattr(value, "to_json") else value.start()
        value.__init__()  # made now
        assert state(value) == state(cls())
