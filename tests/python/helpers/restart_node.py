"""A device node with a simulated Davis 346 camera and a simulated tarn2 kit on the
emulated USB bus (run under umockdev-wrapper), for the tests of a node that ends and
starts again on the same endpoints. Answers "streaming" (the camera streams) and
"actions" (the number of actions the kit's chip was given), as kit_process.serve does."""
import velto
import velto_sim
from kit_process import endpoints, serve

camera = velto_sim.plug_camera("Davis 346", "AGAIN346", 100000.0)
kit = velto_sim.plug_tarn2_kit("AGAIN-T2")
node = velto.VeltoNode(*endpoints(), 1)

try:
    serve({
        "streaming": lambda: camera.streaming,
        "actions": lambda: len(kit.actions()),
    })
finally:
    # Ending the node tells its observers that its store closed.
    del node
