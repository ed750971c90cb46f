"""A simulated camera's events as display records, streamed by a VorEventStreamer on the
endpoint given (run under umockdev-wrapper): the README's receiving block is fed by it.
Says "streaming" once the camera streams, and streams for 10 minutes at most (the test
ends it first)."""
import sys
import time

import velto
import velto_sim

endpoint = sys.argv[1]
plugged = velto_sim.plug_camera("Davis 346", "STREAM346", 100000.0)
node = velto.VeltoNode("ipc://@velto-display-streamer-publish", "ipc://@velto-display-streamer-pull", 1)
velto.setup_local_node("ipc://@velto-display-streamer-pull", "ipc://@velto-display-streamer-publish", 2)
velto.open_remote_node(1, "devices")
controller = velto.devices.DeviceController
deadline = time.monotonic() + 60
while not controller.get_unopened_devices():
    assert time.monotonic() < deadline, "no camera on the bus"
    time.sleep(0.05)
controller.open_device(controller.get_unopened_devices()[0], "camera")
while not hasattr(velto.devices, "camera"):
    assert time.monotonic() < deadline, "no proxy of the camera"
    time.sleep(0.01)
graph = velto.graph.EventFilterGraph()
to_display = graph.add_filter_node("CameraToRawConverter")
streamer = graph.add_filter_node("VorEventStreamer")
graph.connect(to_display, streamer)
graph.get_node(streamer).set_streamer_endpoint(endpoint)
velto.devices.camera.get_source_node().add_destination(graph.get_node_input(to_display))
graph.start()
velto.devices.camera.start()
print("streaming", flush=True)
time.sleep(600)
