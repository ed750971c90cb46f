"""The device side of the device-record tests: a VeltoNode (which stores its
DeviceController) also holding two DeviceInfo records, "Info" and "Spare", and an
OpenedDevice record, "Opened"."""
import velto
import velto_sim
from kit_process import endpoints, serve

node = velto.VeltoNode(*endpoints(), 1)
info = velto.device.DeviceInfo("A0001", 2, 7, 1, "Tarn2DevKit")
velto_sim.testkit.insert_device_info(node, "Info", info)
velto_sim.testkit.insert_device_info(node, "Spare", velto.device.DeviceInfo())
velto_sim.testkit.insert_opened_device(node, "Opened", info, "kit")

try:
    serve({})
finally:
    del node
