"""The device side of the device-record tests: a VeltoNode (which stores its
DeviceController) also holding two DeviceInfo records, "Info" and "Spare", and an
OpenedDevice record, "Opened"."""
import signal
import sys

import velto
import velto_sim

publish, pull, node_id = sys.argv[1], sys.argv[2], int(sys.argv[3])
node = velto.VeltoNode(publish, pull, node_id)
info = velto.device.DeviceInfo("A0001", 2, 7, 1, "Tarn2DevKit")
velto_sim.testkit.insert_device_info(node, "Info", info)
velto_sim.testkit.insert_device_info(node, "Spare", velto.device.DeviceInfo())
velto_sim.testkit.insert_opened_device(node, "Opened", info, "kit")


def stop(*_):
    raise SystemExit(0)


signal.signal(signal.SIGTERM, stop)
print("ready", flush=True)
try:
    for line in sys.stdin:
        print("ok", flush=True)
finally:
    del node
