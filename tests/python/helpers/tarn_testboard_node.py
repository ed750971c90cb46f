"""The device node of the tarn test-board test, on the emulated USB bus (run under
umockdev-wrapper): a simulated test board that the VeltoNode (store 1) opens with
open_tarn_testboard. Commands on standard input are answered with one JSON line and
as "result <JSON>"."""
import json

import velto
import velto_sim
from kit_process import endpoints, serve

board = velto_sim.plug_tarn_test_board("TB-PY")
node = velto.VeltoNode(*endpoints(), 1)
for bus, address in ((70000, board.device_address), (board.bus_number, -1)):
    try:
        node.open_tarn_testboard(bus, address)
    except IndexError as error:
        assert "is outside 0..65535" in str(error), error
    else:
        raise AssertionError("opened a board outside the bus's numbers")
node.open_tarn_testboard(board.bus_number, board.device_address)


COMMANDS = {
    "words": lambda: board.words(),
    "actions": lambda: board.actions(),
    "routes": lambda: board.routes(),
    "configs": lambda: board.config_writes(),
    "bist_actions": lambda: board.bist_actions(),
    "emit": lambda words: board.emit(json.loads(words)),
    "wire_ins": lambda: list(board.wire_ins()),
    "configurations": lambda: board.configurations(),
    "dac_packets": lambda: board.dac_packets(),
    "adc_divider": lambda: board.adc_divider(),
}


try:
    serve(COMMANDS)
finally:
    del node
