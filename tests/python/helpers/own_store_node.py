"""An interpreter node (store 3) on a hub, whose own store the hub's other clients open.
Takes "burst PREFIX COUNT EVERY_MS [PADDING]" (inserts testkit Samples in its own store as
bound_hub_node.py does in the device node's), as kit_process.serve does."""
import velto
import velto_sim
from kit_process import endpoints, insert_burst, serve

publish, pull = endpoints()
velto.setup_local_node(pull, publish, 3)

serve({
    "burst": lambda *words: insert_burst(velto_sim.testkit.insert_own_sample, *words),
})
