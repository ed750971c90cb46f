"""A device node holding a testkit Sample under a name of its incarnation's own,
"gen_<its process id>", for the tests of a node whose element names change from one
start to the next; it serves as kit_process.serve does."""
import os

import velto
import velto_sim
from kit_process import endpoints, serve

node = velto.VeltoNode(*endpoints(), 1)
velto_sim.testkit.insert_sample(node, f"gen_{os.getpid()}")

try:
    serve({})
finally:
    del node
