"""A device that is unplugged while its node drives it: the device node (unplug_node.py,
on the emulated USB bus) notices when its transfers fail, closes it without anybody
listing devices, and every later call on a proxy of it, kept by this process (an
interpreter node), fails with an error that names it and says it was unplugged."""
import time

import pytest

import velto
from conftest import wait_until
from kit_process import running_kit


@pytest.fixture
def node(tmp_path):
    yield from running_kit("unplug_node.py", tmp_path, "gone")


def board_source(kit):
    return kit.get_daughter_board(0).get_model_source_node()


# Per device kind: what starts its transfers, a call on its proxy, and a proxy of an
# object it holds.
KINDS = {
    "DVXplorer": (lambda p: p.start(), lambda p: p.start(), lambda p: p.get_source_node()),
    "Davis 346": (lambda p: p.start(), lambda p: p.stop(), lambda p: p.get_source_node()),
    "Tarn2DevKit": (lambda p: p.start_reader_writer(), lambda p: p.start_reader_writer(), board_source),
    "PelmoDevKit": (lambda p: p.start_reader_writer(), lambda p: p.stop_reader_writer(), board_source),
    "MirelDevKit": (lambda p: None, lambda p: p.read_measurements(), lambda p: p.get_model_source_node()),
    "Oskel1DevKit": (lambda p: None, lambda p: p.get_configuration(), lambda p: p.get_source_node()),
}


def open_started(node, kind):
    """Plugs a device of that kind, opens it as velto.gone.dev from this process and starts
    its transfers; the node's device controller and the device's proxy."""
    node("plug", kind)
    velto.setup_local_node(node.pull, node.publish, 2)
    velto.open_remote_node(1, "gone")
    controller = velto.gone.DeviceController
    listed = [info for info in controller.get_unopened_devices() if info.device_type_name == kind]
    assert len(listed) == 1, listed
    assert controller.open_device(listed[0], "dev").name == "dev"
    assert wait_until(lambda: hasattr(velto.gone, "dev"), 20)
    KINDS[kind][0](velto.gone.dev)
    return controller, velto.gone.dev


@pytest.mark.parametrize("kind", list(KINDS))
def test_unplugged_device_is_closed_and_its_proxies_say_so(node, kind):
    _, call, nested = KINDS[kind]
    controller, device = open_started(node, kind)
    inner = nested(device)

    node("unplug")
    began = time.monotonic()
    # Nobody lists the devices: the node closes it on its own, and says so.
    assert wait_until(lambda: not hasattr(velto.gone, "dev"), 20)
    closed_after = time.monotonic() - began
    assert wait_until(lambda: "Device dev is no longer attached: closed." in node.seen, 20), node.seen
    gone = "^Device dev was unplugged and has been closed.$"
    for action in (lambda: call(device), lambda: inner.write([])):
        with pytest.raises(RuntimeError, match=gone):
            action()
    assert controller.get_opened_devices() == []
    assert [line for line in node.seen if "no longer attached" in line] == ["Device dev is no longer attached: closed."]
    assert closed_after < 10, closed_after  # within about a second; generous on a loaded machine
    velto.close_remote_node("gone")


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_device_closed_before_its_unplug_reports_no_failure(node, kind):
    # The orderly end: closed through the controller while it runs, then unplugged. Its
    # node's whole output, once it ended, tells of no failure and no unplugged device.
    controller, _ = open_started(node, kind)
    controller.close_device("dev")
    assert wait_until(lambda: not hasattr(velto.gone, "dev"), 20)
    node("unplug")
    assert controller.get_opened_devices() == []
    velto.close_remote_node("gone")
    node.send("quit")
    node.process.wait(60)
    output = node.output()
    assert not [line for line in output.splitlines() if "fail" in line or "no longer attached" in line], output


def test_unplugged_board_of_the_node_is_closed(node, tmp_path):
    # A board the node opened by its USB location, not through the controller.
    node("open_oskel2")
    velto.setup_local_node(node.pull, node.publish, 2)
    velto.open_remote_node(1, "gone")
    assert wait_until(lambda: hasattr(velto.gone, "Oskel2DevBoard"), 20)
    board = velto.gone.Oskel2DevBoard
    bit_file = tmp_path / "oskel2.bit"
    bit_file.write_bytes(bytes([1, 2, 3, 0xFF, 4, 5]))
    assert board.configure_opal_kelly(str(bit_file))  # starts its transfers
    model = board.get_model()
    node("unplug")
    assert wait_until(lambda: not hasattr(velto.gone, "Oskel2DevBoard"), 20)
    assert wait_until(lambda: "Device Oskel2DevBoard is no longer attached: closed." in node.seen, 20), node.seen
    gone = "^Device Oskel2DevBoard was unplugged and has been closed.$"
    for action in (board.get_number_of_chips, model.get_config):
        with pytest.raises(RuntimeError, match=gone):
            action()
    velto.close_remote_node("gone")


def test_proxy_of_a_closed_device_reaches_nothing(node):
    # Closed by name and opened again under the same name: the proxy kept from before says
    # so and never reaches the device opened since.
    node("plug", "Davis 346")
    velto.setup_local_node(node.pull, node.publish, 2)
    velto.open_remote_node(1, "gone")
    controller = velto.gone.DeviceController
    info = [i for i in controller.get_unopened_devices() if i.device_type_name == "Davis 346"][0]
    controller.open_device(info, "cam")
    assert wait_until(lambda: hasattr(velto.gone, "cam"), 20)
    before = velto.gone.cam
    controller.close_device("cam")
    assert wait_until(lambda: not hasattr(velto.gone, "cam"), 20)
    controller.open_device(info, "cam")
    assert wait_until(lambda: hasattr(velto.gone, "cam"), 20)
    after = velto.gone.cam
    after.start()
    with pytest.raises(RuntimeError, match="^Device cam has been closed.$"):
        before.stop()
    after.stop()  # the stop above did not reach it
    velto.close_remote_node("gone")
