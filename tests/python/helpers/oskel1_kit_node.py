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
    poisson N    -> the Poisson rate of neuron N the board holds, or null
    poisson_writes -> how many Poisson rates the board was sent
    quit         -> closes the board and ends
"""
import velto
import velto_sim
from kit_process import close_node, event_states, eventually, open_device, serve, start_node, unopened_device


def emit(t):
    board.emit_spikes([(1, 2, 5, int(t))])
    board.emit_wrap(int(t) + 1)
    return True


board = velto_sim.plug_oskel1_board("OSK1-PY", -3)
controller = start_node()

info = unopened_device("Oskel1DevKit")
assert (info.serial_number, info.logic_version, info.daughter_board_num) == ("OSK1-PY", -3, 0), info
assert (info.usb_bus_number, info.usb_device_address) == (board.bus_number, board.device_address)
model = open_device(info, "oskel1")
assert type(model).__name__ == "__Remote__oskel1::Oskel1Model__"
assert board.streaming
sink = velto.BufferSinkNode_oskel1_oskel1_event()
assert model.get_source_node().add_destination(sink.get_input_channel()) is True

serve({
    "writes": lambda: board.config_writes(),
    "batches": lambda: board.batches(),
    "cam": lambda *words: board.cam(*(int(w) for w in words)),
    "biases": lambda: board.bias_writes(),
    "fpga": lambda address: board.fpga_word(int(address)),
    "emit": emit,
    "events": lambda count: event_states(sink.get_n_events(int(count), 20000), "value0"),
    "poisson": lambda neuron: board.poisson_rate(int(neuron)),
    "poisson_writes": lambda: board.poisson_rate_writes(),
})
velto.dev.DeviceController.close_device("oskel1")
eventually(lambda: not board.streaming)
close_node()
