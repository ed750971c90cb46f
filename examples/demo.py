"""The end-to-end demo: a simulated DVS camera and a simulated tarn2 dev kit on an emulated
USB bus, found and opened through a device node's DeviceController. The camera's events are
cropped and rescaled in an event filter graph and converted into the chip's input; the chip
(configured from dictionaries, its supplies set) passes its sensor events on, and its output
goes into a buffer sink in Python and onto the visualizer's activity plot.

    scripts/demo                  # builds, installs into .venv and runs this

By hand, after `pip install` (see the README):
    cmake --build build-wheel --target velto_sim_python
    PYTHONPATH=build-wheel/testing umockdev-wrapper .venv/bin/python examples/demo.py [seconds] [picture.png]
From a development build (scripts/build):
    PYTHONPATH=build/python:build/testing umockdev-wrapper /usr/bin/python3 examples/demo.py [seconds] [picture.png]
Without a display, put scripts/virtual-display before umockdev-wrapper: an X server that
ends with the example, out of Ctrl-C's reach (xvfb-run -a -s "-screen 0 1920x1080x24" is the
plain alternative: Ctrl-C ends its server too, with status 130, and leaves TMPDIR/xvfb-run.*
behind); with a picture name it saves the activity plot (ImageMagick's import).

Two processes: this one is the device node (hub, store id 1, with the simulated devices
plugged into its bus) and the interpreter node (id 2) that drives it through proxies; the
graph lives here too, as the channels it joins belong to this process. The visualizer
(examples/visualizer.py, node 3) runs in a second one, as a window needs: when it ends or
does not answer, the demo ends with an error saying so, and it ends with the demo.
Needs velto, veltogui and the simulated devices of velto_sim (tests and demos only).
Ctrl-C stops the camera and ends with the summary of what ran (status 130); a second
Ctrl-C ends at once.
"""
# From the first moment, before anything loads: Ctrl-C while it does is a stop asked for,
# said as at any other moment. signal's builtin core is there with the interpreter (signal
# itself takes milliseconds to import). Started with SIGINT blocked (scripts/demo holds a
# Ctrl-C that comes while the interpreter starts), it takes it from here.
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
# The visualizer connects to the hub on these fixed ports.
HUB_PUBLISH, HUB_PULL = "tcp://127.0.0.1:33336", "tcp://127.0.0.1:33335"
CAMERA, RATE = "Davis 346", 100000.0     # a 346 x 260 sensor, events per second
ROI = (45, 2, 300, 257)                   # 256 x 256 at its centre ...
SHRINK = 2                                # ... shown as 128 x 128, the chip's input field
KIT = "Tarn2DevKit"
SUPPLIES = {"set_vdd_io": 1.8, "set_vdd_ram": 1.2, "set_vdd_logic": 1.3}
# A plain dictionary per part, as a user writes one, keyed by the members' declared names
# (a key that names no member is ignored).
CONFIGURATION = {
    "dvs_layer": {"pass_sensor_events": True, "cut": {"x": 127, "y": 127}},
    "readout": {"threshold": 7},
}


class Stopped(Exception):
    """Ctrl-C before the camera streamed."""


def eventually(what, condition, limit=30.0):
    deadline = time.monotonic() + limit
    while True:
        if INTERRUPT.asked.is_set():
            raise Stopped()
        try:
            result = condition()
            if result:
                return result
        except RuntimeError:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.05)


def open_devices(controller):
    """Every device the controller finds, opened under a name of its own."""
    found = eventually("devices on the bus", controller.get_unopened_devices)
    names = {}
    for info in found:
        name = info.device_type_name.lower().replace(" ", "")
        with peers.native_output() as said:
            controller.open_device(info, name)
        names[info.device_type_name] = name
        print(f"opened {info.device_type_name} (serial number {info.serial_number}) as velto.devices.{name}")
        for line in said:
            print(peers.readable(line))
        sys.stdout.flush()
    return names


def build_chain(graph):
    """camera -> crop -> rescale -> chip input; returns the ids of the chain's input and its output."""
    crop = graph.add_filter_node("DvsEventCrop")
    rescale = graph.add_filter_node("DvsEventRescale")
    into_chip = graph.add_filter_node("cameraToTarn2Input")
    graph.connect(crop, rescale)
    graph.connect(rescale, into_chip)
    graph.get_node(crop).set_roi(*ROI)
    graph.get_node(rescale).set_rescaling_coefficients(SHRINK, SHRINK)  # divisors of y and x
    return crop, into_chip


def add_display(graph, endpoint):
    """The chip's DVS output as display records, streamed to the visualizer; returns its input."""
    raw = graph.add_filter_node("Tarn2DvsToRawConverter")
    stream = graph.add_filter_node("VorEventStreamer")
    graph.connect(raw, stream)
    graph.get_node(stream).set_streamer_endpoint(endpoint)
    return raw


def set_up_chip(kit):
    """Supplies on, a configuration from dictionaries validated and applied; returns the model.
    The model writes the configuration to the chip and reads nothing of it back (no model
    has a call that does): what the chip holds is known from what was applied."""
    kit.start_reader_writer()
    board = kit.get_daughter_board(0)
    for setter, volts in SUPPLIES.items():
        getattr(board, setter)(volts)
    config = velto.tarn2.configuration.TarnConfiguration()
    for part, values in CONFIGURATION.items():
        setattr(config, part, values)
    valid, why = velto.tarn2.validate_configuration(config)
    if not valid:
        raise RuntimeError(f"configuration refused: {why}")
    model = board.get_model()
    model.apply_configuration(config)
    print(f"{KIT}: supplies " + ", ".join(f"{k[8:]} {v} V" for k, v in SUPPLIES.items()) +
          ", configuration applied", flush=True)
    return model


def open_visualizer(width, height, endpoint):
    eventually("the visualizer", lambda: velto.open_remote_node(3, "viz") or True, limit=60)
    viz = velto.viz
    plot = viz.plots.add_activity_plot(width, height, "tarn2 output: camera cropped and rescaled")
    viz.receiver.set_receiver_endpoint(endpoint)
    viz.receiver.add_destination(viz.splitter.get_input_channel())
    viz.splitter.add_destination("passthrough", viz.plots.get_plot_input(plot))


def explain_rates(sensor):
    """Why the live lines read what they read: the simulated camera's sweep and the crop."""
    width, height = sensor
    sweep = width * height
    kept = (ROI[2] - ROI[0] + 1) * (ROI[3] - ROI[1] + 1)
    print(f"the simulated {CAMERA} sweeps its {width} x {height} pixels column by column, one event each: "
          f"{sweep} events, {sweep / RATE:.2f} s a sweep at {RATE:.0f} ev/s; the crop keeps {kept} of each, "
          f"{kept * RATE / sweep:.0f} ev/s on average: a second reads {kept} plus what of the crop the rest "
          f"of the second holds", flush=True)


class Counts:
    """Events counted at each stage, from the start; every read adds what came since the last."""

    STAGES = ("camera", "cropped", "to_chip", "chip_received", "chip_sent", "python")

    def __init__(self, counters, chip, sink):
        self.counters, self.chip, self.sink = counters, chip, sink
        self.totals = dict.fromkeys(self.STAGES, 0)
        self.last = None
        self.received_before = chip.dvs_event_count()

    def read(self):
        """This read's counts per stage (the simulated chip keeps a running total)."""
        now = {stage: counter.get_count() for stage, counter in self.counters.items()}
        now["chip_received"] = self.chip.dvs_event_count() - self.received_before - self.totals["chip_received"]
        events = self.sink.get_events()
        now["python"] = len(events)
        if events:
            self.last = events[-1]
        for stage, count in now.items():
            self.totals[stage] += count
        return now

    def balanced(self):
        t = self.totals
        return t["cropped"] == t["to_chip"] == t["chip_received"] == t["chip_sent"] == t["python"]

    def settle(self, limit=20.0):
        """Reads until every stage has passed on what it got and nothing moved for half a
        second, or nothing moved for 3 s (at most `limit` s): the events in flight when the
        camera stopped arrive before anything is called lost."""
        deadline = still = time.monotonic()
        deadline += limit
        while time.monotonic() < deadline:
            time.sleep(0.1)
            if any(self.read().values()):
                still = time.monotonic()
            quiet = time.monotonic() - still
            if quiet >= 3.0 or (quiet >= 0.5 and self.balanced()):
                return

    def losses(self):
        """(where, how many) for every stage that passes each event on unchanged."""
        t = self.totals
        return [("between the crop and the chip's input (rescale, conversion)", t["cropped"] - t["to_chip"]),
                ("on the way to the chip (graph, kit, USB)", t["to_chip"] - t["chip_received"]),
                ("in the chip and on the way back", t["chip_received"] - t["chip_sent"]),
                ("between the chip's output and Python", t["chip_sent"] - t["python"])]


def whole_seconds(text):
    """argparse's type for the streaming time: a whole number of seconds, 1 or more."""
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"the seconds must be a whole number above 0, not {text!r}")
    return int(text)


def arguments():
    parser = argparse.ArgumentParser(description="A simulated camera streaming through a simulated tarn2 chip "
                                     "into Python and the visualizer, with a line per second and a summary.")
    parser.add_argument("seconds", nargs="?", type=whole_seconds, default=6,
                        help="how long the camera streams (default 6)")
    parser.add_argument("picture", nargs="?", type=peers.picture_argument,
                        help="a picture file (.png, ...) to save the visualizer's plot in at the end")
    args = parser.parse_args()
    global velto, velto_sim
    velto = peers.product()
    velto_sim = peers.simulated_devices()
    peers.require_display(bus=True)  # for the visualizer's window; velto_sim's bus
    peers.require_picture(parser, args.picture)
    return args


def describe(event):
    """A chip output event for a reader. The simulated chip stamps each event it sends with
    the count of those it sent before."""
    if isinstance(event, velto.tarn2.event.DvsEvent):
        return (f"a DVS event, {'on' if event.p else 'off'} at x {event.x}, y {event.y}, "
                f"timestamp {event.timestamp} (the simulated chip's clock: one tick per event it sent)")
    return str(event)


def main():
    args = arguments()
    if INTERRUPT.asked.is_set():
        print("demo.py: stopped (Ctrl-C) before the camera streamed", flush=True)
        os._exit(130)
    status = demo(args.seconds, args.picture)
    # The emulated bus goes with the process (velto_sim removes its files).
    peers.end(status, INTERRUPT)  # a Ctrl-C after its last line said as it ended


def demo(seconds, picture):
    """The device node with its simulated devices, the visualizer and the run; the exit status."""
    plugged = peers.plug_or_end(lambda: (velto_sim.plug_camera(CAMERA, "DEMO346", RATE),
                                         velto_sim.plug_tarn2_kit("DEMO-T2")))
    try:
        hub = velto.VeltoNode(HUB_PUBLISH, HUB_PULL, 1)
    except RuntimeError as error:
        print(f"demo.py: the device node cannot bind the visualizer's ports ({error}): another demo.py or "
              f"camera_visualizer.py holds them; end it first", file=sys.stderr, flush=True)
        return 1
    # In a session of its own, Ctrl-C reaches it from this process only.
    visualizer = subprocess.Popen([sys.executable, os.path.join(HERE, "visualizer.py"), "--parent", str(os.getpid())],
                                  start_new_session=True)
    status = 1
    try:
        with peers.watch(visualizer, "the visualizer", expected=INTERRUPT.asked.is_set), \
                peers.answer_within(seconds + 300, "the visualizer"):
            ok, stopped = run(seconds, picture, peers.events_endpoint("velto-demo"), plugged)
            status = 130 if stopped else 0 if ok else 1
    except Stopped:
        print("demo.py: stopped (Ctrl-C) before the camera streamed", flush=True)
        status = 130
    except (peers.PeerEnded, TimeoutError, RuntimeError) as error:
        print(f"demo.py: {error}", file=sys.stderr, flush=True)
    finally:
        peers.stop(visualizer)
    # An orderly end: the device node closes its devices before they leave the bus.
    del hub
    del plugged
    return status


def run(seconds, picture, events_endpoint, plugged):
    """Discovers, opens, wires and streams; (whether every stage passed events on, whether
    Ctrl-C stopped the stream)."""
    # The interpreter node: discover, open, wire.
    velto.setup_local_node(HUB_PULL, HUB_PUBLISH, 2)
    velto.open_remote_node(1, "devices")
    names = open_devices(velto.devices.DeviceController)
    camera = eventually("the camera's proxy", lambda: getattr(velto.devices, names[CAMERA], None))
    kit = eventually("the kit's proxy", lambda: getattr(velto.devices, names[KIT], None))
    model = set_up_chip(kit)

    graph = velto.graph.EventFilterGraph()
    chain_start, chain_end = build_chain(graph)
    counters = {"camera": velto.EventCounterSink_camera_event_dvs_event(),
                "cropped": velto.EventCounterSink_camera_event_dvs_event(),
                "to_chip": velto.EventCounterSink_tarn2_event_input_event(),
                "chip_sent": velto.EventCounterSink_tarn2_event_output_event()}
    graph.add_destination(chain_start, counters["cropped"].get_input_channel())
    graph.add_destination(chain_end, model.get_sink_node().get_input_node())
    graph.add_destination(chain_end, counters["to_chip"].get_input_channel())
    display = add_display(graph, events_endpoint)
    sink = velto.BufferSinkNode_tarn2_event_output_event()
    chip_output = model.get_source_node()
    chip_output.add_destination(sink.get_input_channel())
    chip_output.add_destination(counters["chip_sent"].get_input_channel())
    chip_output.add_destination(graph.get_node_input(display))
    source = camera.get_source_node()
    source.add_destination(graph.get_node_input(chain_start))
    source.add_destination(counters["camera"].get_input_channel())
    width, height = (ROI[2] - ROI[0] + 1) // SHRINK, (ROI[3] - ROI[1] + 1) // SHRINK
    open_visualizer(width, height, events_endpoint)
    counts = Counts(counters, plugged[1], sink)
    explain_rates((plugged[0].width, plugged[0].height))

    if INTERRUPT.asked.is_set():
        raise Stopped()
    graph.start()
    camera.start()
    start = time.monotonic()
    for second in range(1, seconds + 1):
        stopped = INTERRUPT.sleep(start + second - time.monotonic())
        if stopped or second == seconds:
            # Before the last line: the camera streams the time asked for, which the lines add
            # up to, and no longer (the picture shows the last seconds as the plot fades them).
            camera.stop()
            elapsed = time.monotonic() - start
        if stopped:
            break
        now = counts.read()
        print(f"[{second:2d} s] camera {now['camera']:7d} ev/s | cropped + rescaled into the chip {now['to_chip']:7d} ev/s"
              f" | out of the chip into Python {now['python']:7d} ev/s", flush=True)
    stopped = INTERRUPT.asked.is_set()
    if picture and not stopped:
        peers.save_picture(picture)
    if stopped:
        print(f"stopped (Ctrl-C) after {elapsed:.1f} s: the events in flight are let through", flush=True)
    counts.settle()
    graph.stop()

    t = counts.totals
    print(f"summary: {t['camera']} events from the {CAMERA} camera in {elapsed:.1f} s; {t['cropped']} kept by the "
          f"crop {ROI} (the rest lie outside it); {t['to_chip']} went into the {KIT}'s chip after rescale "
          f"1/{SHRINK} ({width} x {height}); the chip received {t['chip_received']} and sent {t['chip_sent']} "
          f"back; {t['python']} came out of it into Python and the activity plot", flush=True)
    lost = counts.losses()
    if any(n for _, n in lost):
        print("lost: " + "; ".join(f"{n} {where}" for where, n in lost if n), flush=True)
    else:
        print("lost: none (" + ", ".join(f"{where} 0" for where, _ in lost) + ")", flush=True)
    if counts.last is not None:
        print(f"last chip output: {describe(counts.last)}", flush=True)
    if picture:
        print(f"visualizer window: {picture}" if not stopped else "no picture of the visualizer's window: stopped "
              "before the end", flush=True)
    return all(t[stage] > 0 for stage in Counts.STAGES), stopped


if __name__ == "__main__":
    main()
