"""examples/demo.py end to end: a simulated camera on the emulated bus streams through a
device node and the event filter graph into a simulated tarn2 chip, whose output reaches
Python and the visualizer, drawn under Xvfb and saved as a picture of the activity plot.
The visualizer's ports are fixed: the run has a network of its own."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

import velto
from example_runs import empty_within

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OWN_NETWORK = os.path.join(ROOT, "tests", "cpp", "gui", "in_own_network.sh")


@pytest.mark.release_modules
@pytest.mark.skipif(any(shutil.which(t) is None for t in ("umockdev-wrapper", "Xvfb", "unshare", "import", "convert")),
                    reason="needs umockdev, Xvfb, unshare and ImageMagick")
def test_demo_streams_camera_events_through_the_chip_into_python_and_the_visualizer(tmp_path):
    probe = subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        pytest.skip("no network namespace of our own")
    picture = tmp_path / "window.png"
    env = os.environ.copy()
    env["LIBGL_ALWAYS_SOFTWARE"] = "1"
    env.pop("DISPLAY", None)
    # What the demo leaves in its TMPDIR: nothing (a short one: the emulated bus binds sockets there).
    env["TMPDIR"] = tempfile.mkdtemp(prefix="demo-tmp-")
    command = [OWN_NETWORK, os.path.join(ROOT, "scripts", "virtual-display"), "umockdev-wrapper", sys.executable,
               os.path.join(ROOT, "examples", "demo.py"), "3", str(picture)]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                            timeout=300)
    assert result.returncode == 0, result.stdout
    lines = result.stdout.splitlines()
    live = [line for line in lines if line.startswith("[")]
    assert len(live) == 3, result.stdout
    assert all(int(line.split("camera")[1].split()[0]) > 0 for line in live), result.stdout
    assert any(line.startswith("the simulated Davis 346 sweeps its 346 x 260 pixels") for line in lines), result.stdout
    summary = [line for line in lines if line.startswith("summary: ")]
    assert len(summary) == 1, result.stdout
    counts = [int(n) for n in re.findall(r"(?:^|; |received |and sent )(\d+) ", summary[0].replace("summary: ", ""))]
    assert len(counts) == 6 and all(n > 0 for n in counts), summary[0]
    camera, cropped, to_chip, received, sent, python = counts
    assert camera > cropped, summary[0]
    # The camera streams the seconds asked for, which its lines add up to (once, it streamed
    # on while the picture was taken: some 100 000 events more). What the lines leave out are
    # the events the camera's counter took after the last line (a batch of the stream at most).
    streamed = sum(int(line.split("camera")[1].split()[0]) for line in live)
    assert 0 <= camera - streamed <= 10000, (streamed, summary[0])
    # Every event the crop keeps reaches Python once the camera stops and those in flight arrive.
    assert cropped == to_chip == received == sent == python, result.stdout
    assert "lost: none (" in lines[lines.index(summary[0]) + 1], result.stdout
    assert "Tarn2DevKit: supplies io 1.8 V, ram 1.2 V, logic 1.3 V, configuration applied" in lines
    assert f"visualizer window: {picture}" in lines
    # An orderly end reports no failure.
    assert not [line for line in lines if "failed" in line or "no longer attached" in line], result.stdout
    check_plot_picture(picture)
    empty_within(env["TMPDIR"], result.stdout)  # the emulated bus's folder goes once the demo has ended
    os.rmdir(env["TMPDIR"])
    # The camera layer's lines on opening, said for a reader; the time stamp with its unit.
    assert not [line for line in lines if " --- " in line], result.stdout
    opened = lines.index("opened Davis 346 (serial number DEMO346) as velto.devices.davis346")
    assert re.fullmatch(r"   346 x 260 pixels, on USB bus \d+ at address \d+, camera id \d+, logic version \d+.*",
                        lines[opened + 1]), result.stdout
    assert lines[opened + 2] == ("   biases set on opening (coarse 0-7, fine 0-255): photoreceptor coarse 2 fine 116, "
                                 "its source follower coarse 1 fine 33"), result.stdout
    assert re.fullmatch(r"last chip output: a DVS event, (on|off) at x \d+, y \d+, timestamp \d+ \(the simulated "
                        r"chip's clock: one tick per event it sent\)", lines[lines.index(summary[0]) + 2]), result.stdout


@pytest.mark.release_modules
@pytest.mark.parametrize("length", [None, 150])
def test_ctrl_c_of_scripts_demo_without_a_display_ends_the_demo_first_and_leaves_nothing(length):
    from test_examples import run_scenario
    run_scenario("scripts_demo_interrupted_without_display", *([str(length)] if length else []), headless=True,
                 bus=True)


@pytest.mark.release_modules
def test_ctrl_c_typed_in_the_first_moments_of_scripts_demo_ends_it_in_one_line_with_130():
    from test_examples import run_scenario
    run_scenario("scripts_demo_interrupted_early", headless=True, bus=True, timeout=900)


@pytest.mark.release_modules
def test_two_ctrl_c_typed_50_ms_apart_while_scripts_demo_streams_end_it_at_once():
    from test_examples import run_scenario
    run_scenario("scripts_demo_interrupted_twice", headless=True, bus=True)


# A Ctrl-C that reaches the script alone while the demo's side waits at the gate (strace sends
# it to the script as it first looks whether that side is past its block) is never lost: the
# demo does not start.
@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_a_ctrl_c_that_reaches_scripts_demo_alone_at_its_gate_ends_it_before_the_demo_starts(tmp_path):
    if shutil.which("unshare") is None or subprocess.run(["unshare", "--net", "true"],
                                                         stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("no network namespace of our own")
    if subprocess.run(["strace", "-o", os.devnull, "true"], stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("strace may not trace here")
    from example_runs import demo_checkout, folder_of_length, remove_folder
    root, path = demo_checkout(str(tmp_path))
    held = os.path.join(root, "build-wheel", ".scripts-demo-held")
    tmp = folder_of_length()
    env = dict(os.environ, PATH=path, TMPDIR=tmp, PYTHONPATH="")
    env.pop("DISPLAY", None)
    env.pop("LD_PRELOAD", None)  # the sanitizer's runtime and its fork gate: forks of their own
    command = [OWN_NETWORK, "strace", "-o", os.devnull, "-P", held, "-e", "inject=all:signal=SIGINT:when=1",
               os.path.join(root, "scripts", "demo"), "3"]
    try:
        # SIGINT as a terminal's program has it, whatever the test runner was started with.
        run = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        assert run.returncode == 130 and run.stdout.splitlines()[-1] == "== demo", run
        assert run.stderr.splitlines() == ["scripts/demo: stopped (Ctrl-C) before the demo started"], run
        empty_within(tmp, run.stdout + run.stderr)
    finally:
        remove_folder(tmp)


@pytest.mark.parametrize("point", ["readlink", "flock", "install-deps", "venv", "pip"])
def test_ctrl_c_at_any_point_of_scripts_demos_start_ends_it_in_one_line_with_130_leaving_nothing(point):
    from test_examples import run_scenario
    run_scenario("scripts_demo_interrupted_at_its_start", point)


@pytest.mark.parametrize("step, ending", [
    ("pip", "cancelled"),   # as pip ends while it builds: its text, status 1
    ("pip", "traceback"),   # as pip ends while it starts: a KeyboardInterrupt traceback
    ("cmake", "cancelled"),  # velto_sim's build
])
def test_ctrl_c_of_scripts_demo_while_it_builds_ends_with_its_line_and_130(step, ending):
    from test_examples import run_scenario
    run_scenario("scripts_demo_interrupted_building", step, ending)


@pytest.mark.parametrize("before", ["none", "stopped", "built"])
def test_scripts_demo_says_what_its_build_takes_until_the_first_build_has_ended(before, tmp_path):
    # pip stands in, saying how it is called; cmake (velto_sim's build) ends the run there.
    # In a network of its own: the demo's fixed ports may be held by a demo running beside.
    if shutil.which("unshare") is None or subprocess.run(["unshare", "--net", "true"],
                                                         stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("no network namespace of our own")
    from example_runs import demo_checkout
    pip = "#!/bin/sh\necho \"pip $*\"\n"
    root, path = demo_checkout(str(tmp_path), pip=pip, cmake="#!/bin/sh\nexit 3\n")
    build = os.path.join(root, "build-wheel")
    if before != "built":
        os.remove(os.path.join(build, ".scripts-demo-installed"))
    if before == "none":
        os.remove(os.path.join(build, "CMakeCache.txt"))
    for run in range(2):
        result = subprocess.run([OWN_NETWORK, os.path.join(root, "scripts", "demo")], capture_output=True, text=True,
                                timeout=120, env=dict(os.environ, PATH=path))
        assert result.returncode == 3, result
        said = result.stdout.splitlines()
        first = run == 0 and before != "built"
        heading = {"none": "for the first time", "stopped": "on from where the first build stopped"}.get(before)
        if first:
            assert said[0].startswith(f"== building velto and veltogui {heading} and installing them"), said
            assert said[1].startswith("   4¼ to 8 minutes to the demo's first line"), said
        else:  # once a build has ended, the next ones find little to do
            assert said[0].startswith("== building and installing velto and veltogui"), said
        (called,) = [line for line in said if line.startswith("pip ")]
        assert ("-v" in called.split()) == first, said


INK = (210, 210, 210)


def read_picture(path):
    """(width, height, rows of RGB triples) of a picture, through ImageMagick."""
    data = subprocess.run(["convert", str(path), "-depth", "8", "ppm:-"], stdout=subprocess.PIPE, check=True,
                          timeout=60).stdout
    fields, at = [], 0
    while len(fields) < 4:  # P6 width height maxval, separated by whitespace
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at + 1:]
    rows = [[tuple(pixels[3 * (y * width + x):3 * (y * width + x) + 3]) for x in range(width)] for y in range(height)]
    return width, height, rows


def tick_runs(line):
    """Short runs (1 or 2 pixels) of the axes' ink along a line of pixels: the ticks."""
    runs, length = 0, 0
    for pixel in list(line) + [None]:
        if pixel == INK:
            length += 1
            continue
        if 1 <= length <= 2:
            runs += 1
        length = 0
    return runs


def scale_colour(level, levels=16):
    """The plot's colour of a step: black through red and yellow to white."""
    t = level / (levels - 1)
    return tuple(int(255 * min(1.0, max(0.0, 3 * t - start)) + 0.5) for start in (0, 1, 2))


def check_plot_picture(path):
    """The picture is the plot's panel, not the screen: a map with activity in the scale's
    colours, tick marks along both axes, and the colour bar with every step of its scale."""
    width, height, rows = read_picture(path)
    assert 200 < width < 1920 and 200 < height < 1080, (width, height)
    scale = [scale_colour(level) for level in range(16)]
    between = set(scale[1:-1])
    assert sum(pixel in between for row in rows for pixel in row) > 1000, "no activity on the map"
    columns = [[rows[y][x] for y in range(height)] for x in range(width)]
    assert max(tick_runs(row) for row in rows) >= 4, "no ticks along the column axis"
    assert max(tick_runs(column) for column in columns) >= 4, "no ticks along the row axis"
    assert any(set(scale) <= set(column) for column in columns), "no colour bar"
