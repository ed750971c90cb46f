"""Openings of one store that meet in one program: at most one is made or held at a time.
The hub (churning_hub_node.py, inserting and erasing Samples) and the client
(racing_client.py) each run in a process of their own, over ipc and over tcp. Two threads
open the store at once (with the hub stopped while both requests would wait, and just
started together), a signal handler opens it while the main thread's opening waits, a
module class's __setattr__ closes and reopens the opening being bound (with and without an
update held for it), one that sleeps while the updates go on, and an opening that ended with its node leaves the store to one under
another name. At each test's end every opening still open holds exactly the hub's store and
every proxy of it answers; every opening that ended says so, and its proxies refuse."""
import json
import os
import signal

import pytest

from kit_process import RESULT, NodeProcess, eventually, node_on_free_ports, private_endpoints, stop_process

BOUND = "Remote store id = 1 already bound!"
CHURN = 400  # inserts, each erasing the one three before it
EVERY_MS = 2


def start_hub(kind, tmp_path, ports=None):
    if kind == "ipc":
        return NodeProcess("churning_hub_node.py", *private_endpoints(tmp_path))
    if ports:
        return NodeProcess("churning_hub_node.py", *ports)
    return node_on_free_ports("churning_hub_node.py")


@pytest.fixture(params=["ipc", "tcp"])
def transport(request):
    return request.param


@pytest.fixture
def hub(transport, tmp_path):
    with start_hub(transport, tmp_path) as node:
        yield node


@pytest.fixture
def client(hub):
    with NodeProcess("racing_client.py", hub.publish, hub.pull) as client:
        yield client


def assert_holds_the_hubs_store(hub, client, name):
    held = client("held", name)
    store = set(hub("names"))
    assert held["open"], held
    missing, extra = sorted(store - set(held["names"])), sorted(set(held["names"]) - store)
    assert not missing and not extra, (name, len(missing), missing[:10], extra[:10], client.output()[-2000:])
    wrong = {n: a for n, a in held["answers"].items() if a is not True}
    assert not wrong, (name, list(wrong.items())[:5])


def assert_ended(client, name):
    ended = client("ended", name)
    assert not ended["open"] and ended["refused"], (name, ended)


def continue_process(node):
    os.kill(node.process.pid, signal.SIGCONT)


@pytest.mark.parametrize("names", [("a", "b"), ("a", "a")], ids=["two_names", "one_name"])
@pytest.mark.parametrize("stopped", [True, False], ids=["hub_stopped", "started_together"])
def test_two_threads_opening_at_once_leave_one_whole_opening(hub, client, names, stopped):
    for round in range(5):
        # The hub changes its store meanwhile, and answers once it is done.
        hub.send("churn", f"e{round}", CHURN, EVERY_MS)
        if stopped:
            stop_process(hub.process.pid)
        try:
            # Stopped, the hub answers both requests at once, in their order.
            assert client("race_in_turn" if stopped else "race", *names)
        finally:
            if stopped:
                continue_process(hub)
        results = client("raced")
        assert int(hub.expect(RESULT)) == CHURN
        opened = [name for name, error in results if error is None]
        refused = [error for name, error in results if error is not None]
        assert len(opened) == 1 and refused in ([BOUND], ["Trying to use an already taken remote store name!"]), \
            results
        assert_holds_the_hubs_store(hub, client, opened[0])
        assert client("close", opened[0])
    assert client("open", "last") is None
    assert_holds_the_hubs_store(hub, client, "last")


def test_a_signal_handlers_opening_during_a_wait_is_refused(hub, client):
    hub.send("churn", "e", CHURN, EVERY_MS)
    stop_process(hub.process.pid)
    try:
        client.send("signal_open", "a", "b")
        client.expect("asked")
    finally:
        continue_process(hub)
    main, handler = json.loads(client.expect(RESULT))
    assert int(hub.expect(RESULT)) == CHURN
    assert main is None, main
    assert_holds_the_hubs_store(hub, client, "a")
    assert handler == BOUND and not client("bound", "b"), handler


@pytest.mark.parametrize("hold", [False, True], ids=["nothing_held", "update_held"])
def test_a_setattr_that_closes_and_reopens_leaves_the_new_opening_whole(hub, client, hold):
    assert hub("burst", "s", 4, 0) == 4
    client.send("setattr_reopen", "a", int(hold))
    if hold:
        client.expect("hold")
        assert hub("burst", "H", 1, 0) == 1
        client.send("go")
        client.expect("erase")
        assert hub("erase", "H_0")
        client.send("go")
    error = json.loads(client.expect(RESULT))
    assert hub("burst", "t", 3, 0) == 3
    # The proxies the closed opening would have bound after the hook are not there, nor what
    # was held for it: every element is the new opening's, which follows the store.
    assert_holds_the_hubs_store(hub, client, "a")
    assert error == "The opening of store 1 as 'a' was closed while open_remote_node bound it", error


def test_updates_that_come_while_a_slow_module_class_binds_are_held_for_the_opening(hub, client):
    # Each assignment to the submodule sleeps 20 ms, the thread of the updates running
    # meanwhile; the hub inserts and erases every 2 ms.
    for round in range(3):
        hub.send("churn", f"e{round}", 300, EVERY_MS)
        assert client("slow_open", f"s{round}", 20) is None
        assert int(hub.expect(RESULT)) == 300
        assert_holds_the_hubs_store(hub, client, f"s{round}")
        assert client("close", f"s{round}")


def test_an_opening_under_another_name_after_a_restart_closes_the_ended_one(transport, tmp_path):
    first = start_hub(transport, tmp_path)
    ports = (first.publish, first.pull)
    try:
        client = NodeProcess("racing_client.py", *ports)
    except BaseException:
        first.stop()
        raise
    with client:
        try:
            assert client("open", "x0") is None
            first.process.kill()
            first.process.wait(60)
        finally:
            first.stop()
        with start_hub(transport, tmp_path, ports) as second:
            eventually(lambda: not client("is_open", "x0"), 30, "x0 ended")
            assert client("open", "x1") is None
            assert_holds_the_hubs_store(second, client, "x1")
            assert_ended(client, "x0")
            assert not client("bound", "x0")
