"""The device node of the oskel2 board test, on the emulated USB bus (run under
umockdev-wrapper): a simulated oskel2 dev board and a VeltoNode (store 1) that opens it by
bus and address on the command "open"; "open_stack N" plugs a stack of N chips and opens it
instead. Commands on standard input are answered as kit_process.serve does."""
import velto
import velto_sim
from kit_process import endpoints, serve

board = velto_sim.plug_oskel2_dev_board("OSK2-PY")
node = velto.VeltoNode(*endpoints(), 1)

stack = None


def open_stack(chips):
    global stack
    stack = velto_sim.plug_oskel2_stack("OSK2-STACK", int(chips))
    node.open_oskel2_stack(stack.bus_number, stack.device_address, int(chips))
    return True


COMMANDS = {
    "open": lambda: node.open_oskel2_dev_board(board.bus_number, board.device_address),
    "word_count": lambda: board.word_count(0),
    "words": lambda start: board.words(0, int(start)),
    "open_stack": open_stack,
    "stack_word_count": lambda chip: stack.word_count(int(chip)),
    "stack_words": lambda chip, start: stack.words(int(chip), int(start)),
}

try:
    serve(COMMANDS)
finally:
    del node
