"""The visualizer fed from a simulated camera: its DVS events become display records in
an event filter graph and stream to an activity plot of the whole sensor.

After `pip install` (see the README):
    cmake --build build-wheel --target velto_sim_python
    PYTHONPATH=build-wheel/testing umockdev-wrapper .venv/bin/python examples/camera_visualizer.py [seconds] [picture.png]
From a development build (scripts/build):
    PYTHONPATH=build/python:build/testing umockdev-wrapper /usr/bin/python3 examples/camera_visualizer.py [seconds] [picture.png]
Without a display, put scripts/virtual-display before umockdev-wrapper: an X server that
ends with the example, out of Ctrl-C's reach (xvfb-run -a -s "-screen 0 1920x1080x24" is the
plain alternative: Ctrl-C ends its server too, with status 130, and leaves TMPDIR/xvfb-run.*
behind); with a picture name it saves the plot, as the demo does (ImageMagick's import).

The chain: camera source -> "CameraToRawConverter" (camera events to vor::Event display
records) -> "VorEventStreamer" (streams them on an endpoint) -> the visualizer's receiver
-> its splitter -> the activity plot. The visualizer (examples/visualizer.py, node 3)
runs in a process of its own and connects to the hub on fixed ports. When it ends or does
not answer, this example ends with an error saying so. Ctrl-C stops what it does (the
camera's stream, or the wait for the visualizer) and ends it with status 130.
"""
# Ctrl-C is a stop asked for from the first statement on, as in demo.py (one held while the
# interpreter started, by scripts/virtual-display --hold-interrupt, comes now).
import _signal

asked_early = []
_signal.signal(_signal.SIGINT, lambda *_: asked_early.append(True))
_signal.pthread_sigmask(_signal.SIG_UNBLOCK, [_signal.SIGINT])

import peers  # noqa: E402

INTERRUPT = peers.Interrupt().install(asked=asked_early)

import argparse  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

velto = velto_sim = None  # imported once the arguments are read: the usage comes first, --help needs neither

HERE = os.path.dirname(os.path.realpath(__file__))  # where visualizer.py is, through a symlink too
HUB_PUBLISH, HUB_PULL = "tcp://127.0.0.1:33336", "tcp://127.0.0.1:33335"  # where the visualizer connects
CAMERA, WIDTH, HEIGHT, RATE = "Davis 346", 346, 260, 100000.0  # type, columns, rows, events per second
LIMIT = 60.0  # seconds for each wait on the camera's node or the visualizer


class Stopped(Exception):
    """Ctrl-C before the camera streamed."""


def eventually(what, condition, limit=LIMIT):
    """condition()'s first true value; retried while it is false or raises RuntimeError."""
    deadline = time.monotonic() + limit
    while True:
        if INTERRUPT.asked.is_set():
            raise Stopped()
        try:
            result = condition()
            if result:
                return result
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not there within {limit:g} s")
        time.sleep(0.05)


def open_camera():
    controller = velto.devices.DeviceController
    (info,) = eventually("the simulated camera on the bus", controller.get_unopened_devices)
    with peers.native_output() as said:
        controller.open_device(info, "camera")
    print(f"opened the {CAMERA} (serial number {info.serial_number}) as velto.devices.camera", flush=True)
    for line in said:
        print(peers.readable(line), flush=True)
    return eventually("the camera's proxy", lambda: getattr(velto.devices, "camera", None))


def show(endpoint):
    """An activity plot of the whole sensor, fed by what streams to `endpoint`."""
    eventually("the visualizer", lambda: velto.open_remote_node(3, "viz") or True)
    viz = velto.viz
    plot = viz.plots.add_activity_plot(WIDTH, HEIGHT, f"{CAMERA} events")  # columns, rows
    viz.receiver.set_receiver_endpoint(endpoint)
    viz.receiver.add_destination(viz.splitter.get_input_channel())
    viz.splitter.add_destination("passthrough", viz.plots.get_plot_input(plot))


def arguments():
    parser = argparse.ArgumentParser(description="A simulated camera's events streamed to the visualizer's "
                                     "activity plot of the whole sensor.")
    parser.add_argument("seconds", nargs="?", type=peers.seconds_argument, default=5.0,
                        help="how long the camera streams (default 5)")
    parser.add_argument("picture", nargs="?", type=peers.picture_argument,
                        help="a picture file (.png, ...) to save the visualizer's plot in at the end")
    args = parser.parse_args()
    global velto, velto_sim
    velto = peers.product()
    velto_sim = peers.simulated_devices()
    peers.require_display(bus=True)  # for the visualizer's window; velto_sim's bus
    peers.require_picture(parser, args.picture)
    return args


def main():
    args = arguments()
    if INTERRUPT.asked.is_set():
        print("camera_visualizer.py: stopped (Ctrl-C) before the camera streamed", flush=True)
        os._exit(130)
    status = stream(args.seconds, args.picture)
    # The emulated bus goes with the process (velto_sim removes its files): the simulated
    # devices are not torn down at exit.
    peers.end(status, INTERRUPT)  # a Ctrl-C after its last line said as it ended


def stream(seconds, picture):
    """Streams for `seconds` (and saves the picture); the exit status: 0 when events
    reached the plot, 130 after Ctrl-C."""
    endpoint = peers.events_endpoint("velto-camera-visualizer")
    plugged = peers.plug_or_end(lambda: velto_sim.plug_camera(CAMERA, "VIZ346", RATE))  # type, serial, events/s
    try:
        hub = velto.VeltoNode(HUB_PUBLISH, HUB_PULL, 1)         # the device node: camera and hub
    except RuntimeError as error:
        print(f"camera_visualizer.py: the device node cannot bind the visualizer's ports ({error}): another "
              f"camera_visualizer.py or demo.py holds them; end it first", file=sys.stderr, flush=True)
        return 1
    velto.setup_local_node(HUB_PULL, HUB_PUBLISH, 2)            # this interpreter
    # In a session of its own, Ctrl-C reaches it from this process only.
    visualizer = subprocess.Popen([sys.executable, os.path.join(HERE, "visualizer.py"), "--parent",
                                   str(os.getpid())], start_new_session=True)
    status = 1
    try:
        with peers.watch(visualizer, "the visualizer", expected=INTERRUPT.asked.is_set), \
                peers.answer_within(seconds + 4 * LIMIT, "the camera's node or the visualizer"):
            velto.open_remote_node(1, "devices")
            camera = open_camera()

            graph = velto.graph.EventFilterGraph()
            to_display = graph.add_filter_node("CameraToRawConverter")
            streamer = graph.add_filter_node("VorEventStreamer")
            graph.connect(to_display, streamer)
            graph.get_node(streamer).set_streamer_endpoint(endpoint)
            counter = velto.EventCounterSink_camera_event_dvs_event()
            source = camera.get_source_node()
            source.add_destination(graph.get_node_input(to_display))
            source.add_destination(counter.get_input_channel())
            show(endpoint)
            if INTERRUPT.asked.is_set():  # while the visualizer was set up
                raise Stopped()

            graph.start()
            start = time.monotonic()
            camera.start()
            if not INTERRUPT.asked.is_set():  # else stopped as it started: said below
                print(f"streaming the {CAMERA}'s events to the visualizer for {seconds:g} s", flush=True)
            stopped = INTERRUPT.sleep(start + seconds - time.monotonic())
            events = counter.get_count()  # when the time ends: the camera streams on while the picture is taken
            elapsed = time.monotonic() - start
            if picture and not stopped:
                peers.save_picture(picture)
            camera.stop()
            graph.stop()
            if stopped:
                print(f"stopped (Ctrl-C) after {elapsed:.1f} s", flush=True)
            print(f"{events} events of the {CAMERA} streamed to the visualizer's activity plot in {elapsed:.1f} s",
                  flush=True)
            if picture:
                print(f"visualizer window: {picture}" if not stopped else "no picture of the visualizer's window: "
                      "stopped before the end", flush=True)
            status = 130 if stopped else 0 if events > 0 else 1
    except Stopped:
        print("camera_visualizer.py: stopped (Ctrl-C) before the camera streamed", flush=True)
        status = 130
    except (peers.PeerEnded, TimeoutError, RuntimeError) as error:
        print(f"camera_visualizer.py: {error}", file=sys.stderr, flush=True)
    finally:
        peers.stop(visualizer)
    del hub
    del plugged
    return status


if __name__ == "__main__":
    main()
