"""Python code that velto runs while it binds a store or retires a node, doing what a program's
callbacks may do there. Each point where one of the two binders runs such code (open_remote_node
binding the content, the thread of the updates binding an element of a type not bound before or
taking one away), or setup_local_node's retirement of the former node as it takes that node's
submodule away, meets each
action: closing the opening, reopening it, replacing the node, replacing it and reopening,
opening another store, forking, sys.exit. Every case runs in a child forked for it (no proxy
class bound yet) of one client process, beside a hub (store 1) and a client whose own store
(3) is the other store, each in a process of its own. Every case ends with each submodule
holding exactly its store's elements, each answering, or ended, saying so and refusing,
with the caller told; a forked child's refused opening leaves the openings it inherited.
Python's own exceptions raised where velto looks a name up reach the caller."""
import json

import pytest

from kit_process import RESULT, NodeProcess, private_endpoints

ACTIONS = ["close", "reopen", "replace", "replace_reopen", "other", "fork", "exit"]
POINTS = {
    "open": ["setattr", "setattr_after", "getattr", "root_getattr", "root_setattr", "gc", "finalizer"],
    "update": ["setattr", "setattr_after", "getattr", "gc"],
    "remove": ["delattr", "finalizer", "gc"],
    "setup": ["root_getattribute", "root_delattr", "finalizer", "gc"],
}
GC_POINTS = 10  # collections spread over those of a binding (there are hundreds)
counts = {}


class Network:
    """The hub, the client with store 3, and the client that forks the cases."""

    def __init__(self, directory, path):
        self.processes = []
        try:
            self.hub = self.start("churning_hub_node.py", *private_endpoints(directory))
            ends = (self.hub.publish, self.hub.pull)
            if path == "update":
                # Opened with no Sample: the updates bring the first.
                assert self.hub("erase", "Sample")
            self.other = self.start("own_store_node.py", *ends)
            assert self.other("burst", "o", 1, 0) == 1
            self.client = self.start("hooked_client.py", *ends)
        except BaseException:
            self.stop()
            raise
        self.path = path
        self.updates = 0

    def start(self, script, publish, pull):
        process = NodeProcess(script, publish, pull)
        self.processes.append(process)
        return process

    def stop(self):
        for process in reversed(self.processes):
            process.stop()

    def run(self, point, k, action):
        """One case: its outcome, the child's exit status checked."""
        self.updates += 1
        prefix = f"U{self.updates}"
        inserted = [f"{prefix}_0", f"{prefix}_1"]
        if self.path == "remove":
            # In the store as it is opened; the update takes it away.
            assert self.hub("burst", prefix, 1, 0) == 1
        stores = [self.hub("names"), ["o_0"]]
        self.client.send("case", self.path, point, k, action, json.dumps(stores, separators=(",", ":")))
        if self.path in ("update", "remove"):
            # The client is told what the store will hold, and waits, before the store changes.
            self.client.expect("opened")
            after = sorted(set(stores[0]) | set(inserted)) if self.path == "update" else \
                [n for n in stores[0] if n != inserted[0]]
            last = inserted[-1] if self.path == "update" else inserted[0]
            self.client.send(json.dumps({"names": after, "last": last}))
            self.client.expect("waiting")
            if self.path == "update":
                assert self.hub("burst", prefix, 2, 0) == 2
            else:
                assert self.hub("erase", inserted[0])
            assert sorted(self.hub("names")) == sorted(after)
        outcome = json.loads(self.client.expect("outcome "))
        status = int(self.client.expect(RESULT))
        if self.path == "update":
            for name in inserted:
                assert self.hub("erase", name)
        assert status == 0, (outcome, self.client.output()[-3000:])
        return outcome


@pytest.fixture(scope="module")
def networks(tmp_path_factory):
    made = {}
    yield lambda path: made.get(path) or made.setdefault(
        path, Network(tmp_path_factory.mktemp(f"hooks_{path}"), path))
    for network in made.values():
        network.stop()


def points_of(network, point):
    """The K of each case at that point: every time it runs, or (for the collector's
    callbacks) a spread of them, first and last included."""
    key = (network.path, point)
    if key not in counts:
        probe = network.run(point, 0, "close")
        assert not probe["faults"], probe
        counts[key] = probe["count"]
    n = counts[key]
    if point != "gc" or n <= GC_POINTS:
        return list(range(1, n + 1))
    return sorted({1 + (n - 1) * i // (GC_POINTS - 1) for i in range(GC_POINTS)})


@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("path", ["open", "update", "remove", "setup"])
def test_python_code_the_binders_run_leaves_each_opening_whole_or_ended_saying_so(networks, path, action):
    network = networks(path)
    faults, ran = [], 0
    for point in POINTS[path]:
        for k in points_of(network, point):
            outcome = network.run(point, k, action)
            ran += 1
            assert outcome["fired"], f"{point} {k} {json.dumps(outcome)}\n{network.client.output()[-3000:]}"
            if outcome["faults"]:
                faults.append((point, k, outcome))
    assert ran
    assert not faults, (f"{len(faults)} of {ran} cases", faults[:5])


@pytest.mark.parametrize("error, raised", [("exit", "SystemExit"), ("interrupt", "KeyboardInterrupt"),
                                           ("error", "ValueError")])
@pytest.mark.parametrize("call", ["open", "close", "setup"])
def test_what_a_module_classs_getattr_raises_as_velto_looks_a_name_up_reaches_the_caller(networks, call, error,
                                                                                           raised):
    network = networks("open")
    network.client.send("lookup", call, error)
    outcome = json.loads(network.client.expect("outcome "))
    assert int(network.client.expect(RESULT)) == 0
    assert outcome == raised, outcome
