"""The device side of the two-process tests: a VeltoNode holding a testkit Sample under
"Sample", taking "insert NAME", "rates NAME", "orphan NAME", "guarded NAME" (a testkit
Guarded), "erase NAME", "churn PREFIX" (elements of that prefix inserted and erased from
then on) and "allow ROUNDS" (the churners together make at most that many rounds from then
on, until another "allow"; it answers the rounds they have made) as kit_process.serve does."""
import itertools
import threading
import time

import velto
import velto_sim
from kit_process import endpoints, serve

testkit = velto_sim.testkit
node = velto.VeltoNode(*endpoints(), 1)

# The churners' rounds: begun, made (their updates sent), and how many may begin in all
# (None: as many as they can).
rounds = {"begun": 0, "made": 0, "allowed": None}
paced = threading.Condition()


def churn(prefix):
    """Inserts and erases elements named after `prefix`, a few at a time, until the node ends."""
    for round_ in itertools.count():
        with paced:
            paced.wait_for(lambda: rounds["allowed"] is None or rounds["begun"] < rounds["allowed"])
            rounds["begun"] += 1
        name = f"{prefix}{round_ % 4}"
        if round_ >= 4:
            testkit.erase_sample(node, name)
        testkit.insert_sample(node, name)
        with paced:
            rounds["made"] += 1
        time.sleep(0.002)


def allow(count):
    with paced:
        rounds["allowed"] = int(count)
        paced.notify_all()
        return rounds["made"]


testkit.insert_sample(node, "Sample")

try:
    serve({
        "insert": lambda name: testkit.insert_sample(node, name),
        "rates": lambda name: testkit.insert_rates(node, name),
        "orphan": lambda name: testkit.insert_orphan(node, name),
        "guarded": lambda name: testkit.insert_guarded(node, name),
        "erase": lambda name: testkit.erase_sample(node, name),
        "churn": lambda name: threading.Thread(target=churn, args=(name,), daemon=True).start(),
        "allow": allow,
    })
finally:
    # Ending the node tells its observers that its store closed.
    del node
