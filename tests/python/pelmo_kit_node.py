"""A device node with a simulated pelmo dev kit on the emulated USB bus (run under
umockdev-wrapper). Through its own interpreter node it lists and opens the kit with the
device controller and connects a buffer sink to the chip model's source node; then it
answers line commands on standard input:

    spi          -> result <JSON list of the SPI commands the chip received: [write, address, words]>
    events N     -> result <JSON list of the next N output events: [class name, members]>
    quit         -> closes the kit and ends
"""
import json
import os
import sys
import time

import velto
import velto_sim

directory = sys.argv[1]
publish, pull = f"ipc://{directory}/publish", f"ipc://{directory}/pull"


def eventually(condition, limit=20.0):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(condition)
        time.sleep(0.01)


def describe(event):
    return [type(event).__name__, json.loads(event.to_json())["value0"]]


kit = velto_sim.plug_pelmo_kit("PELMO-SIM")
kit.set_spike_delay(10)
kit.set_readout_values([3, -3, 100])
kit.set_adc_input(3, 32768)
node = velto.VeltoNode(publish, pull, 1)
velto.setup_local_node(pull, publish, 2)
velto.open_remote_node(1, "dev")
controller = velto.dev.DeviceController

listed = [info for info in controller.get_unopened_devices() if info.device_type_name == "PelmoDevKit"]
assert len(listed) == 1, listed
assert (listed[0].serial_number, listed[0].daughter_board_num) == ("PELMO-SIM", 1), listed[0]
opened = controller.open_device(listed[0], "pelmo")
assert opened.name == "pelmo"
eventually(lambda: hasattr(velto.dev, "pelmo"))
board = velto.dev.pelmo
assert type(board).__name__ == "__Remote__motherBoard::MotherBoard_pelmo_pelmo_daughter_board__"
assert [i.device_type_name for i in controller.get_unopened_devices()] == []
board.start_reader_writer()
sink = velto.BufferSinkNode_pelmo_event_output_event()
assert board.get_daughter_board(0).get_model_source_node().add_destination(sink.get_input_channel()) is True
print("ready", flush=True)

for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "spi":
        print("result", json.dumps(kit.spi_commands()), flush=True)
    elif words[0] == "events":
        events = sink.get_n_events(int(words[1]), 20000)
        print("result", json.dumps([describe(e) for e in events]), flush=True)
    elif words[0] == "quit":
        break

controller.close_device("pelmo")
eventually(lambda: controller.get_opened_devices() == [])
velto.close_remote_node("dev")
del node
print("done", flush=True)
# The emulated bus goes with the process: no teardown of the simulated devices at exit.
os._exit(0)
