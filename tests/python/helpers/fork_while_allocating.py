"""Forks while three threads allocate without the interpreter lock (allocating_threads.c
through ctypes); each child allocates too and must end at once. Prints "ok" when every
child ended. Run as: fork_while_allocating.py LIBRARY FORKS."""
import ctypes
import os
import signal
import sys
import threading
import time

library = ctypes.CDLL(sys.argv[1])
forks = int(sys.argv[2])
stop = threading.Event()


def allocate():
    while not stop.is_set():
        library.allocate_and_free(20000)


threads = [threading.Thread(target=allocate) for _ in range(3)]
for thread in threads:
    thread.start()
try:
    for count in range(forks):
        child = os.fork()
        if child == 0:
            library.allocate_and_free(1000)
            os._exit(0)
        deadline = time.monotonic() + 30
        while os.waitpid(child, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
                sys.exit(f"the child of fork {count} never ended")
            time.sleep(0.001)
finally:
    stop.set()
    for thread in threads:
        thread.join()
print("ok")
