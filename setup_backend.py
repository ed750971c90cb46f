"""pip's build back end for velto: setuptools', once this interpreter is known to be one
that builds the modules. The check comes first: the environment of another Python (a
virtual environment of pyenv's, say) may have no setuptools at all."""
import os
import sys

# The interpreter the modules are built for: they link Debian's pybind11 and refuse any
# other Python version when imported.
PYTHON = "/usr/bin/python3"


def interpreter_refusal(needed=PYTHON):
    """Why the running interpreter cannot build the modules, or None. A virtual environment
    is judged by the interpreter it was made from."""
    base = os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)
    if os.path.exists(needed) and base == os.path.realpath(needed):
        return None
    this = f"{sys.executable} (Python {sys.version.split()[0]})"
    return (f"velto is built with Debian's Python, {needed}, or a virtual environment made from it; "
            f"this is {this}.\nInstall from one made with: {needed} -m venv --system-site-packages .venv")


refusal = interpreter_refusal()
if refusal:
    sys.exit("error: " + refusal)

from setuptools.build_meta import *  # noqa: E402,F401,F403  (the hooks pip calls)
