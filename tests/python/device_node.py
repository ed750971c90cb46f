"""The device side of the two-process tests: a VeltoNode holding a testkit Sample under
"Sample", taking "insert NAME", "rates NAME", "orphan NAME" and "erase NAME" as
kit_process.serve does."""
import velto
import velto_sim
from kit_process import endpoints, serve

testkit = velto_sim.testkit
node = velto.VeltoNode(*endpoints(), 1)
testkit.insert_sample(node, "Sample")

try:
    serve({
        "insert": lambda name: testkit.insert_sample(node, name),
        "rates": lambda name: testkit.insert_rates(node, name),
        "orphan": lambda name: testkit.insert_orphan(node, name),
        "erase": lambda name: testkit.erase_sample(node, name),
    })
finally:
    # Ending the node tells its observers that its store closed.
    del node
