"""The examples and the README's code as users run them, several processes at once, with
one of them killed or stopped on the way: each scenario runs in a network of its own
(the examples' ports are fixed) and raises AssertionError when the run goes wrong.

    in_own_network.sh python3 example_runs.py SCENARIO

The processes run with PYTHONPATH as this one has it (velto, and velto_sim in testing/).
A process is held at a known point by its standard output: a pipe left room for exactly
the lines it prints before that point, so that its next line blocks (stall())."""
import contextlib
import ctypes
import fcntl
import importlib.util
import os
import pty
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

import readme_code
from stopping import all_stopped, stop_process

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
EXAMPLES = os.path.join(ROOT, "examples")
README = os.path.join(ROOT, "README.md")
PYTHON = sys.executable
LIMIT = 60.0     # for a process to reach a point, or to end when nothing stops it
ENDS_WITHIN = 10.0  # for a process to end once the other one is killed
F_SETPIPE_SZ = 1031
# The build velto comes from: it stands for the README's build/.
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(importlib.util.find_spec("velto").origin)))


def example(name, *args):
    return [PYTHON, os.path.join(EXAMPLES, name), *args]


class Run:
    """A process whose output and errors are collected as it goes."""

    def __init__(self, command, stdout=None, **popen):
        env = dict(os.environ, PYTHONUNBUFFERED="1", PYTHONFAULTHANDLER="1")
        env.update(popen.pop("env", {}))
        self.command = command
        self.process = subprocess.Popen(command, stdout=stdout if stdout is not None else subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, **popen)
        self.pid = self.process.pid
        self.out, self.err = bytearray(), bytearray()
        self.readers = [threading.Thread(target=self._collect, args=(stream, buffer), daemon=True)
                        for stream, buffer in ((self.process.stdout, self.out), (self.process.stderr, self.err))
                        if stream is not None]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _collect(stream, buffer):
        for chunk in iter(lambda: stream.read1(65536), b""):
            buffer.extend(chunk)

    def text(self):
        return (f"command: {self.command}\nstdout:\n{self.out.decode(errors='replace')}\n"
                f"stderr:\n{self.err.decode(errors='replace')}")

    def lines(self):
        return self.out.decode(errors="replace").splitlines()

    def wait(self, limit=LIMIT):
        try:
            code = self.process.wait(limit)
        except subprocess.TimeoutExpired:
            # SIGABRT first: Python's fault handler (PYTHONFAULTHANDLER) shows where it waits.
            self.process.send_signal(signal.SIGABRT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            for reader in self.readers:
                reader.join(10)
            raise AssertionError(f"still running after {limit:g} s\n" + self.text()) from None
        for reader in self.readers:
            reader.join(LIMIT)
        return code

    def wait_for_output(self, line, limit=LIMIT, prefix=False):
        """Until the process has printed `line` (or, with `prefix`, a line that starts so)."""
        deadline = time.monotonic() + limit
        while not any(seen == line or (prefix and seen.startswith(line)) for seen in self.lines()):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"no line {line!r}\n" + self.text())
            time.sleep(0.02)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def stall(room):
    """(read end, write end) of a pipe that takes `room` more bytes before a write blocks."""
    read, write = os.pipe()
    size = fcntl.fcntl(write, F_SETPIPE_SZ, 4096)
    os.write(write, b"\0" * (size - room))
    return read, write


class Stalled(Run):
    """A process held at its first line of output after `before` (what it prints first)."""

    def __init__(self, command, before, **popen):
        read, write = stall(len(before))
        super().__init__(command, stdout=write, **popen)
        os.close(write)
        self.read = read
        self.before = before

    def wait_until_held(self):
        deadline = time.monotonic() + LIMIT
        while not writing_to_stdout(self.pid):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("never held at its output\n" + self.text())
            time.sleep(0.02)

    def release(self):
        """Reads what it writes from now on: it goes on."""
        stream = os.fdopen(self.read, "rb")
        reader = threading.Thread(target=self._collect, args=(stream, self.out), daemon=True)
        reader.start()
        self.readers.append(reader)

    def lines(self):
        return self.out.lstrip(b"\0").decode(errors="replace").splitlines()


def writing_to_stdout(pid):
    """True while the main thread of `pid` is in write(1, ...) (x86-64 numbering)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/syscall") as syscall:
            return syscall.read().split()[:2] == ["1", "0x1"]
    except OSError:
        return False


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listing:
            return [int(n) for n in listing.read().split()]
    except OSError:
        return []


def child_named(pid, script, limit=LIMIT):
    """The pid of the child of `pid` that runs `script` (a file of that name: a child not yet
    past its exec, which shows its parent's command line, is not taken for it)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for child in children(pid):
            try:
                with open(f"/proc/{child}/cmdline", "rb") as cmdline:
                    if any(os.path.basename(arg) == script.encode() for arg in cmdline.read().split(b"\0")):
                        return child
            except OSError:
                pass
        time.sleep(0.02)
    raise AssertionError(f"process {pid} has no child running {script}")


def gone_within(pid, limit):
    """True when process `pid` (not ours to reap) has ended within `limit` seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.02)
    return False


def ended_with_error(run, words, limit=ENDS_WITHIN, stopped=None):
    """The run ends within `limit` seconds, with an error status and `words` in its errors
    (and, given `stopped`, with that process still stopped as it ends)."""
    start = time.monotonic()
    code = run.wait(LIMIT)
    took = time.monotonic() - start
    if stopped is not None:
        assert all_stopped(stopped), f"process {stopped}, stopped, went on while the run waited for it\n" + run.text()
    assert code != 0, f"ended with status 0\n" + run.text()
    assert took <= limit, f"took {took:.1f} s to end\n" + run.text()
    assert re.search(words, run.err.decode(errors="replace")), f"no {words!r} in its errors\n" + run.text()
    assert "Traceback" not in run.err.decode(errors="replace"), run.text()


BINDINGS = b"finished bindings\n"


def device_role(**popen):
    run = Run(example("two_nodes.py", "device"), **popen)
    run.wait_for_output("device node ready")
    return run


# The two-nodes example.

def two_nodes_both_roles():
    run = Run(example("two_nodes.py"))
    assert run.wait() == 0, run.text()
    lines = run.lines()
    for line in ("remote store holds: ['DeviceController', 'Sample']", "unopened devices: []",
                 "weights read back: [3, 3, 3, 3] origin: (10,20)", "remote call add(1, 2): 3", "store open: True"):
        assert line in lines, run.text()


def two_nodes_ports_taken():
    """The ports held (by a device role from another terminal): the device node cannot
    start, and both-roles ends saying so instead of waiting for it."""
    holder = device_role()
    try:
        ended_with_error(Run(example("two_nodes.py")),
                         r"Address already in use \(tcp://127\.0\.0\.1:15555\)(.|\n)*"
                         r"the device node ended before it was ready \(exit status 1\)", limit=LIMIT)
    finally:
        holder.stop()


def two_nodes_device_killed():
    """Both roles: the device node killed while the interpreter node works with it."""
    run = Stalled(example("two_nodes.py"), BINDINGS * 2)  # its own import's line, then the device's
    try:
        run.wait_until_held()  # at its first line after opening the device node's store
        device = child_named(run.pid, "two_nodes.py")
        os.kill(device, signal.SIGKILL)
        run.release()
        ended_with_error(run, r"two_nodes\.py: .*(the device node ended \(killed by signal 9\)|unreachable)")
    finally:
        run.stop()


def two_nodes_parent_killed():
    """Both roles, killed: its device node ends with it and frees the ports."""
    run = Stalled(example("two_nodes.py"), BINDINGS * 2)
    try:
        run.wait_until_held()
        device = child_named(run.pid, "two_nodes.py")
        os.kill(run.pid, signal.SIGKILL)
        assert gone_within(device, ENDS_WITHIN), "the device node outlived its parent"
    finally:
        run.stop()
    two_nodes_both_roles()  # the ports are free again


def two_nodes_client_device_killed():
    """Two terminals: the device role killed while the client works with it."""
    device = device_role()
    client = Stalled(example("two_nodes.py", "client"), BINDINGS)
    try:
        client.wait_until_held()
        device.stop()
        client.release()
        ended_with_error(client, r"two_nodes\.py: .*unreachable")
    finally:
        client.stop()
        device.stop()


def two_nodes_client_device_stopped():
    """Two terminals: the device role stops answering (SIGSTOP), before the client opens
    its store and while the client works with it. The device node runs in a session of
    its own: the kernel continues the stopped members of a process group left without a
    parent outside it (job control's SIGHUP and SIGCONT), and this one's may be."""
    device = device_role(start_new_session=True)
    try:
        stop_process(device.pid, LIMIT)
        ended_with_error(Run(example("two_nodes.py", "client")), r"two_nodes\.py: Store with ID: 1 timed out",
                         stopped=device.pid)
        os.kill(device.pid, signal.SIGCONT)
        client = Stalled(example("two_nodes.py", "client"), BINDINGS)
        try:
            client.wait_until_held()
            stop_process(device.pid, LIMIT)
            client.release()
            ended_with_error(client, r"two_nodes\.py: (the device node did not answer within 30 s|RPC timeout!)",
                             limit=LIMIT, stopped=device.pid)
        finally:
            client.stop()
    finally:
        os.kill(device.pid, signal.SIGCONT)
        device.stop()


def two_nodes_interrupted():
    """Ctrl-C on the device role as it serves, and on both roles while the client works
    with the device node: one line and status 130, the device node gone with its parent."""
    device = Run(example("two_nodes.py", "device"), start_new_session=True)
    try:
        device.wait_for_output("device node ready")
        interrupt(device)
        quiet_end(device)
        assert device.err.decode() == "two_nodes.py: stopped (Ctrl-C)\n", device.text()
    finally:
        stop_group(device)
    both = Stalled(example("two_nodes.py"), BINDINGS * 2, start_new_session=True)
    try:
        both.wait_until_held()  # at its first line after opening the device node's store
        child = child_named(both.pid, "two_nodes.py")
        interrupt(both)
        both.release()
        quiet_end(both)
        assert both.err.decode() == "two_nodes.py: stopped (Ctrl-C)\n", both.text()
        assert gone_within(child, ENDS_WITHIN), "the device node outlived its parent"
    finally:
        stop_group(both)


# The moments at which Ctrl-C comes to an example (a table: how it was started, what the
# moments count from, the seconds after that). Started with SIGINT held, as scripts/demo
# and the virtual display's --hold-interrupt start a program: from its start, its
# interpreter's own start included. Started as from a terminal: from the moment velto's
# module is loaded (mapped in the process), its imports and first calls following; the
# interpreter's first milliseconds, before the example's first statement, are Python's.
# On the virtual display (scripts/virtual-display --hold-interrupt, as the examples' lines
# without a display have it): from the moment the virtual display has started its keeper,
# through the X server's start and the example's interpreter's.
MOMENTS = (
    ("held", "its start", (0.0, 0.01, 0.03, 0.06, 0.1, 0.2, 0.4, 0.7)),
    ("plain", "velto's load", (0.0, 0.005, 0.02, 0.05, 0.15, 0.3)),
)
VIRTUAL_DISPLAY_MOMENTS = (0.0, 0.05, 0.1, 0.2, 0.25, 0.3, 0.35, 0.4, 0.5, 0.7)
# What each example ends with after Ctrl-C (status 130): one line saying it stopped, with
# the summary of what streamed once the camera streamed; the line an example prints last.
INTERRUPTED_EXAMPLES = {
    "two_nodes.py": ([], "store open: True"),
    "two_nodes.py device": (["device"], "device node ready"),
    "simulated_camera.py": ([], "1000 events in the buffer sink; the first: "),
    "camera_visualizer.py": (["1"], "events of the Davis 346 streamed to the visualizer's activity plot"),
    "camera_visualizer.py on the virtual display":
        (["1"], "events of the Davis 346 streamed to the visualizer's activity plot"),
    "demo.py": (["1"], "last chip output: "),
}


def proc_shows(pid, name, shows, limit=LIMIT):
    """True once shows(text) is true of /proc/PID/NAME; False when the process ended first."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/{name}") as shown:
                if shows(shown.read()):
                    return True
        except OSError:
            return False
        time.sleep(0.001)
    return False


def velto_loaded(pid):
    """True once process `pid` has velto's module mapped; False when it ended first."""
    return proc_shows(pid, "maps", lambda maps: "/velto.cpython" in maps)


def started_a_child(pid):
    """True once process `pid` has a child; False when it ended first."""
    return proc_shows(pid, f"task/{pid}/children", str.split)


# What the main thread of a process that has started a child with vfork (posix_spawn) waits
# in, by kernel: it takes no stop until that child has run its program, and the child,
# still in its parent's process group until it leaves it for a session of its own, may be
# stopped first.
VFORK_WAITS = ("kernel_clone", "_do_fork", "do_fork")


def task_state(pid, tid=None):
    """The state letter of thread `tid` (the main one by default) of process `pid`."""
    with open(f"/proc/{pid}/task/{tid or pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


def held_by_its_vfork(pid):
    """True while the main thread of `pid` waits for a child it started with vfork that is
    stopped: the process stops once the child goes on and has run its program."""
    try:
        with open(f"/proc/{pid}/task/{pid}/wchan") as wchan:
            if wchan.read() not in VFORK_WAITS:
                return False
    except OSError:
        return False
    for child in children(pid):
        with contextlib.suppress(OSError):
            if task_state(child) in "tT":
                return True
    return False


def stopped_alive(pid, limit=ENDS_WITHIN):
    """True once process `pid`, sent SIGSTOP, is held (stopped, or waiting for a stopped
    child it is starting); False when it has ended (or was ending: a process that exits
    takes no signal). Neither within `limit` seconds raises AssertionError."""
    deadline = time.monotonic() + limit
    while True:
        try:
            state = task_state(pid)
        except OSError:
            return False
        if state in "tT" or state == "D" and held_by_its_vfork(pid):
            return True
        if state in "ZX":
            return False
        if time.monotonic() > deadline:
            with contextlib.suppress(OSError):
                with open(f"/proc/{pid}/task/{pid}/wchan") as wchan:
                    state += f", waiting in {wchan.read()}"
            raise AssertionError(f"process {pid}, sent SIGSTOP, neither stopped nor ended within {limit:g} s "
                                 f"(state {state})")
        time.sleep(0.001)


def left_running():
    """The processes still running ENDS_WITHIN after they came to this process, the
    subreaper, as what a run started outlived it; those that ended are reaped."""
    left = [pid for pid in children(os.getpid()) if not gone_within(pid, ENDS_WITHIN)]
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    return left


def has_signal(pid, fields, number):
    """True when one of the signal masks `fields` of /proc/PID/status ("SigIgn", "SigBlk",
    ...: the main thread's, the process's) holds signal `number`."""
    with open(f"/proc/{pid}/task/{pid}/status") as status:
        masks = [line.split()[1] for line in status if line.split(":")[0] in fields]
    return any(int(mask, 16) >> (number - 1) & 1 for mask in masks)


def group_members(group):
    """The pids of the processes of process group `group`."""
    members = []
    for name in os.listdir("/proc"):
        with contextlib.suppress(OSError, ValueError):
            if os.getpgid(int(name)) == group:
                members.append(int(name))
    return members


def descendants(pid):
    """The processes under process `pid`, nearest first: its children (those of any of its
    threads), theirs, ..."""
    found, at = [], 0
    parents = [pid]
    while parents:
        parent = parents.pop(0)
        with contextlib.suppress(OSError):
            for task in os.listdir(f"/proc/{parent}/task"):
                with contextlib.suppress(OSError):
                    with open(f"/proc/{parent}/task/{task}/children") as listing:
                        found += [int(n) for n in listing.read().split()]
        parents += found[at:]
        at = len(found)
    return found


def ignores_ctrl_c(run):
    """True when the run's program ignores SIGINT: it has decided how it ends (peers.end),
    and a Ctrl-C from then on is too late. Its program: the interpreter of one of the run's
    scripts nearest to the run's process (the process itself, or under the virtual display),
    not a child of the same script (two_nodes.py's device node)."""
    scripts = [[arg.encode()] for arg in run.command if arg.endswith(".py")]
    for pid in [run.pid] + descendants(run.pid):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if cmdline.read().split(b"\0")[1:2] in scripts:
                    return has_signal(pid, ("SigIgn",), signal.SIGINT)
    return False


def resume(run):
    """SIGCONT to the run's process group, and to each process under this one still stopped
    that left the group as the group's SIGSTOP came (a child on its way to a session of its
    own: the emulated bus's cleaner, the virtual display's keeper), which stops there."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(run.pid, signal.SIGCONT)
    for pid in descendants(os.getpid()):
        with contextlib.suppress(OSError):
            if task_state(pid) == "T":
                os.kill(pid, signal.SIGCONT)


def interrupt_held(run):
    """Ctrl-C to a run held by SIGSTOP, where a terminal's reaches a running process: SIGINT
    to each process of the run's group at its main thread, or, where that one blocks it, to
    the process (whose kernel hands it to another thread). Sent to the held group as a whole,
    it would wait for SIGCONT and go to whichever thread of a process wakes first, which a
    running process's Ctrl-C does not."""
    tgkill = ctypes.CDLL(None).tgkill
    for pid in group_members(run.pid):
        try:
            blocked = has_signal(pid, ("SigBlk",), signal.SIGINT)
        except OSError:  # gone
            continue
        if blocked or tgkill(pid, pid, signal.SIGINT) != 0:  # or its main thread has ended
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGINT)


def interrupted_run(run, tmp, before=None):
    """Ctrl-C to the run's process group (once `before()` is true), sent while the run is
    held by SIGSTOP (interrupt_held): what went wrong, or None: not status 130, not one line saying it
    stopped, a traceback, something left in `tmp` or running. A run that had ended (or was
    ending) first, or had decided how it ends (ignores_ctrl_c), ends as it would have, with
    no such line: it must leave nothing either; `run.interrupted` is set only when the
    Ctrl-C came in time."""
    run.interrupted = held = decided = False
    try:
        if before is None or before():
            os.killpg(run.pid, signal.SIGSTOP)
            held = stopped_alive(run.pid)
        if held:
            decided = ignores_ctrl_c(run)
            interrupt_held(run)
        resume(run)
        status = run.wait()
        run.interrupted = held and not decided
    finally:
        resume(run)
        stop_group(run)
    left = left_running()
    said = run.err.decode(errors="replace") + "\n".join(run.lines())
    stops = [line for line in said.splitlines() if "stopped (Ctrl-C)" in line]
    if run.interrupted:
        wrong = status != 130 or len(stops) != 1
    else:  # its own end, as a run that goes well ends
        wrong = status != 0 or stops
    wrong = wrong or re.search(r"Traceback|KeyboardInterrupt|Error|stopped at once", said)
    try:
        empty_within(tmp, run.text())
    except AssertionError as error:
        wrong = str(error)
    if left:
        wrong = f"left running: {left}"
    when = "" if run.interrupted else \
        " (its own end: Ctrl-C came once it had decided how it ends)" if held else " (it ended before Ctrl-C)"
    return f"status {status}{when}: {wrong}\n" + run.text() if wrong else None


def started_holding_ctrl_c():
    """Before an example's exec: SIGINT blocked, as scripts/demo and the virtual display's
    --hold-interrupt start a program, so that a Ctrl-C during the interpreter's own start
    (Python's, before the example's first statement) waits for the example."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})


def examples_interrupted_at_every_moment():
    """Ctrl-C at each of MOMENTS (on the virtual display, VIRTUAL_DISPLAY_MOMENTS), and
    (started as from a terminal) once it printed its last line, held there by SIGSTOP, three times: status 130, one line saying it stopped, no
    traceback, nothing left running or in TMPDIR."""
    example_name = sys.argv[2]
    args, last = INTERRUPTED_EXAMPLES[example_name]
    command = example(example_name.split()[0], *args)
    if example_name.startswith(("simulated_camera", "camera_visualizer", "demo")):
        command = on_bus(command)
    displayed = example_name.endswith("on the virtual display")
    moments = MOMENTS
    if displayed:
        os.environ.pop("DISPLAY", None)
        command = [os.path.join(ROOT, "scripts", "virtual-display"), "--hold-interrupt", *command]
        moments = (("plain", "the virtual display's start", VIRTUAL_DISPLAY_MOMENTS),)
    tmp = folder_of_length()
    failed = []

    def start(how):
        return Run(command, start_new_session=True, env={"TMPDIR": tmp},
                   preexec_fn=started_holding_ctrl_c if how == "held" else None)

    try:
        for how, origin, seconds in moments:
            for moment in seconds:
                run = start(how)
                if how == "plain" and not (started_a_child if displayed else velto_loaded)(run.pid):
                    failed.append(f"never reached {origin}\n{run.text()}")
                    stop_group(run)
                    continue
                time.sleep(moment)
                wrong = interrupted_run(run, tmp)
                failed.append(wrong and f"started {how}, Ctrl-C {moment} s after {origin}: {wrong}")
        caught = 0
        for _ in range(20):
            if caught == 3 or example_name.endswith("device"):  # the device role serves on: its first moments only
                break
            run = start("plain")

            def after_the_last_line():
                deadline = time.monotonic() + LIMIT * 3
                while not any(last in line for line in run.lines()):
                    if run.process.poll() is not None or time.monotonic() > deadline:
                        return False
                    time.sleep(0.001)
                return True

            wrong = interrupted_run(run, tmp, after_the_last_line)
            caught += getattr(run, "interrupted", False)
            failed.append(wrong and f"Ctrl-C after its last line: {wrong}")
        failed = [f for f in failed if f]
        assert not failed and (caught == 3 or example_name.endswith("device")), \
            f"caught after the last line {caught} times\n" + "\n\n".join(failed)
    finally:
        remove_folder(tmp)


def two_nodes_client_alone():
    """Two terminals, the client started first: it says to start the device node."""
    ended_with_error(Run(example("two_nodes.py", "client")),
                     r"two_nodes\.py: Store with ID: 1 timed out on content request: no device node answers on "
                     r"tcp://127\.0\.0\.1:15555; start `two_nodes\.py device` in another terminal first")


# Temporary folders: a TMPDIR long or short, and what the examples leave there.

def folder_of_length(length=None):
    """A fresh folder whose path is `length` characters long (a short one for None)."""
    base = tempfile.mkdtemp(prefix="tmp-", dir="/tmp")
    if length is None:
        return base
    path = os.path.join(base, "t" * (length - len(base) - 1))
    os.mkdir(path)
    assert len(path) == length
    return path


def remove_folder(path):
    shutil.rmtree(path if os.path.dirname(path) == "/tmp" else os.path.dirname(path))


def empty_within(folder, said="", limit=ENDS_WITHIN):
    """The folder is empty within `limit` seconds (the emulated bus's files go once the
    process that made them has ended); `said`: what the run printed, for the error."""
    deadline = time.monotonic() + limit
    while os.listdir(folder):
        assert time.monotonic() < deadline, f"left in {folder}: {os.listdir(folder)}\n" + said
        time.sleep(0.05)


# Examples with the visualizer (under Xvfb, on the emulated bus).

def on_bus(command):
    return ["umockdev-wrapper", *command]


def check_the_camera_layer_is_said_for_a_reader(lines):
    """The camera layer's lines on opening a Davis 346, as the demo says them."""
    assert not [line for line in lines if " --- " in line], lines
    (record,) = [i for i, line in enumerate(lines) if line.startswith("   346 x 260 pixels")]
    assert re.fullmatch(r"   346 x 260 pixels, on USB bus \d+ at address \d+, camera id \d+, logic version \d+.*",
                        lines[record]), lines
    assert lines[record + 1] == ("   biases set on opening (coarse 0-7, fine 0-255): photoreceptor coarse 2 fine 116, "
                                 "its source follower coarse 1 fine 33"), lines


def camera_visualizer_runs():
    picture = sys.argv[2]
    run = Run(on_bus(example("camera_visualizer.py", "3", picture)))
    assert run.wait(LIMIT * 3) == 0, run.text()
    counts = [line for line in run.lines() if "streamed to the visualizer's activity plot" in line]
    assert len(counts) == 1 and int(counts[0].split()[0]) > 0, run.text()
    # The count is of the time it names, not of the picture's time after it.
    events, seconds = int(counts[0].split()[0]), float(counts[0].split()[-2])
    assert seconds >= 3.0 and events <= 100000 * seconds * 1.1, run.text()
    assert f"visualizer window: {picture}" in run.lines(), run.text()
    check_the_camera_layer_is_said_for_a_reader(run.lines())


def camera_visualizer_blank_picture():
    """ImageMagick's import stands in, saving a blank capture (one pixel, as the trim leaves
    a screen whose window is not drawn yet) every time: the example says so and ends with
    an error, leaving no picture, instead of saying that it saved the window."""
    folder = tempfile.mkdtemp()
    try:
        tools, picture = os.path.join(folder, "tools"), os.path.join(folder, "window.png")
        os.mkdir(tools)
        with open(os.path.join(tools, "import"), "w") as stand_in:
            stand_in.write('#!/bin/sh\nfor last; do :; done\nexec convert -size 1x1 xc:black "$last"\n')
        os.chmod(os.path.join(tools, "import"), 0o755)
        run = Run(on_bus(example("camera_visualizer.py", "1", picture)),
                  env={"PATH": tools + os.pathsep + os.environ["PATH"]})
        assert run.wait(LIMIT * 3) == 1, run.text()
        assert run.err.decode().splitlines()[-1:] == [
            "camera_visualizer.py: the visualizer's window showed nothing in 5 captures (1 x 1 pixels of one colour): "
            f"no picture saved as {picture}"], run.text()
        assert f"visualizer window: {picture}" not in run.lines() and not os.path.exists(picture), run.text()
    finally:
        shutil.rmtree(folder)


# What an example with the visualizer prints once its events stream.
STREAMING = {"camera_visualizer.py": "streaming the Davis 346's events", "demo.py": "[ 1 s] camera"}


def visualizer_killed(script):
    """The example's visualizer killed while the example's events stream to it: the
    example ends with an error."""
    run = Run(on_bus(example(script, "60")))
    try:
        visualizer = child_named(run.pid, "visualizer.py")
        run.wait_for_output(STREAMING[script], prefix=True)
        os.kill(visualizer, signal.SIGKILL)
        ended_with_error(run, r"the visualizer ended \(killed by signal 9\)")
    finally:
        run.stop()


def example_killed(script):
    """The example killed while its events stream: its visualizer ends with it."""
    run = Run(on_bus(example(script, "60")))
    try:
        visualizer = child_named(run.pid, "visualizer.py")
        run.wait_for_output(STREAMING[script], prefix=True)
        os.kill(run.pid, signal.SIGKILL)
        assert gone_within(visualizer, ENDS_WITHIN), "the visualizer outlived the example that started it"
    finally:
        run.stop()


def interrupted_demo(after):
    """Ctrl-C on the demo once it printed the line starting with `after`: SIGINT to its
    process group, as a terminal sends it. It ends quietly with status 130, its visualizer
    with it, and leaves no temporary files (it makes them in the TMPDIR it is given)."""
    tmp = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"demo-interrupted-{os.getpid()}")
    os.mkdir(tmp)
    run = Run(on_bus(example("demo.py", "60")), start_new_session=True, env={"TMPDIR": tmp})
    try:
        visualizer = child_named(run.pid, "visualizer.py")
        run.wait_for_output(after, prefix=True)
        os.killpg(run.pid, signal.SIGINT)
        assert run.wait() == 130, run.text()
        assert gone_within(visualizer, ENDS_WITHIN), "the visualizer outlived the demo"
    finally:
        stop_group(run)
    errors = run.err.decode(errors="replace")
    assert not re.search(r"Traceback|KeyboardInterrupt|no longer attached|failed|the visualizer ended", errors + "\n".join(
        run.lines())), run.text()
    empty_within(tmp, run.text())
    os.rmdir(tmp)
    return run.lines()


def demo_interrupted_streaming():
    lines = interrupted_demo("[ 2 s] camera")
    stopped = [i for i, line in enumerate(lines) if line.startswith("stopped (Ctrl-C) after ")]
    assert len(stopped) == 1, lines
    after = lines[stopped[0] + 1:]
    assert after[0].startswith("summary: ") and after[1].startswith("lost: none ("), lines
    # What streamed reached Python: more than the two seconds' lines counted.
    assert int(after[0].split("; ")[-1].split()[0]) > 65536 * 2, lines


def demo_interrupted_opening():
    lines = interrupted_demo("opened Davis 346")
    assert lines[-1] == "demo.py: stopped (Ctrl-C) before the camera streamed", lines
    assert not [line for line in lines if line.startswith(("[", "summary"))], lines


def demo_ports_taken():
    """The visualizer's ports held by another program: the demo says so and ends."""
    import socket
    holder = socket.socket()
    holder.bind(("127.0.0.1", 33336))
    holder.listen()
    try:
        ended_with_error(Run(on_bus(example("demo.py", "2"))),
                         r"demo\.py: the device node cannot bind the visualizer's ports \(.*Address already in use.*"
                         r"another demo\.py or camera_visualizer\.py holds them", limit=LIMIT)
    finally:
        holder.close()


# What an example with the visualizer prints last when its run went well.
WENT_WELL = {"camera_visualizer.py": "streamed to the visualizer's activity plot", "demo.py": "lost: none"}


def examples_through_a_symlink():
    """The examples that start the visualizer's script beside them, run through a symlink
    in another folder (as from a folder on PATH): they find it, and run as they do."""
    folder = tempfile.mkdtemp()
    try:
        for script, args in (("demo.py", ["1"]), ("camera_visualizer.py", ["1"])):
            link = os.path.join(folder, script)
            os.symlink(os.path.join(EXAMPLES, script), link)
            run = Run(on_bus([PYTHON, link, *args]), cwd=folder)
            assert run.wait(LIMIT * 3) == 0, run.text()
            assert any(WENT_WELL[script] in line for line in run.lines()), run.text()
    finally:
        shutil.rmtree(folder)

def without_display(script, bus=False):
    """Started without a display, an example that opens the visualizer's window says how
    to run it on the checkout's virtual display (xvfb-run the alternative, with what its
    Ctrl-C does) and ends with status 2, before it starts anything; the command it prints
    brings its PYTHONPATH and, where it plugs simulated devices (`bus`), the emulated bus.
    Followed as printed, it runs and leaves nothing in TMPDIR; Ctrl-C ends it with the
    example's own end (the visualizer's: 0; the others': 130)."""
    os.environ.pop("DISPLAY", None)
    args = ["2"] if bus else []
    run = Run(example(script, *args))
    assert run.wait() == 2, run.text()
    said = f"{script}: no display (DISPLAY is not set) for the visualizer's window; without one, run it on a " \
        "virtual screen: "
    errors = run.err.decode()
    assert said in errors, run.text()
    hint, alternative = errors.split(said, 1)[1].splitlines()[0].split(" (or with ", 1)
    virtual_display = os.path.join(ROOT, "scripts", "virtual-display")
    expected = [f"PYTHONPATH={shlex.quote(os.environ['PYTHONPATH'])}", virtual_display, "--hold-interrupt"] + \
        (["umockdev-wrapper"] if bus else []) + [PYTHON, os.path.join(EXAMPLES, script), *args]
    assert hint == " ".join(expected), run.text()
    assert alternative == f'xvfb-run -a -s "-screen 0 1920x1080x24" in place of {virtual_display}, whose X server ' \
        "Ctrl-C ends too: status 130, and a folder xvfb-run.* left in the temporary folder)", run.text()
    assert run.lines() in ([], ["finished bindings"]), run.text()  # what importing velto prints
    tmp = folder_of_length()
    try:
        for stopped in (False, True) if bus else (True,):
            followed = Run(["bash", "-c", hint], start_new_session=True, env={"TMPDIR": tmp})  # as typed
            try:
                if not stopped and bus:
                    assert followed.wait(LIMIT * 3) == 0, followed.text()
                    assert any(WENT_WELL[script] in line for line in followed.lines()), followed.text()
                elif stopped:
                    if bus:
                        followed.wait_for_output(STREAMING[script], prefix=True)
                    else:
                        drive_visualizer(followed)
                    interrupt(followed)
                    quiet_end(followed, 130 if bus else 0)
                empty_within(tmp, followed.text())
            finally:
                stop_group(followed)
    finally:
        remove_folder(tmp)


# The README's code, as printed (a development build's commands with the build the tests
# use for build/).

TWO_NODES, VISUALIZER = "## Two nodes from Python", "## The visualizer"


def shell(command, interpreter="sh", **popen):
    """A README command line, run by sh (or the shell named) from the checkout in a session of its own."""
    return Run([interpreter, "-c", readme_code.in_build(command, BUILD)], cwd=ROOT, start_new_session=True, **popen)


def python(block):
    return Run([PYTHON, "-c", block])


def readme_two_nodes_command():
    run = shell(readme_code.piece(TWO_NODES, "PYTHONPATH=build/python:build/testing"))
    assert run.wait() == 0, run.text()
    assert "remote call add(1, 2): 3" in run.lines(), run.text()


def readme_client(device):
    """The README's interpreter node against `device`, and what it prints."""
    try:
        client = python(readme_code.piece(TWO_NODES, "import velto\nimport velto_sim"))
        assert client.wait() == 0, client.text()
        assert client.lines() == ["finished bindings", "[]", "True"], client.text()
    finally:
        device.stop()


README_DEVICE = "import time\nimport velto\nnode"


def readme_watching_content():
    """The README's observer of a store's content: it sees the element added and removed."""
    run = python(readme_code.piece(TWO_NODES, "import queue"))
    assert run.wait() == 0, run.text()
    said = run.lines()
    assert said[-2:] == ["added Sample", "removed Sample"], run.text()
    assert "added __Remote__testkit::Sample__" in said, run.text()


CONFIGURATIONS = "### Configurations read back"


def readme_configuration_read_back():
    """The README's copy of the configuration a pelmo model keeps, on a simulated kit."""
    run = Run(on_bus([PYTHON, "-c", readme_code.piece(CONFIGURATIONS, "import time")]))
    assert run.wait() == 0, run.text()
    assert run.lines()[-1] == "True", run.text()


DISPLAY_RECORDS = "### Display records in your own process"


def readme_display_records():
    """The README's receiver of display records, fed by a VorEventStreamer of another
    process (a simulated camera's stream, display_streamer.py)."""
    streamer = Run(on_bus([PYTHON, os.path.join(HERE, "display_streamer.py"), "tcp://127.0.0.1:40000"]))
    try:
        streamer.wait_for_output("streaming")
        run = python(readme_code.piece(DISPLAY_RECORDS, "import time"))
        assert run.wait() == 0, run.text()
        assert run.lines()[-1] == "True", run.text()
    finally:
        streamer.stop()


FLASHING = "### Flashing a dev kit's firmware or FPGA"


def readme_flashing():
    """The README's flasher block, as printed, on a simulated tarn2 kit plugged first, with
    a bitstream in the folder it runs in."""
    folder = tempfile.mkdtemp()
    try:
        with open(os.path.join(folder, "fpga.bin"), "wb") as bitstream:
            bitstream.write(bytes((i * 13) & 0xFF for i in range(1000)))
        block = readme_code.piece(FLASHING, "import velto")
        run = Run(on_bus([PYTHON, "-c", "import velto_sim\nkit = velto_sim.plug_tarn2_kit('FLASH-T2')\n" + block]),
                  cwd=folder)
        assert run.wait() == 0, run.text()
        said = run.out.decode(errors="replace")
        assert re.findall(r"(stamped|stored|read|programmed): (-?\d+)", said) == [
            ("stamped", "0"), ("stored", "0"), ("read", "0"), ("programmed", "0")], run.text()
        assert "Major Version:1\nMinor Version:2\nPatch Version:3\nLast number Version:4" in said, run.text()
    finally:
        shutil.rmtree(folder)


def readme_two_nodes_by_hand():
    device = python(readme_code.piece(TWO_NODES, README_DEVICE))
    device.wait_for_output("device node ready")
    readme_client(device)


def readme_restart():
    """The README's program that outlives its device node: the node killed, or ended in
    order, and started again; the program opens it again by the same name."""
    for how in ("kill", "quit"):
        device = python(readme_code.piece(TWO_NODES, README_DEVICE))
        program = None
        try:
            device.wait_for_output("device node ready")
            program = python(readme_code.piece(TWO_NODES, "import time\nimport velto\nvelto.setup_local_node"))
            program.wait_for_output("opened: now end the device node and start it again")
            if how == "kill":
                device.stop()
            else:
                device.process.send_signal(signal.SIGINT)  # the interpreter's end: the node tells its peers
                device.wait()
            device = python(readme_code.piece(TWO_NODES, README_DEVICE))
            assert program.wait() == 0, program.text()
            assert program.lines()[-1] == "opened again: []", program.text()
        finally:
            device.stop()
            if program is not None:
                program.stop()


def readme_client_of_the_example():
    readme_client(device_role())


def descendants(pid):
    found = children(pid)
    return found + [d for child in found for d in descendants(child)]


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return cmdline.read().decode(errors="replace").split("\0")
    except OSError:
        return []


def running(pid, text):
    """The processes below `pid` (or `pid` itself) whose command line holds `text`."""
    found = []
    for candidate in [pid] + descendants(pid):
        try:
            with open(f"/proc/{candidate}/cmdline", "rb") as cmdline:
                if text.encode() in cmdline.read():
                    found.append(candidate)
        except OSError:
            pass
    return found


VISUALIZER_BY_HAND = 'PYTHONPATH=build/python /usr/bin/python3 -c "import veltogui'
VISUALIZER_HEADLESS = 'PYTHONPATH=build/python scripts/virtual-display'


def drive_visualizer(visualizer):
    """Runs the README's block against the visualizer until it answers."""
    block = readme_code.piece(VISUALIZER, "import velto\nhub")
    deadline = time.monotonic() + LIMIT
    while True:  # the block's open fails after 1 s while the visualizer is not up yet
        run = python(block)
        if run.wait() == 0:
            return
        assert "timed out on content request" in run.err.decode() and time.monotonic() < deadline, run.text()
        assert visualizer.process.poll() is None, visualizer.text()


def readme_visualizer(start=VISUALIZER_BY_HAND, interrupted=False):
    """The visualizer as the README starts it, driven by the README's block until SIGTERM
    (or Ctrl-C, `interrupted`: on the virtual display the visualizer alone takes it, and
    ends quietly with 0, the display's server and folder gone)."""
    tmp = folder_of_length()
    # Ctrl-C as typed at an interactive shell, which waits for the command: bash runs the line so.
    visualizer = shell(readme_code.piece(VISUALIZER, start), "bash" if interrupted else "sh", env={"TMPDIR": tmp})
    try:
        drive_visualizer(visualizer)
        if interrupted:
            interrupt(visualizer)
        else:
            # The python that runs it (`python3 -c ...`): below the shell and the virtual display (whose
            # command line names it too), or the shell become it.
            (pid,) = [p for p in running(visualizer.pid, "runVisualizer")
                      if command_line(p)[:2] == ["/usr/bin/python3", "-c"]]
            os.kill(pid, signal.SIGTERM)
        quiet_end(visualizer, 0)
        empty_within(tmp, visualizer.text())
    finally:
        stop_group(visualizer)
        remove_folder(tmp)


def visualizer_interrupted():
    """Ctrl-C on the visualizer under xvfb-run: SIGINT to the whole process group, the X
    server too, which may go before the visualizer has stopped drawing. The visualizer
    ends quietly, as after SIGTERM (xvfb-run's own status after SIGINT is its own)."""
    # The shell between xvfb-run and the visualizer outlives the SIGINT to tell its status.
    command = f'trap "" INT; {PYTHON} -c "import veltogui; veltogui.runVisualizer()"; echo "visualizer status $?"'
    visualizer = Run(["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "sh", "-c", command], start_new_session=True)
    try:
        drive_visualizer(visualizer)
        os.killpg(visualizer.pid, signal.SIGINT)
        visualizer.wait()
        assert "visualizer status 0" in visualizer.lines(), visualizer.text()
        assert "XIO" not in visualizer.err.decode(), visualizer.text()
    finally:
        stop_group(visualizer)


def readme_camera_visualizer(start="PYTHONPATH=build/python:build/testing umockdev-wrapper"):
    run = shell(readme_code.piece(VISUALIZER, start))
    assert run.wait(LIMIT * 3) == 0, run.text()
    assert any("streamed to the visualizer's activity plot" in line for line in run.lines()), run.text()


# What each example prints when it went well, with its arguments.
EXAMPLE_RUNS = [("simulated_camera.py", [], "1000 events in the buffer sink; the first: "),
                ("camera_visualizer.py", ["2"], WENT_WELL["camera_visualizer.py"]),
                ("demo.py", ["2"], WENT_WELL["demo.py"])]


def examples_with_a_long_tmpdir():
    """Each example on the emulated bus runs with a TMPDIR of the length given, too long for
    the bus's sockets from 65 characters on, and leaves it empty, and XDG_RUNTIME_DIR (where
    the bus goes instead) too."""
    length = int(sys.argv[2])
    for script, args, went_well in EXAMPLE_RUNS:
        tmp, runtime = folder_of_length(length), folder_of_length()
        try:
            run = Run(on_bus(example(script, *args)), env={"TMPDIR": tmp, "XDG_RUNTIME_DIR": runtime})
            assert run.wait(LIMIT * 3) == 0, run.text()
            assert any(went_well in line for line in run.lines()), run.text()
            empty_within(tmp, run.text())
            empty_within(runtime, run.text())
        finally:
            remove_folder(tmp)
            remove_folder(runtime)


def simulated_camera_without_a_socket_folder():
    """No folder short enough for the bus's sockets (a TMPDIR of 150 characters, no
    XDG_RUNTIME_DIR, /tmp read-only): the example says so in one line and ends."""
    tmp = "/tmp/" + "t" * 145
    # /tmp bound onto itself read-only: a checkout under /tmp stays where it is.
    script = (f"mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && "
              f"exec env -u XDG_RUNTIME_DIR TMPDIR={tmp} umockdev-wrapper {shlex.quote(PYTHON)} "
              f"{shlex.quote(os.path.join(EXAMPLES, 'simulated_camera.py'))}")
    run = Run(["unshare", "-rm", "sh", "-c", script])
    assert run.wait() == 1, run.text()
    assert run.err.decode() == (
        "simulated_camera.py: The emulated USB bus binds unix sockets in a folder of at most 64 characters that can "
        f"be written: TMPDIR ({tmp}) is longer, and neither XDG_RUNTIME_DIR nor /tmp will do; set TMPDIR to a "
        "shorter folder.\n"), run.text()
    assert run.lines() in ([], ["finished bindings"]), run.text()


def simulated_camera_with_a_full_tmpdir():
    """A TMPDIR with no room left (a small file system of its own, filled): the example
    says so in one line and ends with status 1, instead of umockdev's abort, and leaves
    nothing there once it has ended (its bus's folder goes then, as a process apart
    removes it)."""
    tries = int(ENDS_WITHIN / 0.05)
    script = ('tmp=$(mktemp -d /tmp/full-XXXXXX) && mount -t tmpfs -o size=64k tmpfs "$tmp" && '
              '(dd if=/dev/zero of="$tmp/fill" bs=4k 2>/dev/null; true) && '
              f'TMPDIR="$tmp" umockdev-wrapper {shlex.quote(PYTHON)} '
              f'{shlex.quote(os.path.join(EXAMPLES, "simulated_camera.py"))}; status=$?; '
              f'for try in $(seq {tries}); do [ "$(ls -A "$tmp")" = fill ] && break; sleep 0.05; done; '
              'echo "status $status"; echo "left: $(ls -A "$tmp")"; umount "$tmp"; rmdir "$tmp"')
    run = Run(["unshare", "-rm", "sh", "-c", script])
    assert run.wait() == 0, run.text()
    folder = re.search(r"cannot write its files in (/tmp/full-\w+) ", run.err.decode())
    assert folder and run.err.decode() == (
        f"simulated_camera.py: The emulated USB bus cannot write its files in {folder[1]} (No space left on device): "
        "make room there, or set TMPDIR to another folder.\n"), run.text()
    assert run.lines()[-2:] == ["status 1", "left: fill"], run.text()


class CountingDisplay:
    """A display that no X server serves: it counts the connections made to it and closes
    each at once (an abstract unix socket, the first that X clients try, in this scenario's
    network of its own)."""

    def __init__(self, number=37):
        import socket
        self.name = f":{number}"
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(f"\0/tmp/.X11-unix/X{number}")
        self.listener.listen(16)
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            connection, _ = self.listener.accept()
            self.connections += 1
            connection.close()


PICTURES_REFUSED = [("demo.py", "plot.xyz", "import cannot save {picture}: ImageMagick writes no XYZ pictures"),
                    ("camera_visualizer.py", "plot.ps",
                     "import cannot save {picture}: attempt to perform an operation not allowed by the security "
                     "policy `PS'"),
                    ("camera_visualizer.py", "plot", "{picture} has no extension naming the picture's format")]


def a_picture_name_that_cannot_be_written():
    """A picture name that ImageMagick's import cannot write (an extension it has no coder
    for, one its policy forbids, or none) is refused as a wrong argument, before anything
    streams and before any connection to the display; nothing is left beside it."""
    folder = folder_of_length()
    display = CountingDisplay()
    try:
        for script, name, said in PICTURES_REFUSED:
            picture = os.path.join(folder, name)
            run = Run(example(script, "2", picture), env={"DISPLAY": display.name})
            assert run.wait() == 2, run.text()
            assert display.connections == 0, f"{display.connections} connections to the display\n" + run.text()
            errors = run.err.decode().splitlines()
            assert errors[0].startswith(f"usage: {script} ") and len(errors) == 2, run.text()
            assert errors[1] == f"{script}: error: argument picture: {said.format(picture=picture)} (a name ending " \
                "in .png, .jpg, ... saves one)", run.text()
            assert run.lines() in ([], ["finished bindings"]), run.text()
            assert os.listdir(folder) == [], run.text()
    finally:
        remove_folder(folder)


def x_servers_left(limit=ENDS_WITHIN):
    """The X servers that outlived what started them, still running `limit` seconds on
    (one told to end a moment ago has ended by then): orphans of this scenario, the
    subreaper of what it starts (the end of this file), which collects those that end."""
    servers = []
    for child in children(os.getpid()):
        with contextlib.suppress(OSError), open(f"/proc/{child}/comm") as comm:
            if comm.read().strip() == "Xvfb":
                servers.append(child)
    deadline = time.monotonic() + limit
    while servers and time.monotonic() < deadline:
        servers = [pid for pid in servers if os.waitpid(pid, os.WNOHANG) == (0, 0)]
        time.sleep(0.05)
    return servers


def a_refused_picture_name_leaves_no_x_server():
    """The README's line for a machine without a display (xvfb-run), with a picture name that
    is refused, again and again, four at once on one processor (xvfb-run's clean-up fails
    when the server resets under it, after a client's quick visit): each ends at once, and
    no X server outlives xvfb-run, nor its folder."""
    tmp = folder_of_length()
    processor = str(min(os.sched_getaffinity(0)))
    command = ["taskset", "-c", processor, "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
               *on_bus(example("camera_visualizer.py", "5", "plot.xyz"))]
    try:
        deadline = time.monotonic() + 90
        for _ in range(50):
            runs = [Run(command, cwd=tmp, env={"TMPDIR": tmp}) for _ in range(4)]
            statuses = [run.wait() for run in runs]
            said = "\n".join(run.text() for run in runs)
            left = x_servers_left()
            assert not left, f"X servers {left} outlived xvfb-run; left in {tmp}: {os.listdir(tmp)}\n" + said
            assert os.listdir(tmp) == [], said
            assert statuses == [2] * 4 and said.count("argument picture: import cannot save") == 4, said
            if time.monotonic() > deadline:
                break
    finally:
        remove_folder(tmp)


def stop_group(run):
    """Kills what is left of a run started in a session of its own, then collects it."""
    if run.process.poll() is None:
        os.killpg(run.pid, signal.SIGKILL)
    run.stop()


def interrupt(run):
    """Ctrl-C: SIGINT to the run's process group, as a terminal sends it."""
    os.killpg(run.pid, signal.SIGINT)


def quiet_end(run, status=130):
    """The run ends with `status`, without a traceback or umockdev's complaints."""
    assert run.wait() == status, run.text()
    said = run.err.decode(errors="replace") + "\n".join(run.lines())
    assert not re.search(r"Traceback|KeyboardInterrupt|ERROR|CRITICAL|failed|the visualizer ended", said), run.text()


def camera_visualizer_interrupted_streaming():
    """Ctrl-C while the camera streams: the camera stops, what streamed is said, status 130."""
    tmp = folder_of_length()
    run = Run(on_bus(example("camera_visualizer.py", "60")), start_new_session=True, env={"TMPDIR": tmp})
    try:
        visualizer = child_named(run.pid, "visualizer.py")
        run.wait_for_output(STREAMING["camera_visualizer.py"], prefix=True)
        interrupt(run)
        quiet_end(run)
        assert gone_within(visualizer, ENDS_WITHIN), "the visualizer outlived the example"
        lines = run.lines()
        stopped = [i for i, line in enumerate(lines) if line.startswith("stopped (Ctrl-C) after ")]
        assert len(stopped) == 1 and "streamed to the visualizer's activity plot" in lines[stopped[0] + 1], run.text()
        empty_within(tmp, run.text())
    finally:
        stop_group(run)
        remove_folder(tmp)


def camera_visualizer_interrupted_waiting():
    """Ctrl-C while it waits for the visualizer (stopped, it never answers): it says so and
    ends with status 130."""
    run = Run(on_bus(example("camera_visualizer.py", "60")), start_new_session=True)
    visualizer = child_named(run.pid, "visualizer.py")
    # Its signals go through a descriptor of it: once it ended, its number may be another's.
    handle = os.pidfd_open(visualizer)
    try:
        stop_process(visualizer, LIMIT)
        run.wait_for_output("opened the Davis 346 (serial number VIZ346) as velto.devices.camera")
        interrupt(run)
        run.wait_for_output("camera_visualizer.py: stopped (Ctrl-C) before the camera streamed")
        signal.pidfd_send_signal(handle, signal.SIGCONT)  # it gets the SIGTERM the example ends it with
        quiet_end(run)
        assert not [line for line in run.lines() if line.startswith("streaming")], run.text()
    finally:
        with contextlib.suppress(ProcessLookupError):
            signal.pidfd_send_signal(handle, signal.SIGCONT)
        os.close(handle)
        stop_group(run)


def simulated_camera_interrupted():
    """Ctrl-C while it starts (held at its first line of output): status 130, one line."""
    tmp = folder_of_length()
    run = Stalled(on_bus(example("simulated_camera.py")), b"", start_new_session=True, env={"TMPDIR": tmp})
    try:
        run.wait_until_held()
        interrupt(run)
        run.release()
        quiet_end(run)
        assert run.err.decode() == "simulated_camera.py: stopped (Ctrl-C)\n", run.text()
        empty_within(tmp, run.text())
    finally:
        stop_group(run)
        remove_folder(tmp)


def bus_folder_goes_whenever_ctrl_c_comes():
    """Ten processes plug a simulated camera while SIGINT comes again and again
    (interrupted_plug.py): each one's bus folder goes once it has ended."""
    for attempt in range(10):
        tmp = folder_of_length()
        try:
            run = Run(on_bus([PYTHON, os.path.join(HERE, "interrupted_plug.py")]), start_new_session=True,
                      env={"TMPDIR": tmp})
            try:
                assert run.wait() == 0 and run.lines()[-1:] == ["plugged"], run.text()
            finally:
                stop_group(run)
            empty_within(tmp, f"attempt {attempt}\n" + run.text())
        finally:
            remove_folder(tmp)


def ctrl_c_while_starting_a_child():
    """Ctrl-C while a process waits in the vfork of a child it starts (spawning_process.py),
    the child still in its process group and stopped with it: the check holds the process
    and sends it Ctrl-C, and once the child goes on, the process ends with its line and 130."""
    tmp, work = folder_of_length(), folder_of_length()
    try:
        fifo = os.path.join(work, "fifo")
        os.mkfifo(fifo)
        run = Run([PYTHON, os.path.join(HERE, "spawning_process.py"), fifo], start_new_session=True,
                  env={"TMPDIR": tmp})
        run.wait_for_output("spawning")
        assert proc_shows(run.pid, f"task/{run.pid}/wchan", lambda wchan: wchan in VFORK_WAITS), run.text()
        reader = []

        def release_the_child_once_ctrl_c_is_pending():
            if proc_shows(run.pid, "status", lambda _: has_signal(run.pid, ("SigPnd", "ShdPnd"), signal.SIGINT)):
                reader.append(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))

        releaser = threading.Thread(target=release_the_child_once_ctrl_c_is_pending, daemon=True)
        releaser.start()
        try:
            wrong = interrupted_run(run, tmp)
        finally:
            releaser.join(LIMIT)
            for fd in reader:
                os.close(fd)
        assert wrong is None and run.interrupted, wrong or "not interrupted\n" + run.text()
        assert run.err.decode() == "spawning_process.py: stopped (Ctrl-C)\n", run.text()
    finally:
        remove_folder(tmp)
        remove_folder(work)


def demo_checkout(folder, pip="#!/bin/sh\nexit 0\n", cmake="#!/bin/sh\nexit 0\n"):
    """A checkout whose scripts/demo finds its work done: install-deps, .venv's pip and
    cmake (on PATH) that do nothing (or run the scripts given), a .venv/bin/python that is
    this Python with velto, and build-wheel/testing with velto_sim. Returns (checkout,
    PATH for the run)."""
    root = os.path.join(folder, "checkout")
    for part in ("scripts", ".venv/bin", "build-wheel", "tools"):
        os.makedirs(os.path.join(root, part))
    for script in ("demo", "virtual-display"):
        shutil.copy(os.path.join(ROOT, "scripts", script), os.path.join(root, "scripts"))
    shutil.copytree(EXAMPLES, os.path.join(root, "examples"))
    os.symlink(os.path.join(BUILD, "testing"), os.path.join(root, "build-wheel", "testing"))
    for done in ("CMakeCache.txt", ".scripts-demo-installed"):  # configured, and built once
        open(os.path.join(root, "build-wheel", done), "w").close()
    velto_dir = os.path.dirname(importlib.util.find_spec("velto").origin)
    for path, text in (("scripts/install-deps", "#!/bin/sh\nexit 0\n"), (".venv/bin/pip", pip), ("tools/cmake", cmake),
                       (".venv/bin/python", f'#!/bin/sh\nPYTHONPATH="$PYTHONPATH:{velto_dir}" exec {PYTHON} "$@"\n')):
        with open(os.path.join(root, path), "w") as script:
            script.write(text)
        os.chmod(os.path.join(root, path), 0o755)
    return root, os.path.join(root, "tools") + os.pathsep + os.environ["PATH"]


def scripts_demo_interrupted_without_display():
    """Ctrl-C on scripts/demo without a display, once the demo streams (the TMPDIR the length
    given, or short): the demo ends with its summary and status 130, the visualizer's X
    server is there until it has ended, and the server's folder is gone with the bus's."""
    length = int(sys.argv[2]) if len(sys.argv) > 2 else None
    tmp, runtime, work = folder_of_length(length), folder_of_length(), folder_of_length()
    try:
        root, path = demo_checkout(work)
        env = {"TMPDIR": tmp, "XDG_RUNTIME_DIR": runtime, "PATH": path, "PYTHONPATH": ""}
        os.environ.pop("DISPLAY", None)
        run = Run([os.path.join(root, "scripts", "demo"), "60"], start_new_session=True, env=env)
        try:
            run.wait_for_output("[ 2 s] camera", prefix=True)
            interrupt(run)
            quiet_end(run)
        finally:
            stop_group(run)
        lines = run.lines()
        assert any(line.startswith("stopped (Ctrl-C) after ") for line in lines), run.text()
        assert any(line.startswith("summary: ") for line in lines), run.text()
        assert "X connection" not in run.text() and "XIO" not in run.text(), run.text()
        empty_within(tmp, run.text())
        empty_within(runtime, run.text())
    finally:
        for folder in (tmp, runtime, work):
            remove_folder(folder)


class Terminal:
    """A command run in a terminal of its own (a pty, whose foreground process group it
    leads), its output (errors too) collected as it goes, with the time each line came.
    `type_on`: (line, keys), keys typed by the reader itself as soon as it has read line."""

    def __init__(self, command, type_on=None, **popen):
        master, slave = pty.openpty()
        env = dict(os.environ, **popen.pop("env", {}))

        def take_the_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.command = command
        self.process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                                        preexec_fn=take_the_terminal, env=env, **popen)
        os.close(slave)
        self.pid, self.master = self.process.pid, master
        self.out, self.came, self.type_on = bytearray(), {}, type_on
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: every process of the terminal has closed it
                break
            if not chunk:
                break
            self.out.extend(chunk)
            # Whole lines only: a line comes in pieces (the terminal writes its end apart),
            # and what is typed meanwhile is echoed onto it.
            for line in self.lines()[:-1] if not self.out.endswith(b"\n") else self.lines():
                self.came.setdefault(line, time.monotonic())
            if self.type_on is not None and self.type_on[0] in self.came:
                self.type(self.type_on[1])
                self.type_on = None

    def lines(self):
        return self.out.decode(errors="replace").replace("\r", "").splitlines()

    def text(self):
        return f"command: {self.command}\nterminal:\n" + "\n".join(self.lines())

    def type(self, keys):
        os.write(self.master, keys)

    def wait_for_output(self, line, limit=LIMIT):
        """The time at which the process printed `line`."""
        deadline = time.monotonic() + limit
        while line not in self.came:
            if self.process.poll() is not None and not self.reader.is_alive() or time.monotonic() > deadline:
                raise AssertionError(f"no line {line!r}\n" + self.text())
            time.sleep(0.001)
        return self.came[line]

    def wait(self, limit=LIMIT):
        try:
            code = self.process.wait(limit)
        except subprocess.TimeoutExpired:
            os.killpg(self.pid, signal.SIGKILL)
            self.process.wait()
            raise AssertionError(f"still running after {limit:g} s\n" + self.text()) from None
        self.reader.join(LIMIT)
        os.close(self.master)
        return code


# The moments after scripts/demo's "== demo" at which Ctrl-C is typed: None, by the terminal's
# reader as it reads the line (often: the script is starting the demo's process then, when
# the signal reaches the script alone), as the test sees it, 5 ms later (the virtual
# display's interpreter starting), the virtual display's start, its wait for the X server,
# the demo's imports, and the demo's start.
EARLY_MOMENTS = (None, None, None, 0.0, 0.005, 0.05, 0.1, 0.2, 0.35, 0.6)


def scripts_demo_interrupted_early():
    """Ctrl-C typed into scripts/demo's terminal without a display, at each of EARLY_MOMENTS
    after "== demo" (three times each): the demo ends with one line saying it stopped (and the
    summary, once the camera streamed) and status 130, without a traceback, and leaves nothing
    running or in TMPDIR."""
    tmp, runtime, work = folder_of_length(), folder_of_length(), folder_of_length()
    failed = []
    try:
        root, path = demo_checkout(work)
        env = {"TMPDIR": tmp, "XDG_RUNTIME_DIR": runtime, "PATH": path, "PYTHONPATH": ""}
        os.environ.pop("DISPLAY", None)
        for moment in EARLY_MOMENTS * 3:
            run = Terminal([os.path.join(root, "scripts", "demo"), "3"], env=env,
                           type_on=("== demo", b"\x03") if moment is None else None)
            try:
                started = run.wait_for_output("== demo")
                if moment is not None:
                    time.sleep(max(0.0, started + moment - time.monotonic()))
                    run.type(b"\x03")
                status = run.wait()
            finally:
                if run.process.poll() is None:
                    os.killpg(run.pid, signal.SIGKILL)
                    run.process.wait()
            after = run.lines()[run.lines().index("== demo") + 1:]
            said = [line for line in after if "stopped (Ctrl-C)" in line]
            # On a fast machine the camera may stream by then: the summary of what streamed follows.
            streamed = bool(said) and "stopped (Ctrl-C) after " in said[0]
            when = "as '== demo' was read" if moment is None else f"{moment} s after '== demo'"
            if status != 130 or len(said) != 1 or any("summary: " in line for line in after) != streamed or \
                    [line for line in after if re.search(r"Traceback|KeyboardInterrupt|Error|^\[ ?\d+ s\]", line)]:
                failed.append(f"Ctrl-C {when}: status {status}\n" + run.text())
            left = left_running()
            if left:
                failed.append(f"Ctrl-C {when}: left running {left}\n" + run.text())
            empty_within(tmp, run.text())
            empty_within(runtime, run.text())
        assert not failed, "\n\n".join(failed)
    finally:
        for folder in (tmp, runtime, work):
            remove_folder(folder)


def scripts_demo_interrupted_twice():
    """Two Ctrl-C typed into scripts/demo's terminal 50 ms apart, a second into the stream
    (three times): the demo ends at once, with its one line and status 130, without the
    summary, and leaves nothing running or in TMPDIR."""
    tmp, runtime, work = folder_of_length(), folder_of_length(), folder_of_length()
    failed = []
    try:
        root, path = demo_checkout(work)
        env = {"TMPDIR": tmp, "XDG_RUNTIME_DIR": runtime, "PATH": path, "PYTHONPATH": ""}
        os.environ.pop("DISPLAY", None)
        for _ in range(3):
            run = Terminal([os.path.join(root, "scripts", "demo"), "20"], env=env)
            try:
                deadline = time.monotonic() + LIMIT
                while not any(line.startswith("[ 1 s] camera") for line in run.lines()):
                    assert run.process.poll() is None and time.monotonic() < deadline, run.text()
                    time.sleep(0.002)
                # The second 50 ms after the terminal took the first (and sent its SIGINT),
                # which its echo shows.
                echoes = run.out.count(b"^C")
                run.type(b"\x03")
                while run.out.count(b"^C") == echoes:
                    assert run.process.poll() is None and time.monotonic() < deadline, run.text()
                    time.sleep(0.001)
                time.sleep(0.05)
                run.type(b"\x03")
                status = run.wait()
            finally:
                if run.process.poll() is None:
                    os.killpg(run.pid, signal.SIGKILL)
                    run.process.wait()
            lines = [line.replace("^C", "") for line in run.lines()]
            if status != 130 or "demo.py: stopped at once" not in lines or any("summary: " in line for line in lines):
                failed.append(f"status {status}\n" + run.text())
            left = left_running()
            if left:
                failed.append(f"left running {left}\n" + run.text())
            empty_within(tmp, run.text())
            empty_within(runtime, run.text())
        assert not failed, "\n\n".join(failed)
    finally:
        for folder in (tmp, runtime, work):
            remove_folder(folder)


# Commands of scripts/demo's start that wait, once they have said so, for the Ctrl-C the
# test types (a stand-in on PATH, or the checkout's install-deps and pip): readlink, in its
# first instruction; flock, after its folder checks; install-deps, after its port check;
# and pip, whose temporary folder is left by the signal that ends it. "venv": the virtual
# environment's making, a real one, once its pip's temporary folder is there.
WAITS = "echo 'waiting in {point}' >&2\nexec sleep 120\n"
START_POINTS = {
    "readlink": ("tools/readlink", "#!/bin/sh\n" + WAITS),
    "flock": ("tools/flock", "#!/bin/sh\n" + WAITS),
    "install-deps": ("scripts/install-deps", "#!/bin/sh\n" + WAITS),
    "pip": (".venv/bin/pip", f"#!{PYTHON}\nimport signal, sys, tempfile, time\n"
                             "signal.signal(signal.SIGINT, signal.SIG_DFL)\ntempfile.mkdtemp()\n"
                             "print('waiting in {point}', file=sys.stderr, flush=True)\ntime.sleep(120)\n"),
}


def scripts_demo_interrupted_at_its_start():
    """Ctrl-C typed into scripts/demo's terminal while a command of its start waits at
    START_POINTS[point]: the script ends with its one line and status 130, without a
    traceback, and leaves nothing in TMPDIR."""
    point = sys.argv[2]
    tmp, runtime, work = folder_of_length(), folder_of_length(), folder_of_length()
    try:
        root, path = demo_checkout(work)
        marker = f"waiting in {point}"
        if point == "venv":
            shutil.rmtree(os.path.join(root, ".venv"))
            marker = f"== making the virtual environment {os.path.join(root, '.venv')} (a few seconds)"
        else:
            where, text = START_POINTS[point]
            with open(os.path.join(root, where), "w") as script:
                script.write(text.replace("{point}", point))
            os.chmod(os.path.join(root, where), 0o755)
        run = Terminal([os.path.join(root, "scripts", "demo"), "3"],
                       env={"TMPDIR": tmp, "XDG_RUNTIME_DIR": runtime, "PATH": path, "PYTHONPATH": ""})
        try:
            run.wait_for_output(marker)
            deadline = time.monotonic() + LIMIT
            while point == "venv" and not any(name.startswith("tmp") for _, folders, _ in os.walk(tmp)
                                              for name in folders):
                assert time.monotonic() < deadline and run.process.poll() is None, "no temporary folder\n" + run.text()
                time.sleep(0.005)
            run.type(b"\x03")
            status = run.wait()
        finally:
            if run.process.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.process.wait()
        lines = run.lines()
        after = [line.replace("^C", "") for line in lines[lines.index(marker) + 1:]]
        assert status == 130, f"status {status}\n" + run.text()
        assert [line for line in after if line] == ["scripts/demo: stopped (Ctrl-C) before the demo started"], \
            run.text()
        empty_within(tmp, run.text())
    finally:
        for folder in (tmp, runtime, work):
            remove_folder(folder)


# How a build step of scripts/demo ends on Ctrl-C: as pip does while it builds (its text,
# status 1), or as it does while it starts (a KeyboardInterrupt traceback).
BUILD_STEP_ENDINGS = {
    "cancelled": 'print("ERROR: Operation cancelled by user", file=sys.stderr, flush=True)\n    sys.exit(1)',
    "traceback": "raise",
}


def scripts_demo_interrupted_building():
    """Ctrl-C while a build step of scripts/demo runs (pip, or cmake building velto_sim),
    whose tool ends as BUILD_STEP_ENDINGS says: the demo ends with its one line and status
    130, as at any other moment, without the tool's words; the demo does not start."""
    step, ending = sys.argv[2], sys.argv[3]
    work = folder_of_length()
    try:
        stand_in = (f"#!{PYTHON}\nimport sys, time\nprint('building', flush=True)\ntry:\n    time.sleep(120)\n"
                    f"except KeyboardInterrupt:\n    {BUILD_STEP_ENDINGS[ending]}\n")
        root, path = demo_checkout(work, **{step: stand_in})
        run = Run([os.path.join(root, "scripts", "demo"), "60"], start_new_session=True,
                  env={"PATH": path, "PYTHONPATH": ""})
        try:
            run.wait_for_output("building")
            interrupt(run)
            quiet_end(run)
        finally:
            stop_group(run)
        assert run.err.decode() == "scripts/demo: stopped (Ctrl-C) before the demo started\n", run.text()
        assert "== demo" not in run.lines(), run.text()
    finally:
        remove_folder(work)


SCENARIOS = {
    "two_nodes_both_roles": two_nodes_both_roles,
    "two_nodes_ports_taken": two_nodes_ports_taken,
    "two_nodes_device_killed": two_nodes_device_killed,
    "two_nodes_parent_killed": two_nodes_parent_killed,
    "two_nodes_client_device_killed": two_nodes_client_device_killed,
    "two_nodes_client_device_stopped": two_nodes_client_device_stopped,
    "two_nodes_client_alone": two_nodes_client_alone,
    "two_nodes_interrupted": two_nodes_interrupted,
    "examples_interrupted_at_every_moment": examples_interrupted_at_every_moment,
    "demo_interrupted_streaming": demo_interrupted_streaming,
    "demo_interrupted_opening": demo_interrupted_opening,
    "demo_ports_taken": demo_ports_taken,
    "camera_visualizer_runs": camera_visualizer_runs,
    "camera_visualizer_blank_picture": camera_visualizer_blank_picture,
    "camera_visualizer_visualizer_killed": lambda: visualizer_killed("camera_visualizer.py"),
    "camera_visualizer_killed": lambda: example_killed("camera_visualizer.py"),
    "demo_visualizer_killed": lambda: visualizer_killed("demo.py"),
    "demo_killed": lambda: example_killed("demo.py"),
    "readme_two_nodes_command": readme_two_nodes_command,
    "readme_two_nodes_by_hand": readme_two_nodes_by_hand,
    "readme_client_of_the_example": readme_client_of_the_example,
    "readme_visualizer": readme_visualizer,
    "readme_camera_visualizer": readme_camera_visualizer,
    # Their lines for a machine without a display, which bring Xvfb themselves.
    "readme_visualizer_headless": lambda: readme_visualizer(VISUALIZER_HEADLESS),
    "readme_visualizer_headless_interrupted": lambda: readme_visualizer(VISUALIZER_HEADLESS, interrupted=True),
    "readme_camera_visualizer_headless":
        lambda: readme_camera_visualizer("PYTHONPATH=build/python:build/testing scripts/virtual-display"),
    "readme_restart": readme_restart,
    "readme_watching_content": readme_watching_content,
    "readme_configuration_read_back": readme_configuration_read_back,
    "readme_display_records": readme_display_records,
    "readme_flashing": readme_flashing,
    "visualizer_interrupted": visualizer_interrupted,
    "visualizer_without_display": lambda: without_display("visualizer.py"),
    "camera_visualizer_without_display": lambda: without_display("camera_visualizer.py", bus=True),
    "demo_without_display": lambda: without_display("demo.py", bus=True),
    "examples_through_a_symlink": examples_through_a_symlink,
    "examples_with_a_long_tmpdir": examples_with_a_long_tmpdir,
    "simulated_camera_without_a_socket_folder": simulated_camera_without_a_socket_folder,
    "simulated_camera_with_a_full_tmpdir": simulated_camera_with_a_full_tmpdir,
    "a_picture_name_that_cannot_be_written": a_picture_name_that_cannot_be_written,
    "a_refused_picture_name_leaves_no_x_server": a_refused_picture_name_leaves_no_x_server,
    "camera_visualizer_interrupted_streaming": camera_visualizer_interrupted_streaming,
    "camera_visualizer_interrupted_waiting": camera_visualizer_interrupted_waiting,
    "simulated_camera_interrupted": simulated_camera_interrupted,
    "bus_folder_goes_whenever_ctrl_c_comes": bus_folder_goes_whenever_ctrl_c_comes,
    "ctrl_c_while_starting_a_child": ctrl_c_while_starting_a_child,
    "scripts_demo_interrupted_without_display": scripts_demo_interrupted_without_display,
    "scripts_demo_interrupted_building": scripts_demo_interrupted_building,
    "scripts_demo_interrupted_early": scripts_demo_interrupted_early,
    "scripts_demo_interrupted_twice": scripts_demo_interrupted_twice,
    "scripts_demo_interrupted_at_its_start": scripts_demo_interrupted_at_its_start,
}

def end_what_outlived(limit=ENDS_WITHIN):
    """Ends (SIGTERM, then SIGKILL) and collects every child of this process: what the
    scenario started that outlived the process that started it comes here (the subreaper),
    and so do the orphans of what is ended here, until none is left."""
    deadline = time.monotonic() + limit
    told = set()
    while True:
        with contextlib.suppress(ChildProcessError):
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        left = children(os.getpid())
        if not left:
            return
        for pid in left:
            if pid not in told or time.monotonic() > deadline:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGTERM if pid not in told else signal.SIGKILL)
                told.add(pid)
        time.sleep(0.02)


if __name__ == "__main__":
    # The subreaper of what the scenario starts: an orphan of it (an X server that xvfb-run
    # left, say) becomes this process's child, ended before this one ends.
    ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    # What the scenario starts takes Ctrl-C as from a terminal, whatever SIGINT disposition
    # the test runner was started with (a background job inherits it ignored, and so would
    # every script and interpreter started from here).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        SCENARIOS[sys.argv[1]]()
    finally:
        end_what_outlived()
    print("scenario passed")
