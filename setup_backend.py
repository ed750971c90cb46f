"""pip's build back end for velto: setuptools', once this interpreter is known to be one
that builds the modules, its setuptools one that makes wheels, and the build folder one
that can be written. The checks come first: the environment of another Python (a virtual
environment of pyenv's, say) may have no setuptools at all. pyproject.toml asks pip for
nothing, so that an offline machine loads this back end too: an isolated build (pip
without --no-build-isolation) takes Debian's setuptools and wheel, as the interpreter is
Debian's."""
import importlib.util
import os
import sys

# The interpreter the modules are built for: they link Debian's pybind11 and refuse any
# other Python version when imported.
PYTHON = "/usr/bin/python3"
# Where Debian's python3-setuptools and python3-wheel are.
DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
VENV = f"{PYTHON} -m venv --system-site-packages .venv"
HERE = os.path.dirname(os.path.abspath(__file__))


def interpreter_refusal(needed=PYTHON):
    """Why the running interpreter cannot build the modules, or None. A virtual environment
    is judged by the interpreter it was made from."""
    base = os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)
    if os.path.exists(needed) and base == os.path.realpath(needed):
        return None
    this = f"{sys.executable} (Python {sys.version.split()[0]})"
    return (f"velto is built with Debian's Python, {needed}, or a virtual environment made from it; "
            f"this is {this}.\nInstall from one made with: {VENV}")


def wheel_maker_missing():
    """What of setuptools' wheel making this environment lacks ("setuptools", "wheel"), or None."""
    if importlib.util.find_spec("setuptools") is None:
        return "setuptools"
    if importlib.util.find_spec("wheel") is None and importlib.util.find_spec("setuptools.command.bdist_wheel") is None:
        return "wheel"  # setuptools before 70.1 makes wheels with the wheel package's command
    return None


def tools_refusal(debian_packages=DEBIAN_PACKAGES):
    """Why setuptools cannot make the wheel here, or None. Where this environment has no
    setuptools at all (pip's isolated build, which installs nothing as nothing is asked
    for), Debian's are taken; a virtual environment without Debian's packages that has a
    setuptools of its own but not the wheel command is told how to make one that has."""
    missing = wheel_maker_missing()
    if missing == "setuptools" and os.path.isdir(os.path.join(debian_packages, "setuptools")):
        sys.path.append(debian_packages)
        missing = wheel_maker_missing()
    if missing is None:
        return None
    return (f"velto's build needs setuptools with its wheel command, which this environment has not ({missing} is "
            f"missing): install from a virtual environment that sees Debian's python3-setuptools and python3-wheel, "
            f"made with: {VENV}; then .venv/bin/pip install --no-build-isolation .")


def build_folder(checkout=HERE):
    """Where the modules are built: VELTO_BUILD_DIR, or build-wheel/ in the checkout."""
    return os.path.abspath(os.environ.get("VELTO_BUILD_DIR") or os.path.join(checkout, "build-wheel"))


def build_folder_refusal():
    """Why the build folder cannot be made or written, or None."""
    folder = existing = build_folder()
    while not os.path.exists(existing):
        existing = os.path.dirname(existing)
    if os.path.isdir(existing) and os.access(existing, os.W_OK | os.X_OK):
        return None
    return (f"velto builds in {folder}, which cannot be written: make it writable, or set VELTO_BUILD_DIR to a "
            f"folder that can be (nothing else is written in the checkout)")


for refusal in (interpreter_refusal, tools_refusal, build_folder_refusal):
    said = refusal()
    if said:
        sys.exit("error: " + said)

from setuptools.build_meta import *  # noqa: E402,F401,F403  (the hooks pip calls)


def get_requires_for_build_wheel(config_settings=None):
    """Nothing to install: what setuptools would ask pip for (wheel) is there, checked above."""
    return []


get_requires_for_build_editable = get_requires_for_build_wheel
