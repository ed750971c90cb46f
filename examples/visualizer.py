"""The visualizer (node 3): a window drawing the activity plots of the event batches
streamed to it, driven remotely by the process that holds the hub. It runs until the
window closes or SIGINT/SIGTERM; started with --parent PID (as the demo and
camera_visualizer.py start it), also until that process ends. Without a display it says
how to run it on a virtual screen (scripts/virtual-display) and ends with status 2."""
import argparse

import peers
import veltogui

parser = argparse.ArgumentParser(description="The visualizer's window, node 3: it connects to the hub on "
                                 "tcp://0.0.0.0:33335 and 33336 and draws what the hub's process asks for.")
parser.add_argument("--parent", type=int, metavar="PID", help="ends when process PID ends too")
args = parser.parse_args()
peers.require_display()
if args.parent is not None:
    peers.end_with_parent(args.parent)
raise SystemExit(veltogui.runVisualizer())
