"""Stands for a program that starts a child with posix_spawn, as the emulated bus starts
its cleaner: it prints "spawning", then spawns /bin/true with a file action that opens
FIFO for writing, which waits for a reader, so that this process waits in its vfork
meanwhile, its child still in its process group. Ctrl-C ends it with one line and status
130; without one it prints "spawned" and ends with 0.

    python3 spawning_process.py FIFO
"""
import os
import signal
import sys


def interrupted(*_):
    os.write(2, b"spawning_process.py: stopped (Ctrl-C)\n")
    os._exit(130)


signal.signal(signal.SIGINT, interrupted)
print("spawning", flush=True)
child = os.posix_spawn("/bin/true", ["true"], {}, file_actions=[(os.POSIX_SPAWN_OPEN, 3, sys.argv[1], os.O_WRONLY, 0)])
os.waitpid(child, 0)
signal.pthread_sigmask(signal.SIG_BLOCK, ())  # runs a pending handler
print("spawned", flush=True)
