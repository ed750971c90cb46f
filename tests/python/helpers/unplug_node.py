"""The device node of the unplug tests, on the emulated USB bus (run under
umockdev-wrapper): a VeltoNode (store 1) whose device controller the test's interpreter
node drives. Commands on standard input, answered as kit_process.serve does:

    plug KIND    -> plugs one simulated device of that device-type name
    open_oskel2  -> plugs an oskel2 dev board and opens it into the store by bus and address
    unplug       -> unplugs the device plugged last
"""
import velto
import velto_sim
from kit_process import endpoints, serve

PLUG = {
    "DVXplorer": lambda: velto_sim.plug_camera("DVXplorer", "GONE-DVX", 20000.0),
    "Davis 346": lambda: velto_sim.plug_camera("Davis 346", "GONE-346", 20000.0),
    "Tarn2DevKit": lambda: velto_sim.plug_tarn2_kit("GONE-T2"),
    "PelmoDevKit": lambda: velto_sim.plug_pelmo_kit("GONE-PELMO"),
    "MirelDevKit": lambda: velto_sim.plug_tarn_kit("GONE-MIREL", monitors=[0x40, 0x41, 0x44]),
    "Oskel1DevKit": lambda: velto_sim.plug_oskel1_board("GONE-OSK1"),
}
plugged = []
node = velto.VeltoNode(*endpoints(), 1)


def plug(*words):
    plugged.append(PLUG[" ".join(words)]())
    return True


def open_oskel2():
    board = velto_sim.plug_oskel2_dev_board("GONE-OSK2")
    plugged.append(board)
    node.open_oskel2_dev_board(board.bus_number, board.device_address)
    return True


def unplug():
    plugged[-1].unplug()
    return True


try:
    serve({"plug": plug, "open_oskel2": open_oskel2, "unplug": unplug})
finally:
    del node
