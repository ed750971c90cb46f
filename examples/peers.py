"""Waiting on another process, with a bound: what the examples that start or call one
share. A wait ends with an error naming that process when it ends or does not answer in
time, never by spinning or hanging.

    child = peers.start([sys.executable, "node.py", "--parent", str(os.getpid())], "ready", "the device node")
    try:
        with peers.watch(child, "the device node"), peers.answer_within(30, "the device node"):
            ...                          # remote calls to the child's node
    finally:
        peers.stop(child)

and in the child, first of all: peers.end_with_parent(parent_pid).

The errors are raised on the main thread by signal handlers (SIGCHLD, SIGALRM), sent to
that thread itself so that they end its sleeps too; a wait for a remote answer runs
Python's signal handlers, as for Ctrl-C.
"""
import argparse
import contextlib
import ctypes
import importlib
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time


class PeerEnded(Exception):
    """The other process ended while this one waited on it."""


def describe_end(returncode):
    """'exit status 1', 'killed by signal 9', ... for Popen.returncode."""
    if returncode < 0:
        return f"killed by signal {-returncode}"
    return f"exit status {returncode}"


def start(command, ready, what, limit=30.0, started=None, **popen):
    """Runs `command` and returns its Popen once it prints the line `ready`; its other lines
    go on to this process's output. Raises PeerEnded when it ends first and TimeoutError
    when the line does not come within `limit` seconds (it is stopped then). `started` is
    given the Popen at once."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, **popen)
    if started is not None:
        started(child)
    is_ready, ended = threading.Event(), threading.Event()

    def read():
        for line in child.stdout:
            if not is_ready.is_set() and line.rstrip("\n") == ready:
                is_ready.set()
            else:
                sys.stdout.write(line)
                sys.stdout.flush()
        ended.set()

    threading.Thread(target=read, daemon=True).start()
    deadline = time.monotonic() + limit
    try:
        while not is_ready.wait(0.05):
            if ended.is_set():
                try:
                    raise PeerEnded(f"{what} ended before it was ready ({describe_end(child.wait(10))})")
                except subprocess.TimeoutExpired:
                    raise PeerEnded(f"{what} closed its output before it was ready") from None
            if time.monotonic() > deadline:
                raise TimeoutError(f"{what} was not ready within {limit:g} s")
    except BaseException:
        stop(child)
        raise
    return child


def stop(child, limit=10.0):
    """Ends the child (SIGTERM, then SIGKILL after `limit` seconds) and reaps it."""
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(limit)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    if child.stdout is not None:
        child.stdout.close()


def _interrupt_main(signum):
    """Sends `signum` to the main thread itself: a signal sent to the process may land on
    any of its threads, and would not end a sleep of the main thread then."""
    signal.pthread_kill(threading.main_thread().ident, signum)


@contextlib.contextmanager
def watch(child, what, expected=None):
    """Within the block, the child's end raises PeerEnded on the main thread at once,
    wherever it waits; once `expected()` is true (the program is ending), it raises nothing."""
    active = threading.Event()

    def ended(*_):
        if expected is not None and expected():
            active.clear()
        if active.is_set() and child.poll() is not None:
            active.clear()
            raise PeerEnded(f"{what} ended ({describe_end(child.returncode)})")

    def wait_for_end():
        try:
            os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)  # leaves the child to Popen
        except ChildProcessError:  # reaped already
            pass
        if active.is_set():
            _interrupt_main(signal.SIGCHLD)

    previous = signal.signal(signal.SIGCHLD, ended)
    active.set()
    try:
        threading.Thread(target=wait_for_end, daemon=True).start()
        ended()
        yield
    finally:
        active.clear()
        signal.signal(signal.SIGCHLD, previous)


@contextlib.contextmanager
def answer_within(seconds, what):
    """The block must end within `seconds`: otherwise TimeoutError is raised on the main
    thread, wherever it waits."""
    active = threading.Event()

    def late(*_):
        if active.is_set():
            active.clear()
            raise TimeoutError(f"{what} did not answer within {seconds:g} s")

    previous = signal.signal(signal.SIGALRM, late)
    active.set()
    timer = threading.Timer(seconds, lambda: active.is_set() and _interrupt_main(signal.SIGALRM))
    timer.daemon = True
    timer.start()
    try:
        yield
    finally:
        active.clear()
        timer.cancel()
        signal.signal(signal.SIGALRM, previous)


class Flag:
    """A flag that a signal handler may set. A threading.Event's set takes the lock that
    its wait holds between its steps, and a handler runs on the main thread: one that came
    while that thread waited on the same Event would wait for itself."""

    def __init__(self):
        self._set = False

    def set(self):
        self._set = True

    def is_set(self):
        return self._set


class Interrupt:
    """Ctrl-C as a request to stop, from install() on: the first SIGINT sets `asked` (a
    Flag), which the program's waits look at, so that it ends in order (a remote call
    running then is not cut short); a second one ends the process at once, with status 130.

    Two that come before the handler runs (it runs on the main thread once that thread is
    back in Python, a sleep's step later where the signal landed on another thread) run it
    once: the interpreter writes a byte to its wakeup fd for every signal, which the handler
    counts."""

    def __init__(self):
        self.asked = Flag()
        self.cleanup = None
        self.received = self.handled = 0
        self.came = None

    def install(self, cleanup=None, asked=()):
        """From now on; `cleanup()` is called before an end at once. `asked` not empty: a
        stop was asked for already (before this module loaded)."""
        self.cleanup = cleanup
        self.came, wakeup = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(wakeup, warn_on_full_buffer=False)
        signal.signal(signal.SIGINT, self._received)
        if asked:
            self.asked.set()
        return self

    def _count(self):
        """Adds the SIGINTs the wakeup fd tells of (it tells of other signals too)."""
        with contextlib.suppress(BlockingIOError):
            while chunk := os.read(self.came, 256):
                self.received += chunk.count(signal.SIGINT)

    def _received(self, *_):
        self._count()
        # At least one a call, should the wakeup fd have missed some.
        self.handled += 1
        self.received = max(self.received, self.handled)
        if self.asked.is_set() or self.received > 1:
            sys.stderr.write(f"{os.path.basename(sys.argv[0])}: stopped at once\n")
            sys.stderr.flush()
            if self.cleanup is not None:
                self.cleanup()
            os._exit(130)
        self.asked.set()

    def sleep(self, seconds):
        """Sleeps `seconds`, or less when a stop is asked for; true when it was. Woken by the
        wakeup fd, as soon as a Ctrl-C lands on any thread (its handler runs on the main
        thread only once that one wakes), in steps of 0.1 s at most."""
        deadline = time.monotonic() + seconds
        while not self.asked.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            select.select([self.came], [], [], min(left, 0.1))
            self._count()
        return True


def end(status, interrupt=None):
    """Ends the process with `status` (os._exit). A Ctrl-C comes before its end or too late:
    SIGINT is ignored first, by the process, for every thread at once (SigIgn of
    /proc/PID/status shows it), then the handlers of those that came before run (a call of
    the signal module runs the pending ones). With `interrupt`, an Interrupt whose stop was
    asked, one that came as the program ended is said here and the status is 130."""
    sys.stdout.flush()
    sys.stderr.flush()
    libc = ctypes.CDLL(None)
    libc.signal.restype = ctypes.c_void_p
    libc.signal(signal.SIGINT, ctypes.c_void_p(1))  # SIG_IGN
    signal.pthread_sigmask(signal.SIG_BLOCK, ())  # changes nothing: runs what is pending
    if interrupt is not None and interrupt.asked.is_set() and status != 130:
        print(f"{os.path.basename(sys.argv[0])}: stopped (Ctrl-C) as it ended", flush=True)
        status = 130
    os._exit(status)


def end_with_parent(parent):
    """Has this process sent SIGTERM when its parent, process `parent`, ends (Linux), so
    that a child never outlives the process that started it (holding its ports)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(1, signal.SIGTERM, 0, 0, 0) != 0:  # PR_SET_PDEATHSIG
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if os.getppid() != parent:  # it ended before the request took effect
        os.kill(os.getpid(), signal.SIGTERM)


# The checkout's virtual display: an X server that ends with the command, out of Ctrl-C's
# reach. xvfb-run is the plain alternative: Ctrl-C ends its server too (status 130) and
# leaves its folder, TMPDIR/xvfb-run.*, behind.
VIRTUAL_DISPLAY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts",
                               "virtual-display")
XVFB = 'xvfb-run -a -s "-screen 0 1920x1080x24"'  # a screen on which the whole plot fits


def on_virtual_display(bus=False, display=None):
    """This process's command as a shell line on a virtual screen (`display`: the command
    that gives one, the checkout's virtual display by default), with what it runs under
    now: its PYTHONPATH, and umockdev-wrapper when `bus` (it plugs simulated devices into
    the emulated USB bus) or when it runs under umockdev's preload already."""
    words = []
    if os.environ.get("PYTHONPATH"):
        words.append("PYTHONPATH=" + shlex.quote(os.environ["PYTHONPATH"]))
    # The checkout's virtual display holds a Ctrl-C for the example while its interpreter starts.
    words += [display] if display else [shlex.quote(VIRTUAL_DISPLAY), "--hold-interrupt"]
    if bus or "umockdev-preload" in os.environ.get("LD_PRELOAD", ""):
        words.append("umockdev-wrapper")
    words += [shlex.quote(word) for word in [sys.executable, *sys.argv]]
    return " ".join(words)


def require_display(bus=False):
    """Ends this process (status 2) with how to run it on a virtual screen when there is no
    display for the visualizer's window to open on (`bus` as for on_virtual_display)."""
    if os.environ.get("DISPLAY"):
        return
    if os.access(VIRTUAL_DISPLAY, os.X_OK):
        how = (f"run it on a virtual screen: {on_virtual_display(bus)} (or with {XVFB} in place of "
               f"{shlex.quote(VIRTUAL_DISPLAY)}, whose X server Ctrl-C ends too: status 130, and a folder "
               f"xvfb-run.* left in the temporary folder)")
    else:  # the examples without their checkout
        how = f"run it under Xvfb: {on_virtual_display(bus, XVFB)}"
    print(f"{os.path.basename(sys.argv[0])}: no display (DISPLAY is not set) for the visualizer's window; "
          f"without one, {how}", file=sys.stderr, flush=True)
    sys.exit(2)


def events_endpoint(example):
    """An endpoint for the events an example streams to the visualizer: an abstract unix
    socket (no file, so none left behind, and no path for a long TMPDIR to lengthen)."""
    return f"ipc://@{example}-{os.getpid()}-events"


MODULES = {"velto": "velto, the toolkit's module", "veltogui": "veltogui, the visualizer's module"}


def product(name="velto"):
    """The module `name` (velto or veltogui); where it cannot be imported, ends this process
    (status 1) with one line saying how to get it."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as error:
        if error.name != name:
            raise
        print(f"{os.path.basename(sys.argv[0])}: needs {MODULES[name]}: install it with pip and run this with the "
              "virtual environment's python (the README's \"What you need\": .venv/bin/python), or put a "
              "development build's build/python on PYTHONPATH", file=sys.stderr, flush=True)
        sys.exit(1)


def simulated_devices():
    """velto_sim, the simulated devices' module; where it cannot be imported (pip install does
    not install it), ends this process (status 1) with one line saying how to build it and
    where to put it."""
    try:
        import velto_sim
    except ModuleNotFoundError as error:
        if error.name != "velto_sim":
            raise
        build = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build-wheel")
        if not os.path.relpath(build).startswith(".."):  # from the checkout: as the README writes it
            build = os.path.relpath(build)
        print(f"{os.path.basename(sys.argv[0])}: needs velto_sim, the simulated devices' module, which pip install "
              f"does not install: build it with `cmake --build {build} --target velto_sim_python` and put "
              f"{os.path.join(build, 'testing')} on PYTHONPATH (build/testing for a development build)",
              file=sys.stderr, flush=True)
        sys.exit(1)
    return velto_sim


def plug_or_end(plug):
    """plug()'s simulated devices; when the emulated bus has no folder for its sockets, ends
    this process (status 1) saying so in one line, before anything else has started."""
    try:
        return plug()
    except RuntimeError as error:
        print(f"{os.path.basename(sys.argv[0])}: {error}", file=sys.stderr, flush=True)
        sys.exit(1)


# What the camera layer prints as it opens a Davis camera: its information record, and
# the photoreceptor's biases it sets.
CAMERA_RECORD = re.compile(r"(?P<name>.*?) --- ID: (?P<id>\d+), Master: (?P<master>\d+), DVS X: (?P<width>\d+), "
                           r"DVS Y: (?P<height>\d+), Logic: (?P<logic>\d+)\.")
CAMERA_BIASES = re.compile(r"New bias values --- PR-coarse: (\d+), PR-fine: (\d+), PRSF-coarse: (\d+), "
                           r"PRSF-fine: (\d+)\.")


def readable(line):
    """A line of the camera layer, said for a reader (others as they are)."""
    record = CAMERA_RECORD.fullmatch(line)
    if record:
        where = re.search(r"\[(\d+):(\d+)\]", record["name"])
        return (f"   {record['width']} x {record['height']} pixels" +
                (f", on USB bus {where[1]} at address {where[2]}" if where else "") +
                f", camera id {record['id']}, logic version {record['logic']}" +
                (", the master of its time stamps" if record["master"] != "0" else ""))
    biases = CAMERA_BIASES.fullmatch(line)
    if biases:
        return ("   biases set on opening (coarse 0-7, fine 0-255): photoreceptor coarse {} fine {}, "
                "its source follower coarse {} fine {}".format(*biases.groups()))
    return line


@contextlib.contextmanager
def native_output():
    """The lines that native code prints on standard output within the block, in the list
    it gives (filled at the block's end) instead of on the terminal."""
    libc = ctypes.CDLL(None)
    lines = []
    sys.stdout.flush()
    libc.fflush(None)
    saved = os.dup(1)
    with tempfile.TemporaryFile() as capture:
        os.dup2(capture.fileno(), 1)
        try:
            yield lines
        finally:
            libc.fflush(None)
            os.dup2(saved, 1)
            os.close(saved)
            capture.seek(0)
            lines.extend(capture.read().decode(errors="replace").splitlines())


def readable_output():
    """From now on, every line on this process's standard output (native code's too) goes
    out as readable() says it, as it comes. Returns the function that ends this and passes
    on what is left."""
    libc = ctypes.CDLL(None)
    sys.stdout.flush()
    libc.fflush(None)
    saved = os.dup(1)
    read, write = os.pipe()
    os.dup2(write, 1)
    os.close(write)

    def relay():
        with os.fdopen(read, "rb") as lines, os.fdopen(os.dup(saved), "wb", buffering=0) as out:
            for line in lines:
                out.write(readable(line.decode(errors="replace").rstrip("\n")).encode() + b"\n")

    thread = threading.Thread(target=relay, daemon=True)
    thread.start()

    def finish():
        sys.stdout.flush()
        libc.fflush(None)
        os.dup2(saved, 1)  # the pipe's last writer: the relay reads to its end
        os.close(saved)
        thread.join(10)

    return finish


# The arguments of the examples that stream to the visualizer: how long, and where to save
# the picture of its window.

def seconds_argument(text):
    """argparse's type for a time in seconds: a number above 0."""
    try:
        seconds = float(text)
    except ValueError:
        seconds = float("nan")
    if not 0 < seconds < float("inf"):
        raise argparse.ArgumentTypeError(f"the seconds must be a number above 0, not {text!r}")
    return seconds


def picture_argument(text):
    """argparse's type for the name of a picture to write: in a directory that is there and
    may be written, so that a run does not fail at its end for it."""
    directory = os.path.dirname(os.path.abspath(text))
    if not os.path.isdir(directory):
        raise argparse.ArgumentTypeError(f"the picture's directory {directory} does not exist")
    if not os.access(directory, os.W_OK):
        raise argparse.ArgumentTypeError(f"the picture's directory {directory} may not be written")
    if os.path.isdir(text):
        raise argparse.ArgumentTypeError(f"{text} is a directory, not a picture's name")
    return text


def picture_format(picture):
    """The ImageMagick format that `picture`'s extension names ("PNG" for plot.png), or None."""
    extension = os.path.splitext(picture)[1][1:]
    return extension.upper() or None


def picture_refusal(picture):
    """Why `picture` cannot be written by what saves it (ImageMagick's import, in the format
    its extension names), or None. ImageMagick's convert writes a picture of one pixel in
    that format beside it, which needs no display: asked before anything starts, so that a
    run does not fail at its end for it."""
    advice = " (a name ending in .png, .jpg, ... saves one)"
    form = picture_format(picture)
    if form is None:
        return f"{picture} has no extension naming the picture's format" + advice
    if form == "X":
        return f"{picture}: the format X is a display, not a file" + advice
    directory, name = os.path.split(os.path.abspath(picture))
    trial = os.path.join(directory, f".{os.getpid()}-check-{name}")
    try:
        # Out of Ctrl-C's reach: a stop asked for meanwhile is the program's, not a refusal.
        subprocess.run(["convert", "-size", "1x1", "xc:black", f"{form}:{trial}"], check=True, timeout=30,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                       start_new_session=True)
    except FileNotFoundError:
        return "ImageMagick's convert, which checks the picture's name, is not installed"
    except subprocess.TimeoutExpired:
        return f"convert did not write a trial picture beside {picture} within 30 s"
    except subprocess.CalledProcessError as error:
        said = error.stderr.strip().splitlines()
        reason = said[0].split(": ", 1)[-1].split(" @ ")[0] if said else ""
        if not reason or "no encode delegate" in reason or "no decode delegate" in reason:
            reason = f"ImageMagick writes no {form} pictures"
        return f"import cannot save {picture}: {reason}" + advice
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(trial)
    return None


def require_picture(parser, picture):
    """Ends this process as argparse does for a wrong argument when `picture` (if any)
    cannot be written (picture_refusal); asks no display."""
    refusal = picture and picture_refusal(picture)
    if refusal:
        parser.error(f"argument picture: {refusal}")


# A saved picture that shows nothing (the screen as the server started it, the window not
# drawn yet: the trim leaves a pixel or a plain area) is taken again, a few times.
PICTURE_TRIES = 5
PICTURE_PAUSE = 0.5   # seconds between two tries
PICTURE_SIDE = 16     # pixels each side at least: the plot's panel is hundreds


def picture_shown(picture):
    """(width, height, colours) of the picture file, or None when it cannot be read."""
    try:
        said = subprocess.run(["identify", "-format", "%w %h %k", picture], capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL).stdout.split()
    except (OSError, subprocess.TimeoutExpired):
        return None
    return tuple(int(n) for n in said) if len(said) == 3 and all(n.isdigit() for n in said) else None


def save_picture(picture):
    """The visualizer's window saved as `picture` (ImageMagick's import, from the screen):
    the plot's panel, the grey around it trimmed away. A capture that shows nothing is taken
    again, up to PICTURE_TRIES times; raises RuntimeError saying why not (no picture is left
    then)."""
    shown = None
    for attempt in range(PICTURE_TRIES):
        if attempt:
            time.sleep(PICTURE_PAUSE)
        try:
            subprocess.run(["import", "-window", "root", "-trim", "+repage", f"{picture_format(picture)}:{picture}"],
                           check=True, timeout=30,
                           stderr=subprocess.PIPE, text=True)
        except FileNotFoundError:
            raise RuntimeError("ImageMagick's import, which saves the picture, is not installed") from None
        except subprocess.TimeoutExpired:
            raise RuntimeError(f"import took more than 30 s to save {picture}") from None
        except subprocess.CalledProcessError as error:
            said = error.stderr.strip().splitlines()
            raise RuntimeError(f"import could not save {picture}" + (f": {said[0]}" if said else "")) from None
        shown = picture_shown(picture)
        if shown is not None and min(shown[:2]) >= PICTURE_SIDE and shown[2] > 1:
            return
    with contextlib.suppress(FileNotFoundError):
        os.remove(picture)
    what = "could not be read back" if shown is None else \
        f"{shown[0]} x {shown[1]} pixels of {'one colour' if shown[2] <= 1 else f'{shown[2]} colours'}"
    raise RuntimeError(f"the visualizer's window showed nothing in {PICTURE_TRIES} captures ({what}): no picture "
                       f"saved as {picture}")
