"""A device node (store 1) holding a testkit Sample under "Sample", whose store changes on
command, as kit_process.serve takes them:

- "burst PREFIX COUNT EVERY_MS": inserts Samples PREFIX_0 .. PREFIX_<COUNT-1>, EVERY_MS apart;
- "churn PREFIX COUNT EVERY_MS": the same, each insert after the third erasing the Sample
  three before it (the store then holds the last three);
- "erase NAME": erases the Sample NAME;
- "names": the names of the store's elements (its device controller's too), sorted."""
import velto
import velto_sim
from kit_process import endpoints, insert_burst, serve

testkit = velto_sim.testkit
node = velto.VeltoNode(*endpoints(), 1)
names = {"DeviceController", "Sample"}
testkit.insert_sample(node, "Sample")


def insert(name):
    testkit.insert_sample(node, name)
    names.add(name)


def churn(prefix, count, every_ms):
    def step(name):
        insert(name)
        index = int(name.rsplit("_", 1)[1])
        if index >= 3:
            gone = f"{prefix}_{index - 3}"
            assert testkit.erase_sample(node, gone)
            names.discard(gone)
    return insert_burst(step, prefix, count, every_ms)


def erase(name):
    assert testkit.erase_sample(node, name)
    names.discard(name)
    return True


try:
    serve({
        "erase": erase,
        "burst": lambda *words: insert_burst(insert, *words),
        "churn": churn,
        "names": lambda: sorted(names),
    })
finally:
    del node
