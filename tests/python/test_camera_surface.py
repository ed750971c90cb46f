"""The camera event, the graph nodes over it, the event filter graph and the display-stream
nodes as Python classes; proxy rules of the cameras and plot elements."""
import math

import pytest

import velto
import velto_sim

DvsEvent = velto.camera.event.DvsEvent
Graph = velto.graph.EventFilterGraph
BufferSink = velto.BufferSinkNode_camera_event_dvs_event
CounterSink = velto.EventCounterSink_camera_event_dvs_event


def test_names_and_keys():
    for cls in (DvsEvent, Graph, velto.graph.nodes.DvsEventCrop, velto.graph.nodes.DvsEventDecimate,
                velto.graph.nodes.DvsEventRescale, BufferSink, CounterSink, velto.EventCounterSink_vor_event,
                velto.ZMQStreamingNode_vor.Event, velto.ZMQReceivingNode_vor.Event, velto.SplittingNode_vor.Event):
        assert isinstance(cls, type)
    for node in (velto.graph.nodes.DvsEventCrop, BufferSink, CounterSink, velto.SplittingNode_vor.Event):
        assert node.__bases__ == (velto.wendle.NodeInterface,)
    keys = velto_sim.testkit.binding_keys()
    expected = [
        "trelk_bind_local_type_camera::event::DvsEvent",
        "trelk_bind_remote_type_camera::event::DvsEvent",
        "trelk_bind_remote_type_graph::nodes::BasicSourceNode<camera::event::DvsEvent>",
        "trelk_bind_local_type_graph::nodes::EventCounterSink<camera::event::DvsEvent>",
        "trelk_bind_remote_type_graph::nodes::EventCounterSink<camera::event::DvsEvent>",
        "trelk_bind_local_type_graph::nodes::BufferSinkNode<camera::event::DvsEvent>",
        "trelk_bind_local_type_graph::nodes::EventCropNode<camera::event::DvsEvent>",
        "trelk_bind_local_type_graph::nodes::EventDecimateNode<camera::event::DvsEvent>",
        'trelk_bind_free_function_ "\\"graph::nodes::detail::rescalingCoefficient\\""',
        "trelk_bind_local_type_graph::nodes::EventRescaleNode<camera::event::DvsEvent>",
        "trelk_bind_remote_type_camera::inivation::Davis",
        "trelk_bind_remote_type_camera::inivation::DvXplorer",
        "trelk_bind_remote_type_graph::nodes::PlotComposerNode",
        "trelk_bind_remote_type_vor::imgui::ActivityPlot",
        "trelk_bind_local_type_graph::EventFilterGraph",
    ] + [f"trelk_bind_{kind}_type_graph::nodes::{node}<viz::Event>" for kind in ("local", "remote")
         for node in ("ZMQStreamingNode", "ZMQReceivingNode", "EventCounterSink", "SplittingNode")]
    for key in expected:
        assert key in keys
    assert len(expected[8]) == 74
    assert keys[-1] == "trelk_bind_remote_type_vor::imgui::ActivityPlot"


def test_rescaling_coefficient():
    import velto.graph.nodes.detail as detail
    assert detail.rescaling_coefficient(4, 9, 2, 3) == (2.0, 3.0)
    assert detail.rescaling_coefficient(346, 260, 128, 128) == (2.703125, 2.03125)
    a, b = detail.rescaling_coefficient(1, 0, 0, 0)
    assert math.isinf(a) and math.isnan(b)
    assert not hasattr(velto.graph.nodes, "rescaling_coefficient")
    assert not hasattr(detail, "rescalingCoefficient")


def test_dvs_event_json():
    event = DvsEvent()
    assert (event.x, event.y, event.polarity, event.timestamp) == (0, 0, False, 0)
    event.x, event.y, event.polarity, event.timestamp = 1, 2, True, 3
    assert event.to_json() == ('{\n    "value0": {\n        "x": 1,\n        "y": 2,\n        "polarity": true,\n'
                               '        "timestamp": 3\n    }\n}')
    copy = DvsEvent()
    event.x, event.timestamp = 65535, -7
    copy.from_json(event.to_json().replace("value0", "other"))
    assert (copy.x, copy.y, copy.polarity, copy.timestamp) == (65535, 2, True, -7)
    with pytest.raises(RuntimeError, match="Value 70000 of member x is outside the range 0 to 65535"):
        copy.from_json('{"value0": {"x": 70000, "y": 0, "polarity": false, "timestamp": 0}}')
    assert copy.x == 65535
    with pytest.raises(RuntimeError):
        copy.from_json('{"value0": {"x": -1, "y": 0, "polarity": false, "timestamp": 0}}')
    assert copy.x == 65535
    with pytest.raises(RuntimeError, match=r"provided NVP \(timestamp\) not found"):
        copy.from_json('{"value0": {"x": 5, "y": 6, "polarity": true}}')
    assert (copy.x, copy.y, copy.polarity) == (5, 6, True)
    for value in (65536, -1):
        with pytest.raises((TypeError, ValueError, RuntimeError)):
            copy.x = value
    assert copy.x == 5
    assert DvsEvent() != DvsEvent()
    with pytest.raises(TypeError):
        DvsEvent(1)


def test_sinks_and_filter_handles(capfd):
    sink, counter = BufferSink(), CounterSink()
    assert sink.get_events() == [] and sink.is_empty()
    assert sink.get_n_events(0, None) == []
    assert sink.get_events_blocking(-5) == []
    assert sink.get_events_blocking(0) == []
    assert sink.get_buf() == []
    assert "Warning: get_buf is deprecated" in capfd.readouterr().err
    assert counter.get_count() == 0 and counter.get_count() == 0

    crop = velto.graph.nodes.DvsEventCrop()
    handle = sink.get_input_channel()
    assert crop.add_destination(handle) and crop.add_destination(handle)
    assert crop.remove_destination(handle) and not crop.remove_destination(handle)
    # A sink of another event type passes the handle check and is refused by the node.
    assert not crop.add_destination(velto.EventCounterSink_vor_event().get_input_channel())
    assert isinstance(crop.get_input_channel(), velto.trelk.BoxedPtr)

    with pytest.raises(RuntimeError, match=r"is greater \(or equal\)"):
        crop.set_roi(0, 7, 10, 3)
    with pytest.raises(RuntimeError, match="Neither values in setDecimationFunction can be zero!"):
        velto.graph.nodes.DvsEventDecimate().set_decimation_fraction(0, 5)
    with pytest.raises(TypeError):
        velto.graph.nodes.DvsEventDecimate().set_decimation_fraction(-1, 5)
    rescale = velto.graph.nodes.DvsEventRescale()
    rescale.set_rescaling_coefficients(0.5, 2)
    for first, second, named in [(0, 0, "0"), (1, -2.5, "-2.5"), (float("inf"), 1, "inf"), (1, float("nan"), "nan")]:
        with pytest.raises(ValueError, match=f"^Rescaling coefficient {named} is not a finite positive number$"):
            rescale.set_rescaling_coefficients(first, second)


def test_event_filter_graph():
    graph = Graph()
    assert not graph.has_node(0)
    with pytest.raises(ValueError, match="Node 0 doesn't exist!"):
        graph.get_node_input(0)
    assert graph.stop() is False and graph.start() is True and graph.start() is False
    with pytest.raises(ValueError, match="Cannot add node while graph is running!"):
        graph.add_filter_node("NoSuchBuilder")
    assert graph.stop() is True

    assert graph.add_filter_node("DvsEventCrop") == 0
    assert graph.add_filter_node(b"DvsEventDecimate") == 1
    with pytest.raises(ValueError, match="Unknown type: NoSuchBuilder"):
        graph.add_filter_node("NoSuchBuilder")
    assert graph.add_filter_node("DvsEventRescale") == 2
    with pytest.raises(ValueError, match="Cannot create connection 1 -> 1"):
        graph.connect(1, 1)
    assert graph.connect(0, 1) is True
    with pytest.raises(ValueError, match="Cannot create connection 1 -> 0"):
        graph.connect(1, 0)
    assert graph.disconnect(0, 1) is True
    with pytest.raises(ValueError, match="Cannot disconnect 0 -> 1"):
        graph.disconnect(0, 1)
    with pytest.raises(ValueError, match="Cannot remove node 7"):
        graph.remove(7)
    assert graph.remove(2) is True and not graph.has_node(2)
    assert graph.add_filter_node("DvsEventRescale") == 3
    with pytest.raises(TypeError):
        graph.connect(-1, 0)
    with pytest.raises(TypeError):
        graph.connect(0, 1.5)
    with pytest.raises(IndexError):
        graph.get_node(99)

    crop = graph.get_node(0)
    assert isinstance(crop, velto.graph.nodes.DvsEventCrop)
    crop.set_roi(10, 20, 30, 40)
    sink = BufferSink()
    assert graph.add_destination(1, sink.get_input_channel()) is True
    assert graph.remove_destination(1, sink.get_input_channel()) is True
    with pytest.raises(ValueError, match="Cannot remove destination!"):
        graph.remove_destination(1, sink.get_input_channel())
    with pytest.raises(ValueError, match="Cannot add destination!"):
        graph.add_destination(1, velto.EventCounterSink_vor_event().get_input_channel())
    graph.start()
    with pytest.raises(ValueError, match="Cannot add destination to node while graph is running!"):
        graph.add_destination(1, sink.get_input_channel())
    del graph  # a running graph stops before its nodes go


def test_destinations_within_the_graph_close_no_cycle():
    # The input of a node of the same graph as a destination is a connection: a node's own
    # input, or one upstream of it, would feed its output back to it without end.
    graph = Graph()
    a, b, c = (graph.add_filter_node(name) for name in ("DvsEventCrop", "DvsEventDecimate", "DvsEventRescale"))
    cycle = "^Cannot add destination! It is the input of node {} of this graph, and the connection {} -> {} would " \
            "close a cycle\\.$"
    with pytest.raises(ValueError, match=cycle.format(a, a, a)):
        graph.add_destination(a, graph.get_node_input(a))
    assert graph.connect(a, b) is True
    with pytest.raises(ValueError, match=cycle.format(a, b, a)):
        graph.add_destination(b, graph.get_node_input(a))
    assert graph.add_destination(b, graph.get_node_input(c)) is True
    with pytest.raises(ValueError, match=f"Cannot create connection {c} -> {a}"):
        graph.connect(c, a)  # a -> b -> c
    assert graph.remove_destination(b, graph.get_node_input(c)) is True
    assert graph.connect(c, a) is True
    with pytest.raises(ValueError, match=cycle.format(c, b, c)):
        graph.add_destination(b, graph.get_node_input(c))


def test_node_handles_wire_through_their_graph():
    graph = Graph()
    crop, rescale = graph.add_filter_node("DvsEventCrop"), graph.add_filter_node("DvsEventRescale")
    handle = graph.get_node(crop)
    for node, to in ((crop, crop), (rescale, crop)):
        if node == rescale:
            assert handle.add_destination(graph.get_node_input(rescale)) is True
        with pytest.raises(ValueError, match=f"connection {node} -> {to} would close a cycle"):
            graph.get_node(node).add_destination(graph.get_node_input(to))
    sink = velto.BufferSinkNode_camera_event_dvs_event()
    assert graph.start()
    # A running graph's wiring changes through the graph alone.
    with pytest.raises(ValueError, match="^Cannot add destination to node while graph is running!$"):
        handle.add_destination(sink.get_input_channel())
    with pytest.raises(ValueError, match="^Cannot remove destination to node while graph is running!$"):
        handle.remove_destination(graph.get_node_input(rescale))
    assert graph.stop()
    assert handle.remove_destination(graph.get_node_input(rescale)) is True
    assert handle.remove_destination(graph.get_node_input(rescale)) is False
    assert handle.add_destination(sink.get_input_channel()) is True

    # Across graphs, by either path.
    other = Graph()
    far = other.add_filter_node("DvsEventCrop")
    graph.add_destination(crop, other.get_node_input(far))
    for add in (lambda: other.add_destination(far, graph.get_node_input(crop)),
                lambda: other.get_node(far).add_destination(graph.get_node_input(crop))):
        with pytest.raises(ValueError, match="would close a cycle across graphs"):
            add()
    assert other.get_node(far).add_destination(graph.get_node_input(rescale)) is True
    # A node of no graph keeps its own wiring.
    alone = velto.graph.nodes.DvsEventCrop()
    assert alone.add_destination(graph.get_node_input(crop)) is True
    assert alone.remove_destination(graph.get_node_input(crop)) is True
