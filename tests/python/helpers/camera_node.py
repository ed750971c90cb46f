"""A device node with two simulated cameras on the emulated USB bus (run under
umockdev-wrapper), used by this same process as an interpreter node through proxies:
list and open a Davis 346 and a DVXplorer, connect each camera's source node to a crop ->
decimate chain of an event filter graph and a buffer sink, check the events, unplug one,
close."""
import velto
import velto_sim
from kit_process import close_node, eventually, open_device, start_node

RATE = 200000.0


def expected(type_name, count):
    """The pattern's events in columns 10-19 and rows 0-9, moved to the origin, every second one."""
    events, k = [], 0
    while len(events) < 2 * count:
        x, y, polarity, timestamp = velto_sim.pattern_event(type_name, k, RATE)
        if 10 <= x <= 19 and y <= 9:
            events.append((x - 10, y, polarity, timestamp))
        k += 1
    return events[::2][:count]


cameras = {"Davis 346": velto_sim.plug_camera("Davis 346", "SIM346", RATE),
           "DVXplorer": velto_sim.plug_camera("DVXplorer", "SIMDVX", RATE)}
controller = start_node()

listed = controller.get_unopened_devices()
assert sorted(info.device_type_name for info in listed) == ["DVXplorer", "Davis 346"], listed
for info in listed:
    name = "cam346" if info.device_type_name == "Davis 346" else "camdvx"
    open_device(info, name)
assert type(velto.dev.cam346).__name__ == "__Remote__camera::inivation::Davis__"
assert type(velto.dev.camdvx).__name__ == "__Remote__camera::inivation::DvXplorer__"

for name, type_name in (("cam346", "Davis 346"), ("camdvx", "DVXplorer")):
    camera = getattr(velto.dev, name)
    graph = velto.graph.EventFilterGraph()
    crop, decimate = graph.add_filter_node("DvsEventCrop"), graph.add_filter_node("DvsEventDecimate")
    graph.connect(crop, decimate)
    graph.get_node(crop).set_roi(10, 0, 19, 9)
    graph.get_node(decimate).set_decimation_fraction(2, 1)
    sink = velto.BufferSinkNode_camera_event_dvs_event()
    graph.add_destination(decimate, sink.get_input_channel())
    source = camera.get_source_node()
    assert source.add_destination(graph.get_node_input(crop)) is True
    assert graph.start()
    camera.start()
    try:
        camera.start()
        raise AssertionError("started twice")
    except RuntimeError as error:
        assert "already started" in str(error)
    events = sink.get_n_events(50, 20000)
    camera.stop()
    graph.stop()
    got = [(e.x, e.y, e.polarity, e.timestamp) for e in events]
    assert got == expected(type_name, 50), (type_name, got[:5], expected(type_name, 5))
    try:
        camera.stop()
        raise AssertionError("stopped twice")
    except RuntimeError as error:
        assert "not started" in str(error)

# Closing a started camera stops its reader; an unplugged one is reported closed.
velto.dev.cam346.start()
eventually(lambda: cameras["Davis 346"].streaming)
controller.close_device("cam346")
eventually(lambda: not cameras["Davis 346"].streaming)
camdvx = velto.dev.camdvx
camdvx.start()
cameras["DVXplorer"].unplug()
CLOSED = "Device camdvx was unplugged and has been closed."


def start_refused(camera):
    """True once the node has closed the camera that went away; False while its reader
    has yet to see it go. Whoever starts it in between is told that it is gone."""
    try:
        camera.start()
    except RuntimeError as error:
        if "already started" in str(error):
            return False
        if str(error) == CLOSED:
            return True
        # Told why once the failed start finds the camera gone.
        assert (str(error).endswith(": failed to start getting data.") or
                ": failed to start getting data: the camera was unplugged" in str(error)), error
        return False
    raise AssertionError("a camera that is gone started")


# The device node closes it on its own; a kept proxy says what became of it.
eventually(lambda: start_refused(camdvx))
eventually(lambda: not hasattr(velto.dev, "camdvx"))
close_node(last_words="cameras ok")
