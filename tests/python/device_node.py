"""The device side of the two-process tests: a VeltoNode holding a testkit Sample under
"Sample", taking "insert NAME", "rates NAME", "orphan NAME" and "erase NAME" on standard input."""
import signal
import sys

import velto
import velto_sim

publish, pull, node_id = sys.argv[1], sys.argv[2], int(sys.argv[3])
node = velto.VeltoNode(publish, pull, node_id)
velto_sim.testkit.insert_sample(node, "Sample")


def stop(*_):
    raise SystemExit(0)


signal.signal(signal.SIGTERM, stop)
print("ready", flush=True)
try:
    for line in sys.stdin:
        words = line.split()
        if words[0] == "insert":
            velto_sim.testkit.insert_sample(node, words[1])
        elif words[0] == "rates":
            velto_sim.testkit.insert_rates(node, words[1])
        elif words[0] == "orphan":
            velto_sim.testkit.insert_orphan(node, words[1])
        elif words[0] == "erase":
            velto_sim.testkit.erase_sample(node, words[1])
        print("ok", flush=True)
finally:
    # Ending the node tells its observers that its store closed.
    del node
