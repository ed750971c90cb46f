"""The device side of the two-process tests: a VeltoNode holding a testkit Sample under
"Sample", taking "insert NAME", "rates NAME", "orphan NAME", "guarded NAME" (a testkit
Guarded), "erase NAME" and "churn PREFIX" (elements of that prefix inserted and erased from
then on) as kit_process.serve does."""
import itertools
import threading
import time

import velto
import velto_sim
from kit_process import endpoints, serve

testkit = velto_sim.testkit
node = velto.VeltoNode(*endpoints(), 1)


def churn(prefix):
    """Inserts and erases elements named after `prefix`, a few at a time, until the node ends."""
    for round_ in itertools.count():
        name = f"{prefix}{round_ % 4}"
        if round_ >= 4:
            testkit.erase_sample(node, name)
        testkit.insert_sample(node, name)
        time.sleep(0.002)


testkit.insert_sample(node, "Sample")

try:
    serve({
        "insert": lambda name: testkit.insert_sample(node, name),
        "rates": lambda name: testkit.insert_rates(node, name),
        "orphan": lambda name: testkit.insert_orphan(node, name),
        "guarded": lambda name: testkit.insert_guarded(node, name),
        "erase": lambda name: testkit.erase_sample(node, name),
        "churn": lambda name: threading.Thread(target=churn, args=(name,), daemon=True).start(),
    })
finally:
    # Ending the node tells its observers that its store closed.
    del node
