"""The visualizer (node 3): a window drawing the activity plots of the event batches
streamed to it, driven remotely by the process that holds the hub. It runs until the
window closes or SIGINT/SIGTERM; started with --parent PID (as the demo and
camera_visualizer.py start it), also until that process ends. Without a display it says
how to run it on a virtual screen (scripts/virtual-display) and ends with status 2."""
# From the first moment, before anything loads: Ctrl-C while it does ends it quietly, as it
# does later (signal's builtin core is there with the interpreter). Started with SIGINT
# blocked, it takes it from here.
import _signal

asked_early = []
_signal.signal(_signal.SIGINT, lambda *_: asked_early.append(True))
_signal.pthread_sigmask(_signal.SIG_UNBLOCK, [_signal.SIGINT])

import argparse  # noqa: E402
import os  # noqa: E402

import peers  # noqa: E402

parser = argparse.ArgumentParser(description="The visualizer's window, node 3: it connects to the hub on "
                                 "tcp://0.0.0.0:33335 and 33336 and draws what the hub's process asks for.")
parser.add_argument("--parent", type=int, metavar="PID", help="ends when process PID ends too")
args = parser.parse_args()  # the usage before what loading veltogui prints
veltogui = peers.product("veltogui")
peers.require_display()
if args.parent is not None:
    peers.end_with_parent(args.parent)
# Held from here until the visualizer's own handler takes it: none is lost between the look
# below and its start.
_signal.pthread_sigmask(_signal.SIG_BLOCK, [_signal.SIGINT])
if asked_early:
    os._exit(0)
raise SystemExit(veltogui.runVisualizer())
