"""Two nodes: a device node serving its store, and an interpreter node that opens that
store and works with its elements through proxies.

Run both roles at once (the device node in a child process), from a development build:
    PYTHONPATH=build/python:build/testing /usr/bin/python3 examples/two_nodes.py
or each in its own terminal (the device node serves for 30 s, then ends), the device first:
    PYTHONPATH=build/python:build/testing /usr/bin/python3 examples/two_nodes.py device
    PYTHONPATH=build/python:build/testing /usr/bin/python3 examples/two_nodes.py client
After pip install, PYTHONPATH=build-wheel/testing and .venv/bin/python instead.

build/testing holds velto_sim, the test module whose testkit places the record the
device node serves. Every wait on the other node is bounded: when it ends or does not
answer, this one ends with an error saying so. Ctrl-C ends either role with one line and
status 130.
"""
# From the first moment, before anything loads, Ctrl-C ends it with its line: at once (a
# device node started as the child ends with this process), or, while the device role
# serves, once its node has told its observers that its store closed. The builtin modules
# are there with the interpreter.
import _signal
import posix

serving = []  # the device role's request to stop, once it serves
started = []  # the device node's process, once started: ended first, without a word


def interrupted(*_):
    if serving and not serving[0].is_set():
        serving[0].set()
        return
    # Its end is no news now (the watch's SIGCHLD handler would raise it); ended through
    # os, not the Popen: the signal may have come while the Popen's own wait held its lock.
    _signal.signal(_signal.SIGCHLD, _signal.SIG_DFL)
    for child in started:
        if child.returncode is None:
            try:
                posix.kill(child.pid, _signal.SIGKILL)
                posix.waitpid(child.pid, 0)
            except (ProcessLookupError, ChildProcessError):  # reaped meanwhile
                pass
    try:
        sys.stdout.flush()
    except Exception:  # a print cut short by the signal
        pass
    posix.write(2, b"two_nodes.py: stopped (Ctrl-C)\n")
    posix._exit(130)


_signal.signal(_signal.SIGINT, interrupted)
_signal.pthread_sigmask(_signal.SIG_UNBLOCK, [_signal.SIGINT])

import argparse  # noqa: E402
import atexit  # noqa: E402
import os  # noqa: E402
import signal  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import peers  # noqa: E402

# The both-roles form's device node ends with the process that started it from here on, and
# at once when that one has ended already (Ctrl-C took it while it started this one, which
# it did not know yet): before velto loads and says so on an output no one reads.
if sys.argv[1:3] == ["device", "--parent"] and sys.argv[3:4] and sys.argv[3].isdigit():
    peers.end_with_parent(int(sys.argv[3]))
velto = velto_sim = None  # imported once the arguments are read: the usage comes first, --help needs neither

PUBLISH = "tcp://127.0.0.1:15555"   # the device node publishes replies here
REQUESTS = "tcp://127.0.0.1:15556"  # and pulls requests from here
DEVICE_ID, CLIENT_ID = 1, 2
SERVE_SECONDS = 30.0
ANSWER_SECONDS = 30.0  # for all of the client's calls together


def device(seconds=SERVE_SECONDS):
    """Serves for `seconds`; true when Ctrl-C ended it first."""
    node = velto.VeltoNode(PUBLISH, REQUESTS, DEVICE_ID)
    velto_sim.testkit.insert_sample(node, "Sample")  # a small record to play with
    stop = peers.Flag()  # set by Ctrl-C's handler
    serving.append(stop)
    print("device node ready", flush=True)
    deadline = time.monotonic() + seconds
    while not stop.is_set() and time.monotonic() < deadline:
        time.sleep(min(0.1, max(0.0, deadline - time.monotonic())))  # short steps: Ctrl-C may land on another thread
    del node  # tells every observer that the store closed
    serving.clear()  # a Ctrl-C from here on ends it at once
    return stop.is_set()


def client():
    # The interpreter node sends where the device pulls and listens where it publishes.
    velto.setup_local_node(REQUESTS, PUBLISH, CLIENT_ID)
    velto.open_remote_node(DEVICE_ID, "board")  # fails after 1 s without a device node

    store = velto.board
    print("remote store holds:", [n for n in dir(store) if not n.startswith("_") and n != "is_open"])
    print("unopened devices:", store.DeviceController.get_unopened_devices())

    sample = store.Sample
    sample.weights = velto.util.tensor.Array2Int8(3, 2, 2)  # writes travel without waiting
    sample.origin = velto.Vec2_unsigned_int(10, 20)
    print("weights read back:", sample.weights.values, "origin:", sample.origin)
    print("remote call add(1, 2):", sample.add(1, 2))
    print("store open:", store.is_open())


def arguments():
    parser = argparse.ArgumentParser(description="A device node serving a small record, and an interpreter "
                                     "node working with it through proxies: both at once without a role.")
    parser.add_argument("role", nargs="?", choices=("device", "client"),
                        help=f"device: the device node alone, serving for {SERVE_SECONDS:g} s; client: the "
                        "interpreter node alone, against a device node started first")
    parser.add_argument("--parent", type=int, metavar="PID", help=argparse.SUPPRESS)  # the both-roles form's child
    args = parser.parse_args()
    if args.parent is not None and args.role != "device":
        parser.error("--parent goes with the device role only")
    return args


def main():
    """The exit status."""
    global velto, velto_sim
    args = arguments()
    velto = peers.product()
    velto_sim = peers.simulated_devices()
    if args.role == "device":
        if args.parent is not None:  # started by the both-roles form: ends with it (above), Ctrl-C is the parent's
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        if device():
            print("two_nodes.py: stopped (Ctrl-C)", file=sys.stderr, flush=True)
            return 130
    elif args.role == "client":
        try:
            with peers.answer_within(ANSWER_SECONDS, "the device node"):
                client()
        except RuntimeError as error:
            if "timed out on content request" not in str(error):
                raise
            raise RuntimeError(f"{error}: no device node answers on {PUBLISH}; start `two_nodes.py device` "
                               "in another terminal first, or run two_nodes.py alone for both roles") from None
    else:
        # In a session of its own, Ctrl-C reaches it from this process only: it ends with it.
        child = peers.start([sys.executable, os.path.abspath(__file__), "device", "--parent", str(os.getpid())],
                            "device node ready", "the device node", started=started.append,
                            start_new_session=True)
        try:
            with peers.watch(child, "the device node"), peers.answer_within(ANSWER_SECONDS, "the device node"):
                client()
        finally:
            peers.stop(child)
    return 0


def end(status):
    """Ends the process with `status` once velto's exit handlers have run (the interpreter
    node ends): from the first statement to the last, Ctrl-C ends it with its line and 130."""
    sys.stdout.flush()
    atexit._run_exitfuncs()
    peers.end(status)


if __name__ == "__main__":
    try:
        status = main()
    except (peers.PeerEnded, TimeoutError, RuntimeError) as error:
        print(f"two_nodes.py: {error}", file=sys.stderr, flush=True)
        status = 1
    except SystemExit as exit:  # a usage, or what it needs (said already)
        status = exit.code if isinstance(exit.code, int) else 0 if exit.code is None else 1
    end(status)
