"""The device node of the mirel dev-kit test, on the emulated USB bus (run under
umockdev-wrapper): a simulated mirel kit with its three INA226 monitors, a VeltoNode
(store 1) whose device controller the test's interpreter node drives, and a buffer sink in
this process that "connect" joins to the opened kit's model source node. Commands on
standard input are answered as kit_process.serve does."""
import json

import velto
import velto_sim
from kit_process import endpoints, event_states, open_own_node, serve

kit = velto_sim.plug_tarn_kit("MIREL-PY", monitors=[0x40, 0x41, 0x44])
node = velto.VeltoNode(*endpoints(), 1)
sink = velto.BufferSinkNode_mirel_event_output_event()


def connect(name):
    return getattr(open_own_node(3, "own"), name).get_model_source_node().add_destination(sink.get_input_channel())


COMMANDS = {
    "connect": connect,
    "words": lambda kind: kit.words(kind),
    "configs": lambda: kit.config_writes(),
    "actions": lambda: kit.actions(),
    "emit": lambda words: kit.emit(json.loads(words)),
    "events": lambda count: event_states(sink.get_n_events(int(count), 20000)),
    "bus": lambda address, volts: kit.set_bus_voltage(int(address), float(volts)),
    "shunt": lambda address, volts: kit.set_shunt_voltage(int(address), float(volts)),
    "monitor": lambda address, reg: kit.monitor_register(int(address), int(reg)),
}

try:
    serve(COMMANDS)
finally:
    del node
