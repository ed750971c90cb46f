"""Plugs a simulated camera into the emulated bus while another process of its process
group sends the group SIGINT without a pause (as Ctrl-C would, at every moment of the
plug), then ends with _exit: the bus's folder must go all the same. Run under
umockdev-wrapper, in a process group of its own; prints "plugged" at its end."""
import os
import signal

import velto_sim

signal.signal(signal.SIGINT, lambda *_: None)  # caught: the bus's processes start with it at its default
storm = os.fork()
if storm == 0:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    group = os.getpgrp()
    while True:
        os.killpg(group, signal.SIGINT)
plugged = velto_sim.plug_camera("Davis 346", "STORM346", 1000.0)
os.kill(storm, signal.SIGKILL)
os.waitpid(storm, 0)
print("plugged", flush=True)
os._exit(0)
