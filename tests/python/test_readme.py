"""Every code block of the README runs in the tests as printed, or is named here with the
reason it cannot: a Python block whole, a shell block a line at a time (readme_code.py).
The README's ports are fixed: its code runs in a network of its own (example_runs.py)."""
import re
import subprocess
import sys

import pytest

import readme_code
from example_runs import SCENARIOS
from test_examples import run_scenario

CAMERA = "### With a camera attached"
USB = "### Opening USB devices as a user other than root"
SIMULATED = "### Without hardware: the same on a simulated camera"
RECORDS = "### Records from dictionaries"
TWO_NODES, VISUALIZER = "## Two nodes from Python", "## The visualizer"
VIRTUAL_DISPLAY = "scripts/virtual-display"
NEEDS_VENV = "needs the checkout's .venv made by pip install; the same with the development build runs"

# (section, start of the piece, how the tests run it: the example_runs.py scenarios, or
# another test that runs it, or None with the reason it cannot run in a test).
PIECES = [
    ("## Two commands", "scripts/demo", None,
     "installs packages with apt-get and builds into .venv; test_demo.py runs examples/demo.py, what it ends in"),
    ("## Two commands", "scripts/test", None, "runs every test: it is the CI run itself"),
    ("### What you need", "scripts/install-deps", None, "installs packages with apt-get"),
    ("### What you need", "/usr/bin/python3 -m venv", None,
     "makes the checkout's .venv; test_install.py makes and installs into an environment of its own"),
    ("### What you need", ".venv/bin/pip install", None,
     "builds into the checkout's .venv; test_install.py runs the same install into an environment of its own"),
    (CAMERA, "VELTO_WITH_LIBCAER=1 .venv/bin/pip install", None,
     "builds into the checkout's .venv and needs the camera library; test_setup_build.py runs setup.py's build with "
     "the option where the library is missing, to the configure's refusal"),
    (USB, "sudo cp docs/65-velto.rules", None, "installs udev rules as root, for USB devices this machine has not"),
    (USB, "sudo udevadm control", None, "asks the machine's udev daemon as root; none runs in the tests"),
    (USB, "sudo usermod -aG plugdev", None, "changes the user's groups as root"),
    (CAMERA, "import re", "test_examples.py: examples/simulated_camera.py, which holds it word for word", None),
    (SIMULATED, "import velto_sim", "test_examples.py: the first lines of examples/simulated_camera.py", None),
    (SIMULATED, "cmake --build build-wheel", None, "builds in pip's build tree; the tests' build has velto_sim"),
    (RECORDS, "import velto\ncore", "test_readme.py: test_the_records_block_sets_members_by_their_declared_names",
     None),
    (SIMULATED, "PYTHONPATH=build-wheel/testing umockdev-wrapper .venv/bin/python", None,
     NEEDS_VENV + " in test_examples.py"),
    (TWO_NODES, "PYTHONPATH=build-wheel/testing .venv/bin/python", None, NEEDS_VENV),
    (TWO_NODES, "PYTHONPATH=build/python:build/testing /usr/bin/python3 examples/two_nodes.py",
     ["readme_two_nodes_command"], None),
    (TWO_NODES, "import time\nimport velto\nnode", ["readme_two_nodes_by_hand", "readme_restart"], None),
    (TWO_NODES, "import time\nimport velto\nvelto.setup_local_node", ["readme_restart"], None),
    (TWO_NODES, "import velto\nimport velto_sim", ["readme_two_nodes_by_hand", "readme_client_of_the_example"], None),
    (VISUALIZER, ".venv/bin/python examples/visualizer.py", None, NEEDS_VENV),
    (VISUALIZER, "scripts/virtual-display --hold-interrupt .venv/bin/python examples/visualizer.py", None,
     NEEDS_VENV),
    (VISUALIZER, 'PYTHONPATH=build/python /usr/bin/python3 -c "import veltogui', ["readme_visualizer"], None),
    (VISUALIZER, "PYTHONPATH=build/python scripts/virtual-display", ["readme_visualizer_headless",
                                                                     "readme_visualizer_headless_interrupted"], None),
    (VISUALIZER, "import velto\nhub", ["readme_visualizer", "readme_visualizer_headless",
                                        "readme_visualizer_headless_interrupted"], None),
    (VISUALIZER, "PYTHONPATH=build/python:build/testing umockdev-wrapper", ["readme_camera_visualizer"], None),
    (VISUALIZER, "PYTHONPATH=build/python:build/testing scripts/virtual-display", ["readme_camera_visualizer_headless"],
     None),
    (TWO_NODES, "import queue", ["readme_watching_content"], None),
    ("### Configurations read back", "import time", ["readme_configuration_read_back"], None),
    ("### Display records in your own process", "import time", ["readme_display_records"], None),
    ("### Flashing a dev kit's firmware or FPGA", "import velto", ["readme_flashing"], None),
]
DISPLAYED = {"readme_visualizer", "readme_camera_visualizer"}  # under Xvfb
HEADLESS = {"readme_visualizer_headless", "readme_visualizer_headless_interrupted",
            "readme_camera_visualizer_headless"}  # no display: they bring Xvfb
ON_BUS = {"readme_camera_visualizer", "readme_camera_visualizer_headless", "readme_configuration_read_back",
          "readme_display_records", "readme_flashing"}


def test_every_piece_of_the_readme_runs_or_is_named_with_its_reason():
    listed = [(heading, start) for heading, start, _, _ in PIECES]
    for heading, text in readme_code.pieces():
        matches = [start for h, start in listed if h == heading and text.startswith(start)]
        assert len(matches) == 1, f"README code in {heading!r} that no test runs or names: {text!r}"
    for heading, start, runs, reason in PIECES:
        readme_code.piece(heading, start)  # exactly one piece each
        assert (runs is None) != (reason is None), start
        if isinstance(runs, list):
            assert set(runs) <= set(SCENARIOS), runs


# The visualizer's code needs veltogui, which only the Release build makes.
@pytest.mark.parametrize("scenario", [
    pytest.param(s, marks=[pytest.mark.release_modules] if s in DISPLAYED | HEADLESS else [])
    for s in sorted({s for _, _, runs, _ in PIECES if isinstance(runs, list) for s in runs})])
def test_the_readme_code_runs_as_printed(scenario):
    run_scenario(scenario, display=scenario in DISPLAYED, bus=scenario in ON_BUS, headless=scenario in HEADLESS)


def test_every_readme_command_that_opens_a_window_has_its_line_without_a_display():
    # The visualizer's window, on the virtual display; scripts/demo brings one itself.
    commands = [text.split("#")[0].strip() for _, text in readme_code.pieces()
                if not readme_code.is_python(text.splitlines())]
    windowed = [c for c in commands if "visualizer" in c or "runVisualizer" in c]
    headless = {re.sub(VIRTUAL_DISPLAY + " (--hold-interrupt )?", "", c) for c in windowed if VIRTUAL_DISPLAY in c}
    assert len(windowed) == 6 and {c for c in windowed if VIRTUAL_DISPLAY not in c} == headless, windowed


def test_the_records_block_sets_members_by_their_declared_names():
    block = readme_code.piece(RECORDS, "import velto\ncore")
    run = subprocess.run([sys.executable, "-c", block], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stderr == "", run
    assert run.stdout.splitlines() == ["finished bindings", "2 1"], run


def readme_filter_node_names():
    """The first `name` of each item of the README's list of add_filter_node's names."""
    lines = open(readme_code.README, encoding="utf-8").read().splitlines()
    (start,) = [i for i, line in enumerate(lines) if line.startswith("The names `add_filter_node` takes")]
    names = []
    for line in lines[start + 1:]:
        if line.startswith("- `"):
            names.append(line[3:line.index("`", 3)])
        elif names and not line:
            break
    return names


def test_every_filter_node_name_the_readme_lists_builds_a_node():
    # tests/cpp/graph holds the list to the factory's names; here each builds from Python.
    import velto
    graph = velto.graph.EventFilterGraph()
    names = readme_filter_node_names()
    assert "CameraToRawConverter" in names and "VorEventStreamer" in names
    ids = [graph.add_filter_node(name) for name in names]
    assert len(set(ids)) == len(names) and all(isinstance(i, int) for i in ids)
    with pytest.raises(ValueError, match="Unknown type: dvsEventCrop"):
        graph.add_filter_node("dvsEventCrop")
