"""A raw ZeroMQ peer of a hub, in a process of its own, until its input ends: "relay PULL
SIZE EVERY_MS [TO SMALL]" pushes calls of SIZE bytes for node TO (by default one nobody
serves; the hub relays them to their topic's subscribers), each followed by SMALL calls of
16 bytes; "read PUBLISH EVERY_MS" subscribes to those for the node nobody serves and takes
one every EVERY_MS; "silent PUBLISH" subscribes to everything and takes nothing. Prints
what it did at its end: the calls sent, [taken, ends of its connection], or the ends of its
connection."""
import json
import sys

import velto_sim

testkit = velto_sim.testkit
if sys.argv[1] == "relay":
    to, small = (int(sys.argv[5]), int(sys.argv[6])) if len(sys.argv) > 5 else (999, 0)
    done = testkit.relay_calls(sys.argv[2], to, int(sys.argv[3]), small, float(sys.argv[4]), sys.stdin.fileno())
elif sys.argv[1] == "silent":
    done = testkit.subscribe_silently(sys.argv[2], sys.stdin.fileno())
else:
    done = testkit.read_relayed(sys.argv[2], float(sys.argv[3]), sys.stdin.fileno())
print(json.dumps(done), flush=True)
