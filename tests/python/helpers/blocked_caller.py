"""Interpreter side of the interrupt test: opens the store of the device node at the given
endpoints, says "opened", and on a line of standard input says "calling" and calls a
method that the (by then stopped) device never answers. Ctrl-C must end the call; it then
reports how many handlers its node still keeps."""
import signal
import sys
import time

import velto
import velto_sim

# As in an interactive program, whatever SIGINT disposition the test runner was started
# with (a background job inherits it ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)
pull, publish = sys.argv[1], sys.argv[2]
velto.setup_local_node(pull, publish, 2)
velto.open_remote_node(1, "blocked")
sample = velto.blocked.Sample
print("opened", flush=True)
sys.stdin.readline()
print("calling", flush=True)
try:
    sample.add(1, 2)
    print("answered", flush=True)
except KeyboardInterrupt:
    deadline = time.monotonic() + 10
    while velto_sim.testkit.pending_calls() and time.monotonic() < deadline:
        time.sleep(0.01)
    print("interrupted", velto_sim.testkit.pending_calls(), flush=True)
