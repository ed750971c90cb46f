"""pip installs velto and veltogui into a fresh virtual environment, offline, from a copy of
the checkout (pip and setuptools write their build files next to the sources they are
given); both import there from another directory with no PYTHONPATH."""
import os
import shutil
import subprocess
import sys

import pytest

import velto

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The build these tests run against: the install reuses it instead of compiling again.
BUILD_DIR = os.path.dirname(os.path.dirname(os.path.abspath(velto.__file__)))


def copy_of_checkout(target):
    """The checkout's sources without its build directories, virtual environments and VCS data."""
    def skipped(directory, names):
        if os.path.abspath(directory) != ROOT:
            return {"__pycache__"} & set(names)
        return {n for n in names if n.startswith(("build", ".venv", ".git")) or n.endswith(".egg-info")}
    shutil.copytree(ROOT, target, ignore=skipped)
    return str(target)


@pytest.mark.release_modules
def test_pip_installs_both_modules_into_a_fresh_environment(tmp_path):
    if not os.path.exists(os.path.join(BUILD_DIR, "CMakeCache.txt")):
        pytest.skip("velto does not come from a CMake build directory")
    env_dir = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)], check=True, timeout=120)
    python = str(env_dir / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["VELTO_BUILD_DIR"] = BUILD_DIR
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = "2"
    env["PIP_NO_INDEX"] = "1"
    source = copy_of_checkout(tmp_path / "source")
    written = set(os.listdir(ROOT))
    result = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-input", source],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, timeout=900)
    assert result.returncode == 0, result.stdout
    assert set(os.listdir(ROOT)) == written

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    env.pop("VELTO_BUILD_DIR")
    check = ("import velto, veltogui\n"
             "print(velto.__file__)\nprint(veltogui.__file__)\n"
             "print(velto.VeltoNode.__name__, callable(veltogui.runVisualizer), hasattr(velto, 'testkit'))\n")
    result = subprocess.run([python, "-c", check], cwd=str(elsewhere), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stdout
    lines = result.stdout.splitlines()
    assert lines[0] == "finished bindings"
    site = str(env_dir / "lib")
    assert lines[1].startswith(site) and lines[2].startswith(site), lines
    assert lines[3] == "VeltoNode True False"
