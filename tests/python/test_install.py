"""pip installs velto and veltogui into a fresh virtual environment, offline, from a copy of
the checkout (pip and setuptools write their build files next to the sources they are
given); both import there from another directory with no PYTHONPATH. A virtual
environment made without Debian's packages is told the flag it needs, or built with
Debian's setuptools where pip isolates the build; a checkout that is only read is told in
one line the folder that must be writable, and installs with VELTO_BUILD_DIR elsewhere."""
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


def environment(tmp_path, *venv_flags):
    """A fresh virtual environment of this interpreter: its python, and the environment
    variables of an offline install that reuses the build these tests run against."""
    if not os.path.exists(os.path.join(BUILD_DIR, "CMakeCache.txt")):
        pytest.skip("velto does not come from a CMake build directory")
    env_dir = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", *venv_flags, str(env_dir)], check=True, timeout=120)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(VELTO_BUILD_DIR=BUILD_DIR, CMAKE_BUILD_PARALLEL_LEVEL="2", PIP_NO_INDEX="1")
    return str(env_dir / "bin" / "python"), env


def pip_install(python, source, env, *flags, within=()):
    """pip install -v of source (run under the command `within`), and what it printed."""
    return subprocess.run([*within, python, "-m", "pip", "install", "-v", "--no-input", *flags, source],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, timeout=900)


def check_the_modules_import(python, env, tmp_path):
    """Both modules import from the environment, in another directory, without PYTHONPATH."""
    env = {k: v for k, v in env.items() if k != "VELTO_BUILD_DIR"}
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    check = ("import velto, veltogui\n"
             "print(velto.__file__)\nprint(veltogui.__file__)\n"
             "print(velto.VeltoNode.__name__, callable(veltogui.runVisualizer), hasattr(velto, 'testkit'))\n")
    result = subprocess.run([python, "-c", check], cwd=str(elsewhere), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stdout
    lines = result.stdout.splitlines()
    assert lines[0] == "finished bindings"
    site = os.path.join(os.path.dirname(os.path.dirname(python)), "lib")
    assert lines[1].startswith(site) and lines[2].startswith(site), lines
    assert lines[3] == "VeltoNode True False"


@pytest.mark.release_modules
def test_pip_installs_both_modules_into_a_fresh_environment(tmp_path):
    python, env = environment(tmp_path, "--system-site-packages")
    source = copy_of_checkout(tmp_path / "source")
    written = set(os.listdir(ROOT))
    result = pip_install(python, source, env, "--no-build-isolation")
    assert result.returncode == 0, result.stdout
    assert set(os.listdir(ROOT)) == written
    assert "byte-compiling is disabled" not in result.stdout, result.stdout  # no Python files to compile
    check_the_modules_import(python, env, tmp_path)


PLAIN_VENV = ("error: velto's build needs setuptools with its wheel command, which this environment has not (wheel "
              "is missing): install from a virtual environment that sees Debian's python3-setuptools and "
              "python3-wheel, made with: /usr/bin/python3 -m venv --system-site-packages .venv; then .venv/bin/pip "
              "install --no-build-isolation .")


@pytest.mark.release_modules
def test_a_virtual_environment_without_debians_packages_is_told_the_flag_or_builds_with_debians_setuptools(tmp_path):
    python, env = environment(tmp_path)  # setuptools of its own, no wheel
    source = copy_of_checkout(tmp_path / "source")
    told = pip_install(python, source, env, "--no-build-isolation")
    assert told.returncode != 0 and PLAIN_VENV in told.stdout, told.stdout
    assert "invalid command" not in told.stdout and "cmake" not in told.stdout, told.stdout
    # pip's isolated build, offline: nothing asked of an index, Debian's setuptools and wheel.
    isolated = pip_install(python, source, env)
    assert isolated.returncode == 0, isolated.stdout
    assert "No matching distribution" not in isolated.stdout, isolated.stdout
    check_the_modules_import(python, env, tmp_path)


@pytest.mark.release_modules
@pytest.mark.skipif(subprocess.run(["unshare", "-rm", "true"], stderr=subprocess.DEVNULL).returncode != 0,
                    reason="needs a mount namespace of our own")
def test_a_read_only_checkout_names_the_folder_to_write_in_one_line_and_installs_with_velto_build_dir(tmp_path):
    python, env = environment(tmp_path, "--system-site-packages")
    source = copy_of_checkout(tmp_path / "source")
    read_only = ["unshare", "-rm", "sh", "-c", 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"',
                 source]
    refused = pip_install(python, source, {k: v for k, v in env.items() if k != "VELTO_BUILD_DIR"},
                          "--no-build-isolation", within=read_only)
    assert refused.returncode != 0, refused.stdout
    said = [line.strip() for line in refused.stdout.splitlines() if "error: velto" in line]
    assert said == [f"error: velto builds in {source}/build-wheel, which cannot be written: make it writable, or set "
                    "VELTO_BUILD_DIR to a folder that can be (nothing else is written in the checkout)"], refused.stdout
    assert "Read-only file system" not in refused.stdout and "CMake Error" not in refused.stdout, refused.stdout
    installed = pip_install(python, source, env, "--no-build-isolation", within=read_only)
    assert installed.returncode == 0, installed.stdout
    assert not os.path.exists(os.path.join(source, "build-wheel"))
    check_the_modules_import(python, env, tmp_path)
