"""An interpreter node that ends tells the nodes that opened its store: their is_open turns
False. The peer interpreter runs in a process of its own and ends as such a process ends."""
import queue
import subprocess
import sys
import threading

import velto
from conftest import wait_until

INTERPRETER_ID = 2
PEER_ID = 60

PEER = """
import sys
import velto
velto.setup_local_node(sys.argv[1], sys.argv[2], int(sys.argv[3]))
print("ready", flush=True)
sys.stdin.readline()
"""


def test_an_ending_interpreter_node_closes_its_store_for_its_observers(device):
    peer = subprocess.Popen([sys.executable, "-c", PEER, device.pull, device.publish, str(PEER_ID)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line.strip()) for line in peer.stdout], daemon=True).start()
    try:
        while lines.get(timeout=30) != "ready":  # importing velto prints a line of its own
            pass
        velto.setup_local_node(device.pull, device.publish, INTERPRETER_ID)
        velto.open_remote_node(PEER_ID, "peer_interpreter")
        is_open = velto.peer_interpreter.is_open
        assert is_open()

        peer.stdin.write("end\n")
        peer.stdin.flush()
        assert peer.wait(30) == 0
        assert wait_until(lambda: not is_open(), timeout=20)
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait(30)
        peer.stdin.close()
        if hasattr(velto, "peer_interpreter"):
            velto.close_remote_node("peer_interpreter")
