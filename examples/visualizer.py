"""The visualizer (node 3): a window drawing the activity plots of the event batches
streamed to it, driven remotely by the process that holds the hub. It runs until the
window closes or SIGINT/SIGTERM; started with --parent PID (as the demo and
camera_visualizer.py start it), also until that process ends."""
import sys

import veltogui

if sys.argv[1:2] == ["--parent"]:
    import peers

    peers.end_with_parent(int(sys.argv[2]))
sys.exit(veltogui.runVisualizer())
