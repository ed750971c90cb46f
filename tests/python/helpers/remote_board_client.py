"""Interpreter side of the remote board test (tests/cpp/device_python): lists, opens and
closes the one fixture board of a device node through its DeviceController proxy.
Arguments: the node's pull and publish endpoints, the board's bus number and address."""
import sys

import velto
import velto_sim

pull, publish, bus, address = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
velto_sim.testkit.set_time_limits(10, 60, 2)
velto.setup_local_node(pull, publish, 2)
velto.open_remote_node(1, "board_node")
store = velto.board_node
controller = store.DeviceController


def listing(infos):
    return [(i.serial_number, i.usb_bus_number, i.usb_device_address, i.device_type_name, i.daughter_board_num)
            for i in infos]


plugged = ("KIT-PY", bus, address, "PythonFixtureKit", 0)
unopened = controller.get_unopened_devices()
assert listing(unopened) == [plugged], listing(unopened)
assert controller.get_opened_devices() == []

opened = controller.open_device(unopened[0], "kit")
assert isinstance(opened, velto.device.OpenedDevice)
assert opened.name == "kit" and listing([opened.device_info]) == [plugged]
# The store reported the board before the call answered.
assert hasattr(store, "kit")
kit = store.kit
assert kit.name == "board KIT-PY" and listing([kit.device_info]) == [plugged]
assert [o.name for o in controller.get_opened_devices()] == ["kit"]
assert controller.get_unopened_devices() == []
# Already open, or a name in use: the recorded board is returned, nothing else opens.
assert controller.open_device(unopened[0], "again").name == "kit"
assert controller.open_device(velto.device.DeviceInfo("X", 9, 9, 0, "PythonFixtureKit"), "kit").name == "kit"
assert not hasattr(store, "again")

controller.close_device("kit")
# Likewise its removal.
assert not hasattr(store, "kit")
assert controller.get_opened_devices() == []
assert listing(controller.get_unopened_devices()) == [plugged]
# The board opens again once closed.
assert controller.open_device(unopened[0], "kit2").name == "kit2"
controller.close_device("kit2")
print("board opened and closed", flush=True)
velto.close_remote_node("board_node")
