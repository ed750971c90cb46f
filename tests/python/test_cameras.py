"""Simulated cameras listed, opened and streamed through proxies of a device node: a
process of its own on the emulated USB bus (camera_node.py)."""
import os
import shutil
import subprocess
import sys

import pytest

import velto

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(velto.__file__))), "testing")


@pytest.mark.skipif(shutil.which("umockdev-wrapper") is None, reason="umockdev-wrapper not installed")
def test_cameras_through_proxies(tmp_path):
    if not os.path.isdir(SIM_DIR) or not any(name.startswith("velto_sim") for name in os.listdir(SIM_DIR)):
        pytest.skip("velto_sim not built")
    env = os.environ.copy()
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(velto.__file__)), SIM_DIR])
    result = subprocess.run(["umockdev-wrapper", sys.executable, os.path.join(HERE, "camera_node.py"), str(tmp_path)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, timeout=240)
    assert result.returncode == 0, result.stdout
    assert "cameras ok" in result.stdout
