"""The device node of the tarn2 dev-kit test, on the emulated USB bus (run under
umockdev-wrapper): a simulated tarn2 kit and a simulated board of another chip set, a
VeltoNode (store 1) whose device controller the test's interpreter node drives, and a
buffer sink in this process that "connect" joins to the opened kit's model source node.
Commands on standard input are answered as kit_process.serve does."""
import json

import velto
import velto_sim
from kit_process import endpoints, event_states, open_own_node, serve

kit = velto_sim.plug_tarn2_kit("T2-PY")
other = velto_sim.plug_tarn2_kit("PE-PY", 5)
node = velto.VeltoNode(*endpoints(), 1)
sink = velto.BufferSinkNode_tarn2_event_output_event()


def connect(name):
    source = getattr(open_own_node(3, "own"), name).get_daughter_board(0).get_model().get_source_node()
    return source.add_destination(sink.get_input_channel())


def sink_events(count):
    return event_states(sink.get_n_events(count, 20000))


COMMANDS = {
    "connect": connect,
    "words": lambda: kit.words(),
    "event_count": lambda: kit.event_count(),
    "dvs_event_count": lambda: kit.dvs_event_count(),
    "malformed": lambda: kit.malformed_runs(),
    "dac": lambda channel: kit.dac_output(int(channel)),
    "io_adc": lambda mux, value: kit.set_io_adc_input(int(mux), int(value)),
    "core_adc": lambda mux, value: kit.set_core_adc_input(int(mux), int(value)),
    "register": lambda layer, kind, index: kit.register_value(int(layer), int(kind), int(index)),
    "configs": lambda: kit.config_writes(),
    "actions": lambda: kit.actions(),
    "emit": lambda words: kit.emit(json.loads(words)),
    "events": lambda count: sink_events(int(count)),
    "unplug": lambda: kit.unplug(),
}

try:
    serve(COMMANDS)
finally:
    del node
