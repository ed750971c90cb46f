"""The device node of the tarn dev-kit test, on the emulated USB bus (run under
umockdev-wrapper): a simulated tarn dev kit, a VeltoNode (store 1) that opens it with
open_dev_kit, and a buffer sink in this process that "connect" joins to the dev kit's model
source node. Commands on standard input are answered as kit_process.serve does."""
import json
import signal
import sys

import velto
import velto_sim
from kit_process import event_states, serve

directory = sys.argv[1]
publish, pull = f"ipc://{directory}/publish", f"ipc://{directory}/pull"
kit = velto_sim.plug_tarn_kit("TARN-PY")
node = velto.VeltoNode(publish, pull, 1)
sink = velto.BufferSinkNode_tarn_event_output_event()


def stop(*_):
    raise SystemExit(0)


def connect():
    """Through this process's own proxies: the handle of a local sink is honoured here only."""
    velto.setup_local_node(pull, publish, 3)
    velto.open_remote_node(1, "own")
    return velto.own.TarnDevKit.get_model_source_node().add_destination(sink.get_input_channel())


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

signal.signal(signal.SIGTERM, stop)
try:
    serve(COMMANDS)
finally:
    del node
