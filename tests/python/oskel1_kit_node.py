"""A device node with a simulated oskel1 board on the emulated USB bus (run under
umockdev-wrapper). Through its own interpreter node it lists and opens the board with the
device controller as "oskel1" and connects a buffer sink to the model's source node; then
it answers line commands on standard input, each with one line "result <JSON>":

    writes       -> the configuration sets the board received: [module, parameter, value]
    batches      -> the chip-content requests: [selected chip, words]
    cam C N I    -> CAM entry I of neuron address N of chip C: [input neuron, type] or null
    biases       -> the bias writes: [chip, address, board coarse, fine, sexN]
    fpga A       -> the 16-bit word at FPGA memory address A, or null
    emit T       -> the board sends spikes (chip 1 core 2 neuron 5) at T and a wrap at T+1
    events N     -> the next N events in the sink: [class name, members]
    quit         -> closes the board and ends
"""
import json
import os
import sys
import time

import velto
import velto_sim

directory = sys.argv[1]
publish, pull = f"ipc://{directory}/publish", f"ipc://{directory}/pull"


def eventually(condition, limit=30.0):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(condition)
        time.sleep(0.01)


def result(value):
    print("result", json.dumps(value), flush=True)


board = velto_sim.plug_oskel1_board("OSK1-PY", -3)
node = velto.VeltoNode(publish, pull, 1)
velto.setup_local_node(pull, publish, 2)
velto.open_remote_node(1, "dev")
controller = velto.dev.DeviceController

listed = [info for info in controller.get_unopened_devices() if info.device_type_name == "Oskel1DevKit"]
assert len(listed) == 1, listed
info = listed[0]
assert (info.serial_number, info.logic_version, info.daughter_board_num) == ("OSK1-PY", -3, 0), info
assert (info.usb_bus_number, info.usb_device_address) == (board.bus_number, board.device_address)
assert controller.open_device(info, "oskel1").name == "oskel1"
eventually(lambda: hasattr(velto.dev, "oskel1"))
assert type(velto.dev.oskel1).__name__ == "__Remote__oskel1::Oskel1Model__"
assert board.streaming
sink = velto.BufferSinkNode_oskel1_oskel1_event()
assert velto.dev.oskel1.get_source_node().add_destination(sink.get_input_channel()) is True
print("ready", flush=True)

for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "writes":
        result(board.config_writes())
    elif words[0] == "batches":
        result(board.batches())
    elif words[0] == "cam":
        result(board.cam(*(int(w) for w in words[1:])))
    elif words[0] == "biases":
        result(board.bias_writes())
    elif words[0] == "fpga":
        result(board.fpga_word(int(words[1])))
    elif words[0] == "emit":
        t = int(words[1])
        board.emit_spikes([(1, 2, 5, t)])
        board.emit_wrap(t + 1)
        result(True)
    elif words[0] == "events":
        events = sink.get_n_events(int(words[1]), 20000)
        result([[type(e).__name__, json.loads(e.to_json())["value0"]] for e in events])
    elif words[0] == "quit":
        break

controller.close_device("oskel1")
eventually(lambda: controller.get_opened_devices() == [])
eventually(lambda: not board.streaming)
velto.close_remote_node("dev")
del node
print("done", flush=True)
# The emulated bus goes with the process: no teardown of the simulated devices at exit.
os._exit(0)
