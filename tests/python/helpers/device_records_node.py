"""The device side of the device-record tests: a VeltoNode (which stores its
DeviceController) also holding two DeviceInfo records, "Info" and "Spare", an
OpenedDevice record, "Opened", and a tarn2 configuration, "Tarn2Config", with its DVS
layer, "Tarn2ConfigDvsLayer" (pooling 2, 3)."""
import velto
import velto_sim
from kit_process import endpoints, serve

node = velto.VeltoNode(*endpoints(), 1)
info = velto.device.DeviceInfo("A0001", 2, 7, 1, "Tarn2DevKit")
velto_sim.testkit.insert_device_info(node, "Info", info)
velto_sim.testkit.insert_device_info(node, "Spare", velto.device.DeviceInfo())
velto_sim.testkit.insert_opened_device(node, "Opened", info, "kit")
config = velto.tarn2.configuration.TarnConfiguration()
config.dvs_layer.pooling = {"x": 2, "y": 3}
velto_sim.testkit.insert_tarn2_configuration(node, "Tarn2Config", config)

try:
    serve({})
finally:
    del node
