"""Records the frames an interpreter node and a device node exchange, for the wire
compatibility test: run with the build whose messages are to be kept, e.g.

    PYTHONPATH=build/python:build/testing:tests/python/helpers /usr/bin/python3 tests/python/wire/capture.py OUT.json

frames_before.json was recorded with the build of commit 9a9e9f7, before stores told
their incarnation. The interpreter talks to the device node (device_node.py, store 1) through a relay that
records every frame: the content request, then Sample.add(1, 2), a write of
Sample.label, a read of Sample.label and Sample.fail()."""
import json
import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "helpers"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import velto  # noqa: E402
import velto_sim  # noqa: E402,F401 - the testkit's remote rules
from kit_process import NodeProcess, private_endpoints  # noqa: E402
from raw_zmq import PUB, PULL, PUSH, SUB, Socket  # noqa: E402


def main(out):
    frames, stop = [], threading.Event()
    with tempfile.TemporaryDirectory() as hub_dir, tempfile.TemporaryDirectory() as relay_dir, \
            NodeProcess("device_node.py", *private_endpoints(hub_dir)) as hub:
        relay_publish, relay_pull = private_endpoints(relay_dir)
        downstream = Socket(PUB).bind(relay_publish)
        upstream_in = Socket(PULL).bind(relay_pull)
        upstream_out = Socket(PUSH).connect(hub.pull)
        replies = Socket(SUB).connect(hub.publish).subscribe("2")

        def relay(source, sink, direction):
            while not stop.is_set():
                message = source.receive(50)
                if message is None:
                    continue
                frames.append({"from": direction, "frames": [f.hex() for f in message]})
                sink.send(*message)

        threads = [threading.Thread(target=relay, args=(upstream_in, upstream_out, "interpreter"), daemon=True),
                   threading.Thread(target=relay, args=(replies, downstream, "hub"), daemon=True)]
        for thread in threads:
            thread.start()
        velto.setup_local_node(relay_pull, relay_publish, 2)
        velto.open_remote_node(1, "captured")
        sample = velto.captured.Sample
        steps = []
        for step, action in (("add", lambda: sample.add(1, 2)), ("set", None), ("get", lambda: sample.label),
                             ("fail", lambda: sample.fail())):
            start = len(frames)
            if step == "set":
                sample.label = "x"
                result = None
            else:
                try:
                    result = action()
                except RuntimeError as error:
                    result = "RuntimeError: " + str(error)
            steps.append({"step": step, "result": result, "first_frame": start})
        stop.set()
        for thread in threads:
            thread.join()
    with open(out, "w") as file:
        json.dump({"steps": steps, "frames": frames}, file, indent=1)
        file.write("\n")


if __name__ == "__main__":
    main(sys.argv[1])
