"""examples/demo.py end to end: a simulated camera on the emulated bus streams through a
device node and the event filter graph into a simulated tarn2 chip, whose output reaches
Python and the visualizer, drawn under Xvfb and saved as a picture. The visualizer's ports are fixed: the run has a network of its own."""
import os
import shutil
import subprocess
import sys

import pytest

import velto

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OWN_NETWORK = os.path.join(ROOT, "tests", "cpp", "gui", "in_own_network.sh")


@pytest.mark.skipif(any(shutil.which(t) is None for t in ("umockdev-wrapper", "xvfb-run", "unshare", "import")),
                    reason="needs umockdev, Xvfb, unshare and ImageMagick")
def test_demo_streams_camera_events_through_the_chip_into_python_and_the_visualizer(tmp_path):
    probe = subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        pytest.skip("no network namespace of our own")
    picture = tmp_path / "window.png"
    env = os.environ.copy()
    env["LIBGL_ALWAYS_SOFTWARE"] = "1"
    env.pop("DISPLAY", None)
    command = ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", OWN_NETWORK, "umockdev-wrapper", sys.executable,
               os.path.join(ROOT, "examples", "demo.py"), "3", str(picture)]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                            timeout=300)
    assert result.returncode == 0, result.stdout
    lines = result.stdout.splitlines()
    live = [line for line in lines if line.startswith("[")]
    assert len(live) == 3, result.stdout
    assert all(int(line.split("camera")[1].split()[0]) > 0 for line in live), result.stdout
    summary = [line for line in lines if line.startswith("summary: ")]
    assert len(summary) == 1, result.stdout
    into_chip, out_of_chip = (int(summary[0].split(text)[0].split()[-1]) for text in (" after crop", " came out"))
    assert into_chip > 0 and out_of_chip > 0, result.stdout
    assert "Tarn2DevKit: supplies io 1.8 V, ram 1.2 V, logic 1.3 V, configuration applied" in lines
    assert f"visualizer window: {picture}" in lines
    assert picture.stat().st_size > 0
