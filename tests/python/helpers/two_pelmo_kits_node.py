"""A device node with two simulated pelmo dev kits on one bus of the emulated USB bus (run
under umockdev-wrapper), opened through its own interpreter node as "a" (PELMO-A) and "b"
(PELMO-B); then it answers line commands on standard input:

    kits         -> result [[serial, bus number, device address], ...] of the two kits
    wrap NAME N  -> result true, once the kit NAME's model applied a configuration whose
                    time_resolution_wrap is N
    spi NAME     -> result <JSON list of the SPI commands the kit NAME's chip received>
    quit         -> closes the kits and ends
"""
import velto
import velto_sim
from kit_process import close_node, open_device, serve, start_node

kits = {"a": velto_sim.plug_pelmo_kit("PELMO-A"), "b": velto_sim.plug_pelmo_kit("PELMO-B")}
controller = start_node()
listed = {info.serial_number: info for info in controller.get_unopened_devices()}
boards = {name: open_device(listed[f"PELMO-{name.upper()}"], name) for name in kits}
for board in boards.values():
    board.start_reader_writer()


def wrap(name, count):
    config = velto.pelmo.configuration.PelmoConfiguration()
    config.time_resolution_wrap = int(count)
    boards[name].get_daughter_board(0).get_model().apply_configuration(config)
    return True


serve({
    "kits": lambda: [[f"PELMO-{n.upper()}", k.bus_number, k.device_address] for n, k in kits.items()],
    "wrap": wrap,
    "spi": lambda name: kits[name].spi_commands(),
})
close_node(*kits)
