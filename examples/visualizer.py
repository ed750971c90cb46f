"""The visualizer (node 3): a window drawing the activity plots of the event batches
streamed to it, driven remotely by the process that holds the hub. It runs until the
window closes or SIGINT/SIGTERM."""
import veltogui

veltogui.runVisualizer()
