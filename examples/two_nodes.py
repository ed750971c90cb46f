"""Two nodes: a device node serving its store, and an interpreter node that opens that
store and works with its elements through proxies.

Run both roles at once (the device node in a child process):
    PYTHONPATH=build/python python3 examples/two_nodes.py
or each in its own terminal:
    PYTHONPATH=build/python python3 examples/two_nodes.py device
    PYTHONPATH=build/python python3 examples/two_nodes.py client
"""
import subprocess
import sys
import time

import velto
import velto_sim

PUBLISH = "tcp://127.0.0.1:15555"   # the device node publishes replies here
REQUESTS = "tcp://127.0.0.1:15556"  # and pulls requests from here
DEVICE_ID, CLIENT_ID = 1, 2


def device(seconds=30.0):
    node = velto.VeltoNode(PUBLISH, REQUESTS, DEVICE_ID)
    velto_sim.testkit.insert_sample(node, "Sample")  # a small record to play with
    print("device node ready", flush=True)
    time.sleep(seconds)
    del node  # tells every observer that the store closed


def client():
    # The interpreter node sends where the device pulls and listens where it publishes.
    velto.setup_local_node(REQUESTS, PUBLISH, CLIENT_ID)
    velto.open_remote_node(DEVICE_ID, "board")

    store = velto.board
    print("remote store holds:", [n for n in dir(store) if not n.startswith("_") and n != "is_open"])
    print("unopened devices:", store.DeviceController.get_unopened_devices())

    sample = store.Sample
    sample.weights = velto.util.tensor.Array2Int8(3, 2, 2)  # writes travel without waiting
    sample.origin = velto.Vec2_unsigned_int(10, 20)
    print("weights read back:", sample.weights.values, "origin:", sample.origin)
    print("remote call add(1, 2):", sample.add(1, 2))
    print("store open:", store.is_open())


if __name__ == "__main__":
    role = sys.argv[1] if len(sys.argv) > 1 else "both"
    if role == "device":
        device()
    elif role == "client":
        client()
    else:
        child = subprocess.Popen([sys.executable, __file__, "device"], stdout=subprocess.PIPE, text=True)
        try:
            while child.stdout.readline().strip() != "device node ready":
                pass
            client()
        finally:
            child.terminate()
            child.wait()
