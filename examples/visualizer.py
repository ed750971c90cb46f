"""The visualizer (node 3): a window drawing the activity plots of the event batches
streamed to it, driven remotely by the process that holds the hub. It runs until the
window closes or SIGINT/SIGTERM; started with --parent PID (as the demo and
camera_visualizer.py start it), also until that process ends. Without a display it says
how to run it under Xvfb and ends with status 2."""
import sys

import peers
import veltogui

peers.require_display()
if sys.argv[1:2] == ["--parent"]:
    peers.end_with_parent(int(sys.argv[2]))
sys.exit(veltogui.runVisualizer())
