"""The device node of the tarn dev-kit test, on the emulated USB bus (run under
umockdev-wrapper): a simulated tarn dev kit, a VeltoNode (store 1) that opens it with
open_dev_kit, and a buffer sink in this process that "connect" joins to the dev kit's model
source node. Commands on standard input are answered as kit_process.serve does."""
import json

import velto
import velto_sim
from kit_process import endpoints, event_states, open_own_node, serve

kit = velto_sim.plug_tarn_kit("TARN-PY")
node = velto.VeltoNode(*endpoints(), 1)
sink = velto.BufferSinkNode_tarn_event_output_event()


def connect():
    return open_own_node(3, "own").TarnDevKit.get_model_source_node().add_destination(sink.get_input_channel())


COMMANDS = {
    "open": lambda: node.open_dev_kit(),
    "connect": connect,
    "words": lambda kind: kit.words(kind),
    "routes": lambda: kit.routes(),
    "actions": lambda: kit.actions(),
    "configs": lambda: kit.config_writes(),
    "register": lambda layer, index: kit.register_value(int(layer), int(index)),
    "emit": lambda words: kit.emit(json.loads(words)),
    "events": lambda count: event_states(sink.get_n_events(int(count), 20000)),
}

try:
    serve(COMMANDS)
finally:
    del node
