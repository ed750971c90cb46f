"""The examples as a user runs them. The README's camera code is, line for line, what
examples/simulated_camera.py runs after plugging a simulated camera, and that example
gets events into a buffer sink; the examples that wait on another process end with an
error when it ends or does not answer (examples/peers.py). The examples' ports are fixed:
they run in a network of their own."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

import velto
from example_runs import check_the_camera_layer_is_said_for_a_reader
from kit_process import SIM_DIR, require_kit_process

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
EXAMPLE = os.path.join(ROOT, "examples", "simulated_camera.py")
OWN_NETWORK = os.path.join(ROOT, "tests", "cpp", "gui", "in_own_network.sh")
VIRTUAL_DISPLAY = os.path.join(ROOT, "scripts", "virtual-display")  # an X server that ends with the run


def readme_blocks(heading):
    """The indented code blocks of a README section, each as its lines without the indent."""
    lines = open(README, encoding="utf-8").read().splitlines()
    start = lines.index(heading)
    blocks, block = [], None
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if line.startswith("    "):
            block = block if block is not None else []
            block.append(line[4:])
        elif line and block is not None:
            blocks.append(block)
            block = None
        elif block is not None:
            block.append("")
    if block is not None:
        blocks.append(block)
    return [[line for line in b if line.strip()] for b in blocks]


def example_code():
    """The lines of the example between its README markers."""
    text = open(EXAMPLE, encoding="utf-8").read()
    body = text[text.index("# The README's code"):text.index("# End of the README's code.")]
    return [line for line in body.splitlines()[1:] if line.strip()]


def test_the_readme_code_is_what_the_example_runs():
    camera_build, camera_code = readme_blocks("### With a camera attached")
    assert camera_build[0].startswith("VELTO_WITH_LIBCAER=1 .venv/bin/pip install -v --no-build-isolation . ")
    assert camera_code == example_code()
    plug, commands = readme_blocks("### Without hardware: the same on a simulated camera")
    example = open(EXAMPLE, encoding="utf-8").read().splitlines()
    assert plug[1].split("#")[0].strip() in [line.split("#")[0].strip() for line in example]
    assert "PYTHONPATH=build-wheel/testing umockdev-wrapper .venv/bin/python examples/simulated_camera.py" in commands
    # The README's first steps in the order a user takes them.
    (steps,) = readme_blocks("### What you need")
    assert [step.split()[0] for step in steps] == ["scripts/install-deps", "/usr/bin/python3", ".venv/bin/pip"]
    assert "-v" in steps[2].split()


@pytest.mark.skipif(any(shutil.which(t) is None for t in ("umockdev-wrapper", "unshare")),
                    reason="needs umockdev and unshare")
def test_the_simulated_camera_example_reads_events_into_a_buffer_sink():
    require_kit_process()
    if subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("no network namespace of our own")
    env = os.environ.copy()
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(velto.__file__)), SIM_DIR])
    result = subprocess.run([OWN_NETWORK, "umockdev-wrapper", sys.executable, EXAMPLE], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=env, timeout=180)
    assert result.returncode == 0, result.stdout
    lines = result.stdout.splitlines()
    assert "opened: {'davis346_0': 'Davis 346'}" in lines, result.stdout
    # The camera's sweep starts at column 0, row 0, inside the crop.
    read = [line for line in lines if line.startswith("1000 events in the buffer sink; the first: ")]
    assert len(read) == 1, result.stdout
    assert re.fullmatch(r".*: x 0, y 0, polarity (True|1), timestamp \d+ us", read[0]), read[0]
    check_the_camera_layer_is_said_for_a_reader(lines)



# The examples that wait on another process, run with that process killed or stopped on
# the way (example_runs.py): each ends with an error within 10 s, and none outlives the
# process that started it.
RUNS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "helpers", "example_runs.py")
WINDOW_MARKS = [pytest.mark.release_modules]  # the visualizer's window: veltogui, which the Release build makes


def run_scenario(name, *args, display=False, bus=False, headless=False, timeout=300):
    """Runs the scenario in a network of its own; `display`: on an X server of its own (Xvfb);
    `headless`: with no display, for commands that bring Xvfb themselves."""
    tools = ["unshare"] + (["Xvfb", "import", "convert"] if display else []) + \
        (["xvfb-run", "import", "convert"] if headless else []) + (["umockdev-wrapper"] if bus else [])
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        pytest.skip("needs " + ", ".join(missing))
    if bus:
        require_kit_process()
    if subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("no network namespace of our own")
    env = os.environ.copy()
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(velto.__file__)), SIM_DIR])
    command = [sys.executable, RUNS, name, *args]
    if headless:
        env.pop("DISPLAY", None)
    if display:
        env["LIBGL_ALWAYS_SOFTWARE"] = "1"
        env.pop("DISPLAY", None)
        command = [VIRTUAL_DISPLAY] + command  # its server in the scenario's network, where it is reached
    command = [OWN_NETWORK] + command
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                            timeout=timeout)
    assert result.returncode == 0 and "scenario passed" in result.stdout, result.stdout


@pytest.mark.parametrize("scenario", [
    "two_nodes_both_roles",            # as the README runs it
    "two_nodes_ports_taken",           # its device node cannot start: ends saying why
    "two_nodes_device_killed",         # mid-session, both roles in one command
    "two_nodes_parent_killed",         # its device node ends with it
    "two_nodes_client_device_killed",  # two terminals
    "two_nodes_client_device_stopped",  # no answer: before and after the store is open
    "two_nodes_client_alone",          # no device node started first: says to start it
    "two_nodes_interrupted",           # Ctrl-C: one line, status 130
])
def test_two_nodes(scenario):
    run_scenario(scenario)


@pytest.mark.release_modules
@pytest.mark.parametrize("scenario", [
    "camera_visualizer_visualizer_killed",
    "camera_visualizer_killed",
    "demo_visualizer_killed",
    "demo_killed",
])
def test_the_visualizer_examples_end_with_the_other_process(scenario):
    run_scenario(scenario, display=True, bus=True)


@pytest.mark.release_modules
@pytest.mark.parametrize("scenario", [
    "demo_interrupted_streaming",  # ends with the summary of what streamed
    "demo_interrupted_opening",    # before the camera streamed: says so
    "demo_ports_taken",            # by another program: says so, without a traceback
])
def test_the_demo_stopped_or_refused_ends_quietly_and_leaves_nothing(scenario):
    run_scenario(scenario, display=True, bus=True)


@pytest.mark.release_modules
def test_the_examples_that_start_the_visualizer_run_through_a_symlink():
    run_scenario("examples_through_a_symlink", display=True, bus=True)


@pytest.mark.release_modules
@pytest.mark.parametrize("length", [100, 150])
def test_the_examples_run_with_a_long_tmpdir_and_leave_it_empty(length):
    run_scenario("examples_with_a_long_tmpdir", str(length), display=True, bus=True)


@pytest.mark.parametrize("scenario", [
    "simulated_camera_without_a_socket_folder",  # none short enough for the bus's sockets
    "simulated_camera_with_a_full_tmpdir",       # no room left for the bus's files
])
def test_without_a_folder_for_the_bus_the_simulated_camera_says_so_in_one_line(scenario):
    if subprocess.run(["unshare", "-rm", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("no mount namespace of our own")
    run_scenario(scenario, bus=True)


def test_a_picture_name_that_cannot_be_written_is_refused_before_streaming():
    if shutil.which("convert") is None:
        pytest.skip("needs ImageMagick")
    run_scenario("a_picture_name_that_cannot_be_written", bus=True)


def test_a_refused_picture_name_under_xvfb_run_leaves_no_x_server():
    run_scenario("a_refused_picture_name_leaves_no_x_server", headless=True, bus=True)


@pytest.mark.parametrize("scenario", [
    pytest.param("camera_visualizer_interrupted_streaming", marks=WINDOW_MARKS),  # the camera stops, status 130
    pytest.param("camera_visualizer_interrupted_waiting", marks=WINDOW_MARKS),    # for the visualizer: says so
    "simulated_camera_interrupted",                                               # one line, status 130
])
def test_ctrl_c_ends_the_examples_quietly_with_status_130(scenario):
    run_scenario(scenario, display=scenario.startswith("camera_visualizer"), bus=True)


@pytest.mark.parametrize("example", [
    "two_nodes.py", "two_nodes.py device", "simulated_camera.py",
    pytest.param("camera_visualizer.py", marks=WINDOW_MARKS), pytest.param("demo.py", marks=WINDOW_MARKS),
    pytest.param("camera_visualizer.py on the virtual display", marks=WINDOW_MARKS)])
def test_ctrl_c_at_any_moment_of_an_example_ends_it_in_one_line_with_130_leaving_nothing(example):
    run_scenario("examples_interrupted_at_every_moment", example, display=example in ("camera_visualizer.py", "demo.py"),
                 headless=example.endswith("on the virtual display"), bus=not example.startswith("two_nodes"),
                 timeout=600)


def test_the_emulated_bus_leaves_no_folder_whenever_ctrl_c_comes():
    run_scenario("bus_folder_goes_whenever_ctrl_c_comes", bus=True)


def test_ctrl_c_while_a_process_waits_for_the_child_it_starts_is_sent_and_taken():
    run_scenario("ctrl_c_while_starting_a_child")


@pytest.mark.release_modules
def test_the_camera_visualizer_example_draws_the_camera_events(tmp_path):
    from test_demo import check_plot_picture
    picture = tmp_path / "window.png"
    run_scenario("camera_visualizer_runs", str(picture), display=True, bus=True)
    check_plot_picture(picture)


@pytest.mark.release_modules
def test_a_picture_of_the_window_that_shows_nothing_is_an_error_of_the_example():
    run_scenario("camera_visualizer_blank_picture", display=True, bus=True)


@pytest.mark.release_modules
def test_ctrl_c_ends_the_visualizer_under_xvfb_quietly():
    run_scenario("visualizer_interrupted", headless=True)


@pytest.mark.release_modules
@pytest.mark.parametrize("scenario", [
    "visualizer_without_display", "camera_visualizer_without_display", "demo_without_display"])
def test_without_a_display_the_window_examples_say_how_to_run_them(scenario):
    # The examples with simulated devices follow their own hint: the bus and Xvfb.
    run_scenario(scenario, headless=True, bus=scenario != "visualizer_without_display")


def run_example(script, *args, simulated=True, modules=True):
    """The example run with velto's modules (`modules`) and velto_sim (`simulated`) on
    PYTHONPATH, from the checkout."""
    env = os.environ.copy()
    env["PYTHONPATH"] = os.pathsep.join(([os.path.dirname(os.path.abspath(velto.__file__))] if modules else []) +
                                        ([SIM_DIR] if simulated else []))
    env.pop("DISPLAY", None)  # the arguments are judged before anything else
    return subprocess.run([sys.executable, os.path.join(ROOT, "examples", script), *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, env=env, timeout=120, cwd=ROOT)


# The visualizer's own script needs veltogui, which only the Release build makes.
WINDOW = [pytest.mark.release_modules]


@pytest.mark.parametrize("script, args, error", [
    ("demo.py", ["abc"], "argument seconds: the seconds must be a whole number above 0, not 'abc'"),
    ("demo.py", ["0"], "argument seconds: the seconds must be a whole number above 0, not '0'"),
    ("demo.py", ["-2"], "argument seconds: the seconds must be a whole number above 0, not '-2'"),
    ("demo.py", ["2.5"], "argument seconds: the seconds must be a whole number above 0, not '2.5'"),
    ("demo.py", ["3", "{missing}/plot.png"], "argument picture: the picture's directory {missing} does not exist"),
    ("demo.py", ["3", "{tmp}"], "argument picture: {tmp} is a directory, not a picture's name"),
    ("demo.py", ["3", "plot.png", "more"], "unrecognized arguments: more"),
    ("camera_visualizer.py", ["abc"], "argument seconds: the seconds must be a number above 0, not 'abc'"),
    ("camera_visualizer.py", ["nan"], "argument seconds: the seconds must be a number above 0, not 'nan'"),
    ("camera_visualizer.py", ["2", "{missing}/plot.png"],
     "argument picture: the picture's directory {missing} does not exist"),
    ("two_nodes.py", ["bogus"], "argument role: invalid choice: 'bogus' (choose from 'device', 'client')"),
    ("two_nodes.py", ["client", "--parent", "1"], "--parent goes with the device role only"),
    ("simulated_camera.py", ["extra"], "unrecognized arguments: extra"),
    pytest.param("visualizer.py", ["--parent", "x"], "argument --parent: invalid int value: 'x'", marks=WINDOW),
])
def test_a_wrong_argument_is_named_in_one_line_after_the_usage(script, args, error, tmp_path):
    missing = str(tmp_path / "missing")
    args = [arg.format(missing=missing, tmp=tmp_path) for arg in args]
    run = run_example(script, *args)
    assert run.returncode == 2, run.stdout + run.stderr
    lines = run.stderr.splitlines()
    assert lines[0].startswith(f"usage: {script} "), run.stderr
    assert lines[1:] == [f"{script}: error: " + error.format(missing=missing, tmp=tmp_path)], run.stderr
    assert run.stdout == "", run.stdout  # nothing before the usage: velto (which says it loaded) loads later


@pytest.mark.parametrize("script", ["demo.py", "camera_visualizer.py", "two_nodes.py", "simulated_camera.py",
                                    pytest.param("visualizer.py", marks=WINDOW)])
def test_every_example_says_how_to_run_it(script):
    run = run_example(script, "--help")
    assert run.returncode == 0 and run.stderr == "", run.stderr
    lines = run.stdout.splitlines()  # the usage first, before what loading velto would print
    assert lines[0].startswith(f"usage: {script} ") and "-h, --help" in run.stdout, run.stdout
    assert "finished bindings" not in lines, run.stdout


# After pip install, which installs velto but not velto_sim: each example still says how to
# run it, and run says in one line what it needs, with no traceback.
@pytest.mark.parametrize("script", ["demo.py", "camera_visualizer.py", "two_nodes.py", "simulated_camera.py"])
def test_without_velto_sim_an_example_says_what_it_needs_and_how_to_build_it(script):
    helped = run_example(script, "--help", simulated=False)
    assert helped.returncode == 0 and helped.stderr == "", helped.stderr
    assert f"usage: {script} " in helped.stdout, helped.stdout
    run = run_example(script, simulated=False)
    assert run.returncode == 1, run.stdout + run.stderr
    assert run.stderr.splitlines() == [
        f"{script}: needs velto_sim, the simulated devices' module, which pip install does not install: build it "
        "with `cmake --build build-wheel --target velto_sim_python` and put build-wheel/testing on PYTHONPATH "
        "(build/testing for a development build)"], run.stderr
    assert run.stdout in ("", "finished bindings\n"), run.stdout


# Without velto itself (or veltogui, for the visualizer's script): one line saying what it
# needs and where it comes from, with no traceback.
@pytest.mark.parametrize("script", ["demo.py", "camera_visualizer.py", "two_nodes.py", "simulated_camera.py",
                                    "visualizer.py"])
def test_without_velto_an_example_says_in_one_line_what_it_needs(script):
    run = run_example(script, modules=False)
    module = "veltogui, the visualizer's module" if script == "visualizer.py" else "velto, the toolkit's module"
    assert run.returncode == 1 and run.stdout == "", run.stdout + run.stderr
    assert run.stderr.splitlines() == [
        f"{script}: needs {module}: install it with pip and run this with the virtual environment's python (the "
        "README's \"What you need\": .venv/bin/python), or put a development build's build/python on PYTHONPATH"], \
        run.stderr


def load_peers():
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    try:
        import peers
    finally:
        sys.path.pop(0)
    return peers


@pytest.mark.parametrize("script, outcome", [
    ("print('hello'); print('ready', flush=True); import time; time.sleep(60)", None),
    ("import sys; print('hello', flush=True); sys.exit(3)", "ended before it was ready (exit status 3)"),
    ("import os, signal; os.kill(os.getpid(), signal.SIGKILL)", "ended before it was ready (killed by signal 9)"),
    ("import time; time.sleep(60)", "was not ready within 2 s"),
    ("import os, time; os.close(1); time.sleep(60)", "closed its output before it was ready"),
])
def test_starting_another_process_ends_when_it_does_or_after_the_limit(script, outcome, capfd):
    peers = load_peers()
    start = time.monotonic()
    if outcome is None:
        child = peers.start([sys.executable, "-c", script], "ready", "the child", limit=30)
        assert child.poll() is None
        peers.stop(child)
        assert child.returncode == -signal.SIGTERM
        assert "hello" in capfd.readouterr().out  # its other lines are passed on
        return
    with pytest.raises((peers.PeerEnded, TimeoutError), match=re.escape("the child " + outcome)):
        peers.start([sys.executable, "-c", script], "ready", "the child", limit=2)
    assert time.monotonic() - start < 30


def test_a_watched_child_that_ends_interrupts_the_wait_at_once():
    peers = load_peers()
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(0.5)"])
    start = time.monotonic()
    with pytest.raises(peers.PeerEnded, match=r"^the child ended \(exit status 0\)$"):
        with peers.watch(child, "the child"):
            time.sleep(60)
    assert time.monotonic() - start < 30
    with pytest.raises(TimeoutError, match=r"^the peer did not answer within 0.5 s$"):
        with peers.answer_within(0.5, "the peer"):
            time.sleep(60)
    assert time.monotonic() - start < 60


# Two Ctrl-C that come before the handler has run run it once: here they land on another
# thread (the main thread blocks SIGINT) while the main thread is in a C call (a read of its
# input, which the test ends once both were sent). The second one still ends it at once.
TWO_BEFORE_THE_HANDLER = """
import os, signal, sys, threading
sys.path.insert(0, sys.argv[1])
import peers
INTERRUPT = peers.Interrupt().install()
threading.Thread(target=threading.Event().wait, daemon=True).start()
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
print("ready", flush=True)
os.read(0, 1)
print("asked" if INTERRUPT.asked.is_set() else "not asked", flush=True)
"""


def test_two_ctrl_c_that_come_before_its_handler_runs_end_the_example_at_once():
    run = subprocess.Popen([sys.executable, "-c", TWO_BEFORE_THE_HANDLER, os.path.join(ROOT, "examples")],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert run.stdout.readline() == "ready\n"
        for _ in range(2):
            os.kill(run.pid, signal.SIGINT)
            time.sleep(0.05)
        out, err = run.communicate("go", timeout=30)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert (run.returncode, out, err) == (130, "", "-c: stopped at once\n")


# ImageMagick's import stands in: a capture of a screen whose window is not drawn yet, which
# the trim leaves one pixel (1x1) or a plain area of one colour (200x100), for the first
# `blank` captures (all of them for None), then one that shows something.
@pytest.mark.skipif(shutil.which("convert") is None or shutil.which("identify") is None, reason="needs ImageMagick")
@pytest.mark.parametrize("size", ["1x1", "200x100"])
@pytest.mark.parametrize("blank", [1, 4, None])
def test_a_picture_that_shows_nothing_is_taken_again_and_then_refused(blank, size, tmp_path, monkeypatch):
    peers = load_peers()
    tools = tmp_path / "tools"
    tools.mkdir()
    count = tmp_path / "captures"
    (tools / "import").write_text(
        "#!/bin/sh\n"
        f'echo x >> "{count}"\n'
        'for last; do :; done\n'
        f'if [ {blank if blank is not None else 1000} -ge "$(wc -l < "{count}")" ]; then '
        f'exec convert -size {size} xc:grey50 "$last"; fi\n'
        'exec convert -size 64x48 gradient:red-blue "$last"\n')
    (tools / "import").chmod(0o755)
    monkeypatch.setenv("PATH", f"{tools}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setattr(peers, "PICTURE_PAUSE", 0.01)
    picture = tmp_path / "window.png"
    if blank is not None and blank < peers.PICTURE_TRIES:
        peers.save_picture(str(picture))
        assert peers.picture_shown(str(picture))[:2] == (64, 48)
        assert len(count.read_text().splitlines()) == blank + 1
        return
    width, height = size.split("x")
    with pytest.raises(RuntimeError, match=re.escape(
            f"the visualizer's window showed nothing in {peers.PICTURE_TRIES} captures ({width} x {height} pixels of "
            f"one colour): no picture saved as {picture}")):
        peers.save_picture(str(picture))
    assert not picture.exists()
    assert len(count.read_text().splitlines()) == peers.PICTURE_TRIES
