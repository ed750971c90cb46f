"""The README's "Use it from Python" on a simulated camera: no hardware needed.

A simulated Davis 346 is plugged into an emulated USB bus; from there on this is the
README's code word for word: a device node finds and opens every device under a name of
its own, an event filter graph crops the camera's events into a buffer sink, and 1000 of
them are read in Python.

After `pip install` (see the README):
    cmake --build build-wheel --target velto_sim_python
    PYTHONPATH=build-wheel/testing umockdev-wrapper .venv/bin/python examples/simulated_camera.py
From a development build (scripts/build):
    PYTHONPATH=build/python:build/testing umockdev-wrapper /usr/bin/python3 examples/simulated_camera.py

velto_sim is the simulated devices' module: test infrastructure, built next to velto
(in the build directory's testing/), never installed. umockdev-wrapper runs the process
on the emulated bus that velto_sim plugs its devices into. The camera layer's lines on
opening are said for a reader; Ctrl-C ends it at once with status 130.
"""
# From the first moment, before anything loads, Ctrl-C ends it with its line (the builtin
# modules are there with the interpreter). Started with SIGINT blocked (scripts/virtual-display
# --hold-interrupt holds a Ctrl-C that comes while the interpreter starts), it takes it from here.
import _signal
import posix


def interrupted(*_):
    posix.write(2, b"simulated_camera.py: stopped (Ctrl-C)\n")
    posix._exit(130)  # the emulated bus goes with the process


_signal.signal(_signal.SIGINT, interrupted)
_signal.pthread_sigmask(_signal.SIG_UNBLOCK, [_signal.SIGINT])

import argparse  # noqa: E402
import os  # noqa: E402
import sys  # noqa: E402

argparse.ArgumentParser(description="The README's camera code on a simulated Davis 346: opens every device "
                        "found and reads 1000 events into a buffer sink.").parse_args()  # no arguments

import peers  # noqa: E402

velto = peers.product()
velto_sim = peers.simulated_devices()

try:  # no emulated bus without a folder for its sockets: said in one line
    plugged = velto_sim.plug_camera("Davis 346", "SIM346", 100000.0)   # type, serial number, events per second
except RuntimeError as error:
    sys.exit(f"simulated_camera.py: {error}")
finish_output = peers.readable_output()

# The README's code, as it runs with a camera attached.
import re
import time

import velto

node = velto.VeltoNode("tcp://127.0.0.1:15555", "tcp://127.0.0.1:15556", 1)   # a device node
velto.setup_local_node("tcp://127.0.0.1:15556", "tcp://127.0.0.1:15555", 2)  # this interpreter
velto.open_remote_node(1, "devices")
controller = velto.devices.DeviceController
opened = {}                                           # name -> device type
for info in controller.get_unopened_devices():        # boards and cameras on USB
    name = re.sub(r"\W", "", info.device_type_name.lower()) + f"_{len(opened)}"   # "davis346_0", ...
    controller.open_device(info, name)
    opened[name] = info.device_type_name
print("opened:", opened)
name = next(n for n, kind in opened.items() if kind in ("Davis 240", "Davis 346", "DVXplorer"))
deadline = time.monotonic() + 10                      # its proxy appears once the store reports it
while not hasattr(velto.devices, name) and time.monotonic() < deadline:
    time.sleep(0.01)
camera = getattr(velto.devices, name)

graph = velto.graph.EventFilterGraph()
crop = graph.add_filter_node("DvsEventCrop")
graph.get_node(crop).set_roi(0, 0, 127, 127)          # columns 0 to 127, rows 0 to 127
sink = velto.BufferSinkNode_camera_event_dvs_event()
graph.add_destination(crop, sink.get_input_channel())
camera.get_source_node().add_destination(graph.get_node_input(crop))
graph.start()
camera.start()
events = sink.get_n_events(1000, 2000)                # up to 1000 events, waiting at most 2 s
camera.stop()
graph.stop()
first = events[0]
print(f"{len(events)} events in the buffer sink; the first: x {first.x}, y {first.y}, "
      f"polarity {first.polarity}, timestamp {first.timestamp} us")
for name in opened:
    controller.close_device(name)
# End of the README's code.

# The emulated bus goes with the process (velto_sim removes its files): the simulated
# devices are not torn down at exit.
finish_output()
peers.end(0)  # a Ctrl-C after the last line ends it with its line
