"""Simulated cameras listed, opened and streamed through proxies of a device node: a
process of its own on the emulated USB bus (camera_node.py)."""
import subprocess

from kit_process import node_command, private_endpoints, require_kit_process


def test_cameras_through_proxies(tmp_path):
    require_kit_process()
    command, env = node_command("camera_node.py", *private_endpoints(tmp_path), bus=True)
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, timeout=240)
    assert result.returncode == 0, result.stdout
    assert "cameras ok" in result.stdout
