"""Interpreter nodes whose programs are busy for a while, each in a process of its own,
against a hub in another that a relaying peer keeps at its byte bound (a raw ZeroMQ
pusher of large calls and a subscriber reading them, each in a process of its own): a
client that holds the interpreter lock for seconds, or whose content updates run slow
code, keeps its opening, and one that is cut off learns it at once. Over ipc, where a
subscriber that stops reading is cut soonest. Updates that wait past their bound end
their opening, and only that one; a call returns once the updates before its answer are
applied, however slow its observer. An open that follows one that timed out on a hub slow
to list its content is answered in time; one of a store whose listing the hub's byte bound
cannot hold fails at once, saying so."""
import contextlib
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import SANITIZED, wait_until
from kit_process import HERE, LIMIT, RESULT, NodeProcess, node_command, private_endpoints, require_kit_process, stop_process

RELAYED = 2 << 20  # bytes of each relayed call
RELAY_EVERY_MS = 20
READ_EVERY_MS = 40  # the reader takes half of them: the hub stays at its bound
CUT = "velto: disconnected a subscriber"  # the line of the hub as it cuts a subscriber


class Peer:
    """A raw_peer.py process; stop() ends it and gives what it printed."""

    def __init__(self, *arguments):
        _, env = node_command("raw_peer.py", "", "", bus=False)
        command = [sys.executable, os.path.join(HERE, "raw_peer.py"), *map(str, arguments)]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def stop(self):
        try:
            out, _ = self.process.communicate(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, _ = self.process.communicate()
        return out


@pytest.fixture
def hub(tmp_path):
    """The hub's process (bound_hub_node.py)."""
    with NodeProcess("bound_hub_node.py", *private_endpoints(tmp_path)) as hub:
        yield hub


@pytest.fixture
def bound_hub(hub):
    """The hub, once the peers keep it at its byte bound."""
    relay = Peer("relay", hub.pull, RELAYED, RELAY_EVERY_MS)
    reader = Peer("read", hub.publish, READ_EVERY_MS)
    try:
        assert wait_until(lambda: " dropped in all)" in hub.output(), 60), hub.output()
        yield hub
    finally:
        sent, read = relay.stop(), reader.stop()
    # Both peers ran to their end: the relayed calls flowed all along.
    assert sent and read, (sent, read, hub.output())


@pytest.fixture
def camera_hub(tmp_path):
    """The hub's process on the emulated USB bus, a simulated camera plugged in."""
    require_kit_process()
    with NodeProcess("bound_hub_node.py", *private_endpoints(tmp_path), bus=True) as hub:
        assert hub("plug", "DVXplorer", "SLOW-1")
        yield hub


@pytest.fixture
def client(hub):
    with NodeProcess("busy_client.py", hub.publish, hub.pull) as client:
        yield client


def burst(hub, prefix, count, every_ms, padding=0):
    hub.send("burst", prefix, count, every_ms, padding)


def peak_growth(pid, action):
    """What `action` adds to the peak resident size of process `pid`, in bytes."""
    def status(key):
        with open(f"/proc/{pid}/status") as lines:
            return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(key))
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")
    before = status("VmRSS:")
    result = action()
    return status("VmHWM:") - before, result


def test_client_holding_the_interpreter_lock_keeps_its_opening(bound_hub, client):
    for phase in range(3):
        prefix = f"held{phase}"
        burst(bound_hub, prefix, 1000, 3)  # 3 s of inserts
        held = client("hold", 2)
        assert held["open"] and held["call"] == 3, (held, bound_hub.output())
        bound_hub.expect("result")
        done = client("await", prefix, 1000)
        assert done["open"], (done, bound_hub.output())
        assert {f"{prefix}_{i}" for i in range(1000)} <= set(done["names"])


def test_client_with_a_slow_observer_keeps_its_opening(bound_hub, client):
    assert client("observe", 0.05)
    for round_ in range(2):
        prefix = f"slow{round_}"
        burst(bound_hub, prefix, 100, 0)  # 5 s of the observer's work
        bound_hub.expect("result")
        done = client("await", prefix, 100)
        assert done["open"] and done["call"] == 3, (done, bound_hub.output())
        assert {f"{prefix}_{i}" for i in range(100)} <= set(done["names"])


def test_client_cut_off_while_stopped_learns_it_at_once(bound_hub, client):
    # A hundred updates keep its program busy for over a minute; a stop of 3 s while more
    # come, of a megabyte each, gets it cut (what it holds of small ones would make too little
    # room: it would keep its opening). It stays stopped until the hub has cut it: on a loaded
    # machine that may take longer.
    assert client("observe", 1)
    burst(bound_hub, "busy", 100, 0)
    bound_hub.expect("result")
    cuts = bound_hub.output().count(CUT)
    client.send("stopped", 60)
    client.expect("watching")
    try:
        stop_process(client.process.pid)
        stopped_at = time.monotonic()
        burst(bound_hub, "stopped", 30, 100, 1 << 20)
        assert wait_until(lambda: bound_hub.output().count(CUT) > cuts, LIMIT), bound_hub.output()
        time.sleep(max(0.0, stopped_at + 3 - time.monotonic()))
    finally:
        os.kill(client.process.pid, signal.SIGCONT)
    seen = json.loads(client.expect(RESULT))
    assert seen["stopped_for"] > 2, seen
    assert seen["open_after"] < 1, (seen, bound_hub.output())
    assert seen["call"] != 3, seen
    bound_hub.expect("result")


def test_client_stopped_while_small_updates_come_keeps_its_opening(bound_hub, client):
    # Over ipc what it holds of small updates was written a message at a time: cutting it
    # would make no room for the relayed calls, and it is not cut.
    client.send("stopped", 60)
    client.expect("watching")
    try:
        stop_process(client.process.pid)
        burst(bound_hub, "stopped", 30, 100)
        time.sleep(3)
    finally:
        os.kill(client.process.pid, signal.SIGCONT)
    seen = json.loads(client.expect(RESULT))
    assert seen["stopped_for"] > 2, seen
    assert seen["open_after"] >= 10 and seen["call"] == 3, (seen, bound_hub.output())
    bound_hub.expect("result")
    assert {f"stopped_{i}" for i in range(30)} <= set(client("await", "stopped", 30)["names"])


def test_updates_waiting_past_their_bound_end_the_opening(hub, client):
    # Its first update waits for the test while 24 MB of element names come: 16 MB of
    # updates wait behind it, then its opening ends. Its socket is read on: the node opens
    # again at once. (A hub at its byte bound would drop some of the updates.)
    assert client("block")
    burst(hub, "long", 3000, 0, 8 << 10)
    growth, done = peak_growth(client.process.pid, lambda: client("await", "long", 3000))
    assert not done["open"] and "has ended" in done["call"], done
    if not SANITIZED:  # AddressSanitizer keeps what is freed
        assert growth < 64 << 20, growth
    hub.expect("result")
    client("release")
    again = client("reopen")
    assert again["open"] and again["call"] == 3, (again, hub.output())


def test_an_open_after_one_that_timed_out_is_answered_in_time(hub, client):
    # The hub takes 1.2 s over its first content report, then 0.3 s over each: the first
    # open times out. The hub still answers what that wait asked before the next open's
    # request; the client, which the hub has answered before, asks once a wait, and the
    # next open is answered in time. (Asking again while the hub lists would leave it
    # further behind with each open.)
    hub("report_delay", 1.2)
    first = client("reopen", 0)
    assert "timed out on content request" in first["error"], first
    hub("report_delay", 0.3)
    again = client("reopen", 20)
    assert again["open"] and again["call"] == 3, (again, hub.output())


def test_an_open_whose_listing_passes_the_bound_fails_at_once(tmp_path, monkeypatch):
    # At a byte bound of 4 MB the hub's listing of 6 MB of element names is dropped: the open
    # fails at once with the hub's reason, well within its wait of a second, asked once, and
    # the hub's log says why. With those elements gone, the listing comes again.
    bound = 4 << 20
    monkeypatch.setenv("VELTO_TEST_BYTE_BOUND", str(bound))
    with NodeProcess("bound_hub_node.py", *private_endpoints(tmp_path)) as hub, \
            NodeProcess("busy_client.py", hub.publish, hub.pull) as client:
        assert hub("burst", "large", 6, 0, 1 << 20) == 6
        start = time.monotonic()
        failed = client("reopen", 0)
        took = time.monotonic() - start
        assert not failed["open"] and failed["attempts"] == 1, failed
        assert "Store with ID: 1 could not be opened: The reply of " in failed["error"], failed
        assert f"was dropped by the hub at {hub.publish}: it is larger than the byte bound ({bound} bytes) on its own" \
            in failed["error"], failed
        assert took < 1.0, (took, failed)
        line = f"it is larger than the byte bound ({bound} bytes) on its own"
        assert wait_until(lambda: "velto: dropping a message of " in hub.output() and line in hub.output(), LIMIT), \
            hub.output()
        assert hub("erase", "large", 6, 1 << 20) == 6
        again = client("reopen", 10)
        assert again["open"] and again["call"] == 3, (again, hub.output())


def test_updates_past_their_bound_let_only_their_own_opening_go(hub, client):
    # The client follows two stores: the device node's and that of another client of the
    # hub, which inserts 24 MB of element names while the device node's first update
    # waits for the test, with ten more behind it. The other store's opening ends at 16 MB
    # and its updates are let go; the device node's, among them and after them, are all
    # applied once the first goes on, in their order. The device node sends its updates as
    # they are inserted, before the other store's start to come through it.
    with NodeProcess("own_store_node.py", hub.publish, hub.pull) as other:
        assert client("open", 3, "other")
        assert client("block")
        assert hub("burst", "first", 1, 0) == 1
        assert client("entered")
        assert hub("burst", "kept", 10, 0) == 10
        assert other("burst", "long", 3000, 0, 8 << 10) == 3000
        assert client("ended", "other") == {"open": False, "names": []}
        assert hub("burst", "after", 10, 0) == 10
        client("release")
        done = client("await", "after", 10)
        assert done["open"] and done["call"] == 3, (done, hub.output())
        assert client("changes") == ["first_0", *(f"kept_{i}" for i in range(10)), *(f"after_{i}" for i in range(10))]
        assert client("ended", "other") == {"open": False, "names": []}


def test_updates_the_hub_cannot_deliver_end_their_opening(hub, client):
    # Two subscribers that never read and a stream of one 8 MB call then nine of 16 bytes for
    # the client's node (2) keep messages for it waiting at the hub for room, while the
    # client's calls are answered with a megabyte each and the hub inserts 50 elements a
    # second: each round, the client gets every element, or sees its opening end (and opens
    # the node again).
    rounds = 12
    peers = [Peer("silent", hub.publish), Peer("silent", hub.publish), Peer("relay", hub.pull, 8 << 20, 0, 2, 9)]
    ended = 0
    try:
        assert client("calls", 1 << 20, 40 * rounds)
        for round_ in range(rounds):
            prefix = f"lossy{round_}"
            burst(hub, prefix, 50, 20)
            hub.expect("result")
            done = client("await", prefix, 50, 20)
            if not done["open"]:
                ended += 1
                assert client("reopen")["open"], hub.output()
                continue
            missing = {f"{prefix}_{i}" for i in range(50)} - set(done["names"])
            assert not missing, (round_, sorted(missing), hub.output()[-2000:])
    finally:
        for peer in peers:
            peer.stop()
    print(f"{ended} of {rounds} openings ended")


@contextlib.contextmanager
def slowed(pid, stopped=0.03, running=0.01):
    """Process `pid` stopped for `stopped` seconds of every `stopped + running` meanwhile."""
    done = threading.Event()

    def toggle():
        while not done.is_set():
            os.kill(pid, signal.SIGSTOP)
            time.sleep(stopped)
            os.kill(pid, signal.SIGCONT)
            time.sleep(running)

    thread = threading.Thread(target=toggle)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
        os.kill(pid, signal.SIGCONT)


def test_a_slow_client_flooded_with_large_messages_still_gets_the_small_ones(hub, client):
    # The relay floods the client's node with 8 MB calls, far more than the client takes
    # while it runs a quarter of the time, beside two subscribers that never read: its queue
    # at the hub stays at its share, and the small messages for it still find room behind
    # the large ones. Every element comes, and its store, closed, opens again.
    peers = [Peer("silent", hub.publish), Peer("silent", hub.publish), Peer("relay", hub.pull, 8 << 20, 0, 2, 9)]
    try:
        with slowed(client.process.pid):
            for round_ in range(3):
                prefix = f"flooded{round_}"
                burst(hub, prefix, 50, 20)
                hub.expect("result")
                done = client("await", prefix, 50, 20)
                assert done["open"], (round_, done, hub.output()[-2000:])
                assert {f"{prefix}_{i}" for i in range(50)} <= set(done["names"])
                assert client("reopen")["open"], hub.output()[-2000:]
    finally:
        for peer in peers:
            peer.stop()


def test_a_call_returns_once_the_element_it_inserted_is_bound(camera_hub):
    # Every update takes the client's observer half a second, on the thread of the updates:
    # opening a device inserts it, and the call returns once the update is applied; so
    # does its closing, which erases it.
    with NodeProcess("busy_client.py", camera_hub.publish, camera_hub.pull) as client:
        assert client("observe", 0.5)
        for round_ in range(3):
            name = f"camera{round_}"
            assert client("open_device", "DVXplorer", name) == {"opened": name, "bound": True}, camera_hub.output()
            assert client("close_device", name) == {"bound": False}, camera_hub.output()


def test_one_update_larger_than_the_bound_ends_the_opening_saying_so(hub, client):
    # One element whose name alone is over the bound: nothing else waits.
    burst(hub, "huge", 1, 0, 17 << 20)
    hub.expect("result")
    assert wait_until(lambda: "content update not applied" in client.output(), 60), client.output()
    told = next(line for line in client.output().splitlines() if "content update not applied" in line)
    assert "one update of 17 MB was larger than the bound of 16 MB" in told and "of store 1 ends" in told, told
    again = client("reopen")
    assert again["open"] and again["call"] == 3, (again, hub.output())
