"""A node that ends and starts again on the same endpoints: the proxies made before reach
nothing of the new node (object ids start anew in every node), the submodule of the
ended node says it is closed, and the new node opens on the first try."""
import os
import signal
import threading
import time

import pytest

import velto
import velto_sim
from conftest import wait_until
from kit_process import NodeProcess, open_when_connected, private_endpoints, require_kit_process, stop_process

ENDED = "belongs to a node that has ended: open the node again and use its new proxies$"


@pytest.fixture
def limits():
    velto_sim.testkit.set_time_limits(10, 3600, 1)
    yield
    velto_sim.testkit.set_time_limits(10, 3600, 1)


def end(node, how):
    """Ends a node's process: SIGKILL, or a clean quit, which tells the observers."""
    if how == "kill":
        node.process.kill()
    else:
        node.send("quit")
    node.process.wait(60)
    node.stop()


def open_devices(name, order):
    """Opens the node as velto.<name>, then its devices in `order` ("camera", "kit")
    through its device controller."""
    velto.open_remote_node(1, name)
    store = getattr(velto, name)
    controller = store.DeviceController
    listed = {info.device_type_name: info for info in controller.get_unopened_devices()}
    for kind in order:
        info = listed["Davis 346" if kind == "camera" else "Tarn2DevKit"]
        assert controller.open_device(info, kind).name == kind
    assert wait_until(lambda: all(hasattr(store, kind) for kind in order), 20)
    return store


@pytest.mark.parametrize("how", ["kill", "quit"])
def test_proxies_of_an_ended_node_reach_nothing_of_the_next(tmp_path, limits, how):
    require_kit_process()
    endpoints = private_endpoints(tmp_path)
    first = NodeProcess("restart_node.py", *endpoints, bus=True)
    try:
        velto.setup_local_node(first.pull, first.publish, 2)
        old = open_devices("before", ["camera", "kit"])
        old_camera, old_kit, old_open = old.camera, old.kit, old.is_open
        assert old_open()
        end(first, how)
        assert wait_until(lambda: not old_open(), 1.0)
    finally:
        first.stop()

    with NodeProcess("restart_node.py", *endpoints, bus=True) as second:
        velto.close_remote_node("before")
        # The node is up: the first opening succeeds.
        new = open_devices("after", ["kit", "camera"])
        assert new.is_open() and not old_open()
        # The ids the old proxies name now hold the other device.
        assert new.kit.get_store_reference() == old_camera.get_store_reference()
        assert new.camera.get_store_reference() == old_kit.get_store_reference()
        new.camera.start()
        assert wait_until(lambda: second("streaming"), 20)
        actions = second("actions")

        stale = [old_kit.reset_fpga, old_camera.stop, old_camera.start, old_kit.start_reader_writer,
                 lambda: old_kit.get_daughter_board(0).set_vdd_io(1.8)]
        for call in stale:
            with pytest.raises(RuntimeError, match=ENDED):
                call()
        assert second("streaming") is True
        assert second("actions") == actions
        # The new proxies work on.
        new.camera.stop()
        assert wait_until(lambda: not second("streaming"), 20)
        velto.close_remote_node("after")
        # What the submodule closed here made refuses too, though its node lives on.
        with pytest.raises(RuntimeError, match=r"^Store with ID: 1 \(object \d+\): the proxy belongs to a remote node "
                                               r"that was closed with close_remote_node: open the node again"):
            new.camera.start()
        assert not new.is_open()
        assert second("streaming") is False


def test_restarted_nodes_open_at_the_first_call(tmp_path, limits):
    # Killed or quit, again and again: the submodule tells the end within a second, and
    # the next node opens with one call once it is up.
    endpoints = private_endpoints(tmp_path)
    node = NodeProcess("device_node.py", *endpoints)
    velto.setup_local_node(node.pull, node.publish, 2)
    try:
        for round, how in enumerate(["kill", "quit"] * 3):
            name = f"round{round}"
            velto.open_remote_node(1, name)
            store = getattr(velto, name)
            sample, is_open = store.Sample, store.is_open
            assert sample.add(1, 2) == 3 and is_open()
            end(node, how)
            ended_at = time.monotonic()
            assert wait_until(lambda: not is_open(), 1.0)
            assert time.monotonic() - ended_at < 1.5
            node = NodeProcess("device_node.py", *endpoints)
            velto.close_remote_node(name)
            velto.open_remote_node(1, name)
            assert getattr(velto, name).Sample.add(1, 2) == 3
            with pytest.raises(RuntimeError, match=ENDED):
                sample.add(1, 2)
            velto.close_remote_node(name)
    finally:
        node.stop()


@pytest.mark.parametrize("how", ["kill", "quit"])
def test_a_program_that_outlives_its_node_opens_it_again_by_the_name_it_used(tmp_path, limits, how):
    # Without close_remote_node: the ended opening leaves its name to the next one, an open
    # one keeps it; an opening that finds no node yet leaves the name free all the same.
    endpoints = private_endpoints(tmp_path)
    node = NodeProcess("device_node.py", *endpoints)
    velto.setup_local_node(node.pull, node.publish, 2)
    try:
        velto.open_remote_node(1, "board")
        old = velto.board
        sample, is_open = old.Sample, old.is_open
        with pytest.raises(RuntimeError, match="already taken"):
            velto.open_remote_node(1, "board")
        assert velto.board is old and is_open() and sample.add(1, 2) == 3
        end(node, how)
        assert wait_until(lambda: not is_open(), 1.0)
        with pytest.raises(RuntimeError, match="is unreachable|timed out"):
            velto.open_remote_node(1, "board")  # no node there yet
        assert not hasattr(velto, "board")
        node = NodeProcess("device_node.py", *endpoints)
        new = open_when_connected("board")
        assert new.is_open() and new.Sample.add(1, 2) == 3 and not is_open()
        with pytest.raises(RuntimeError, match=ENDED):
            sample.add(1, 2)
        # Ended again: opened again at once once the next node is up.
        end(node, how)
        assert wait_until(lambda: not new.is_open(), 1.0)
        node = NodeProcess("device_node.py", *endpoints)
        assert open_when_connected("board").Sample.add(1, 2) == 3
        velto.close_remote_node("board")
    finally:
        node.stop()


def element_names(store):
    return {name for name in vars(store) if not name.startswith("__") and name != "is_open"}


@pytest.mark.parametrize("how", ["closed", "kill", "quit"])
def test_a_submodule_opened_again_holds_the_elements_of_its_node_only(tmp_path, limits, how):
    # The submodule comes back from sys.modules; the proxies of the elements its former
    # opening saw (of objects and of whole values), which this node lacks, stay behind, and
    # what the program put there itself stays, whatever its class is named.
    endpoints = private_endpoints(tmp_path)
    node = NodeProcess("device_node.py", *endpoints)
    velto.setup_local_node(node.pull, node.publish, 2)
    try:
        node("insert", "gen_1")
        node("rates", "rates_1")
        velto.open_remote_node(1, "c")
        first = element_names(velto.c)
        assert {"Sample", "gen_1", "rates_1"} <= first
        old = velto.c.gen_1
        own = {"mine": type("__Remote__testkit::Sample__", (), {})(), "mine_too": type("__Remote__Property__x__", (), {})()}
        for name, value in own.items():
            setattr(velto.c, name, value)
        velto.close_remote_node("c")
        if how == "closed":
            node("erase", "gen_1")
            node("erase", "rates_1")
        else:
            end(node, how)
            node = NodeProcess("device_node.py", *endpoints)
        node("insert", "gen_2")
        open_when_connected("c")
        assert element_names(velto.c) == first - {"gen_1", "rates_1"} | {"gen_2", *own}
        assert all(getattr(velto.c, name) is value for name, value in own.items())
        assert velto.c.gen_2.add(1, 2) == 3 and velto.c.is_open()
        with pytest.raises(RuntimeError, match="open the node again and use its new proxies$"):
            old.add(1, 2)
        velto.close_remote_node("c")
    finally:
        node.stop()


def test_open_without_a_node_says_so(tmp_path, limits):
    # The node ended and none came back: the opening says the node is not there, soon.
    node = NodeProcess("device_node.py", *private_endpoints(tmp_path))
    velto.setup_local_node(node.pull, node.publish, 2)
    velto.open_remote_node(1, "gone")
    end(node, "kill")
    assert wait_until(lambda: not velto.gone.is_open(), 1.0)
    velto.close_remote_node("gone")
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^Store with ID: 1 is unreachable: the connection to .* was lost$"):
        velto.open_remote_node(1, "gone")
    assert time.monotonic() - start < 1.5
    assert not hasattr(velto, "gone")


def test_a_call_waiting_when_the_local_node_ends_ends_at_once(device, limits):
    # The local node goes (replaced by another) while a call waits for a stopped node:
    # the call's handlers go with the node's dispatcher, and the wait ends at once.
    velto.setup_local_node(device.pull, device.publish, 2)
    velto.open_remote_node(1, "waiting")
    sample = velto.waiting.Sample
    assert sample.add(1, 2) == 3
    stop_process(device.process.pid)
    outcome = {}

    def call():
        try:
            outcome["result"] = sample.add(1, 2)
        except Exception as error:  # noqa: BLE001 - handed to the test
            outcome["error"] = error

    try:
        thread = threading.Thread(target=call, daemon=True)
        thread.start()
        time.sleep(0.3)
        assert thread.is_alive()  # the stopped node answers nothing
        start = time.monotonic()
        velto.setup_local_node(device.pull, device.publish, 2)
        thread.join(10)
        assert not thread.is_alive()
        assert time.monotonic() - start < 1
        assert isinstance(outcome.get("error"), RuntimeError), outcome
        assert "Broken promise" in str(outcome["error"]), outcome
    finally:
        os.kill(device.process.pid, signal.SIGCONT)
