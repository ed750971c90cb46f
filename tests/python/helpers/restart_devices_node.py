"""A device node that opens its simulated Davis 346 camera (as "camera") and tarn2 kit (as
"kit") itself, on the emulated USB bus (run under umockdev-wrapper), and holds a testkit
Sample under "Sample": what a client finds on opening it is there from the start. Takes
kit_process.serve's commands (none of its own)."""
import velto
import velto_sim
from kit_process import endpoints, eventually, open_own_node, serve

camera = velto_sim.plug_camera("Davis 346", "MEM346", 100000.0)
kit = velto_sim.plug_tarn2_kit("MEM-T2")
node = velto.VeltoNode(*endpoints(), 1)
velto_sim.testkit.insert_sample(node, "Sample")

own = open_own_node(3, "own")
listed = {info.device_type_name: info for info in own.DeviceController.get_unopened_devices()}
for name, type_name in (("camera", "Davis 346"), ("kit", "Tarn2DevKit")):
    assert own.DeviceController.open_device(listed[type_name], name).name == name
eventually(lambda: hasattr(own, "camera") and hasattr(own, "kit"))
velto.close_remote_node("own")

try:
    serve({})
finally:
    # Ending the node tells its observers that its store closed.
    del node
