"""A device node (store 1) that keeps at most 32 MB of messages queued (its byte bound;
VELTO_TEST_BYTE_BOUND, in bytes, sets another), holding a testkit Sample under "Sample",
for the tests of its clients while a relaying peer keeps it at that bound. Takes "burst
PREFIX COUNT EVERY_MS [PADDING]" (inserts Samples PREFIX_0 .. PREFIX_<COUNT-1>, EVERY_MS
apart, each name followed by PADDING x's; answers how many), "erase PREFIX COUNT
[PADDING]" (erases those; answers how many it found), "report_delay SECONDS" (each content
report it takes from then on is sent that much later) and, on the emulated USB bus (under
umockdev-wrapper), "plug TYPE SERIAL" (plugs in a simulated camera of that type), as
kit_process.serve does."""
import os

import velto
import velto_sim
from kit_process import endpoints, insert_burst, serve

BYTE_BOUND = int(os.environ.get("VELTO_TEST_BYTE_BOUND", 32 << 20))

testkit = velto_sim.testkit
testkit.set_queued_bytes_limit(BYTE_BOUND)
node = velto.VeltoNode(*endpoints(), 1)
testkit.insert_sample(node, "Sample")
plugged = []


def plug(type_name, serial):
    plugged.append(velto_sim.plug_camera(type_name, serial, 1000.0))
    return True


try:
    serve({
        "burst": lambda *words: insert_burst(lambda name: testkit.insert_sample(node, name), *words),
        "erase": lambda prefix, count, padding=0: sum(
            testkit.erase_sample(node, f"{prefix}_{i}" + "x" * int(padding)) for i in range(int(count))),
        "plug": plug,
        "report_delay": lambda seconds: testkit.set_report_delay(float(seconds)) or True,
    })
finally:
    del node
