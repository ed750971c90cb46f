"""A raw ZeroMQ peer of a hub, in a process of its own, until its input ends: "relay PULL
SIZE EVERY_MS" pushes calls of SIZE bytes for a node nobody serves (the hub relays them to
their topic's subscribers), "read PUBLISH EVERY_MS" subscribes to those and takes one
every EVERY_MS. Prints what it did at its end: the calls sent, or [taken, ends of its
connection]."""
import json
import sys

import velto_sim

testkit = velto_sim.testkit
if sys.argv[1] == "relay":
    done = testkit.relay_calls(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.stdin.fileno())
else:
    done = testkit.read_relayed(sys.argv[2], float(sys.argv[3]), sys.stdin.fileno())
print(json.dumps(done), flush=True)
