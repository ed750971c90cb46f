"""An opening of a remote store holds the store as of its content reply and then every
update after it, in order, or it ends. The hub (churning_hub_node.py) and the client
(reopening_client.py) each run in a process of their own, over ipc and over tcp. The client
opens the hub's store again and again while the hub inserts elements a couple of
milliseconds apart (or inserts and erases them), with a long switch interval and a thread
that keeps the interpreter busy, so that every opening waits for the interpreter lock while
updates come behind its reply: nothing is lost there, so every opening holds what it
should, and none ends. At the end the last opening holds exactly the hub's store. A client
stopped while thousands of updates come gets them all once it goes on, or its opening ends
and says so."""
import os
import signal
import time

import pytest

from kit_process import NodeProcess, node_on_free_ports, private_endpoints, stop_process

INSERTS = 1500
EVERY_MS = 2
ROUND_HOLD_MS = 30


@pytest.fixture(params=["ipc", "tcp"])
def hub(request, tmp_path):
    if request.param == "ipc":
        node = NodeProcess("churning_hub_node.py", *private_endpoints(tmp_path))
    else:
        node = node_on_free_ports("churning_hub_node.py")
    with node:
        yield node


@pytest.fixture
def client(hub):
    with NodeProcess("reopening_client.py", hub.publish, hub.pull) as client:
        assert client("busy", 0.05)
        yield client


def held_whole(runs, churned):
    """Whether the runs of indexes an opening held are those of a store that lost nothing:
    all inserted so far, or while churning the last three or four."""
    if not runs:
        return True
    if len(runs) > 1:
        return False
    first, last = runs[0]
    if not churned:
        return first == 0
    return last - first + 1 in (3, 4) or (first == 0 and last < 3)


def assert_holds_the_hubs_store(hub, client):
    held = client("held")
    assert held["open"] and held["error"] is None, held
    names, store = set(held["names"]), set(hub("names"))
    missing, extra = sorted(store - names), sorted(names - store)
    assert not missing and not extra, (len(missing), [n[:12] for n in missing[:10]], [n[:12] for n in extra[:10]],
                                       hub.output()[-2000:])
    assert len(held["names"]) == len(store)
    assert all(held["answers"].values()), [name[:12] for name, answered in held["answers"].items() if not answered]


@pytest.mark.parametrize("change", ["burst", "churn"])
def test_openings_made_while_the_store_changes_miss_nothing(hub, client, change):
    hub.send(change, "e", INSERTS, EVERY_MS)
    seconds = INSERTS * EVERY_MS / 1000
    rounds = client("rounds", "e", seconds, ROUND_HOLD_MS)
    assert int(hub.expect("result")) == INSERTS
    assert len(rounds) >= 5, rounds
    ended = [i for i, r in enumerate(rounds) if not r["open"]]
    broken = [(i, r["runs"]) for i, r in enumerate(rounds) if not held_whole(r["runs"], change == "churn")]
    assert not ended and not broken, (len(rounds), ended, broken[:5], client.output()[-2000:])
    # The one still open, and one opened after the last change: each holds the store.
    assert client("calm")
    assert_holds_the_hubs_store(hub, client)
    assert client("open")
    assert_holds_the_hubs_store(hub, client)


def test_a_stopped_client_gets_every_update_or_its_opening_ends(hub, client):
    # Thousands of updates of a kilobyte each come while the client is stopped for over a
    # second: more than its hub's socket would queue for it by default, and than the
    # system's buffers hold.
    assert client("calm") and client("open")
    count = 5000
    stop_process(client.process.pid)
    try:
        stopped_at = time.monotonic()
        assert hub("burst", "s", count, 0, 1000) == count
        time.sleep(max(0.0, stopped_at + 1.5 - time.monotonic()))
    finally:
        os.kill(client.process.pid, signal.SIGCONT)
    if client("await", "s", count):
        assert_holds_the_hubs_store(hub, client)
    else:
        held = client("held")
        assert not held["open"] and "has closed" in held["error"], held
