"""The interpreter node replaced, or ended, while one of its own calls runs, calls made on
the thread of its updates, calls that can never be answered (in a forked child), and what the
program drops or forks meanwhile: each case runs in a process of its own, with a device node
(store 1, device_node.py) in another, and ends with status 0 when everything it checks
holds. Run as: node_replacement_cases.py CASE."""
import atexit
import gc
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import types
import weakref

CASE = sys.argv[1]
LIMIT = 30.0  # seconds for any one thing a case waits for
daemon_done = threading.Event()
daemon_outcome = {}
device_node = []

if CASE == "open_in_a_daemon_thread_at_exit":
    # Registered before velto is imported, these run after velto's own exit handler: the
    # device node ends last.
    atexit.register(lambda: [node.stop() for node in device_node])

    def after_velto():
        if not daemon_done.wait(LIMIT):
            print("open_remote_node still waits in the daemon thread", flush=True)
            os._exit(3)
        print("daemon:", daemon_outcome.get("error"), flush=True)

    atexit.register(after_velto)

if CASE == "calls_on_another_thread_after_exit":
    atexit.register(lambda: [node.stop() for node in device_node])

    def calls_after_velto():
        """On a thread of its own, once velto's exit handler ran: each call must be refused
        as the program's end, and do nothing."""
        def calls():
            for name, action in (
                    ("open_remote_node", lambda: velto.open_remote_node(1, "late")),
                    ("close_remote_node", lambda: velto.close_remote_node("dev")),
                    ("a proxy's call", lambda: at_exit["sample"].add(1, 2))):
                try:
                    action()
                    outcome = "answered"
                except Exception as error:
                    outcome = f"{type(error).__name__}: {error}"
                print(f"after exit: {name}: {outcome}", flush=True)
            print(f"after exit: late bound: {hasattr(velto, 'late')}", flush=True)

        thread = threading.Thread(target=calls)
        thread.start()
        thread.join(LIMIT)
        if thread.is_alive():
            print("after exit: calls: still running", flush=True)
            os._exit(3)

    atexit.register(calls_after_velto)
at_exit = {}

import velto  # noqa: E402
from kit_process import NodeProcess, private_endpoints, stop_process  # noqa: E402

# One case imports the test kit in its forked child only.
if CASE != "test_kit_imported_in_a_forked_child":
    import velto_sim  # noqa: E402

    testkit = velto_sim.testkit
INTERPRETER_ID = 2
REPLACED = "The local node was replaced by setup_local_node while {} ran"
ENDED = "The local node ended with the program while open_remote_node ran"
FORKED = ("This process is a forked child of the one that set up the local node: the node's messaging threads do "
          "not run here, so nothing can be sent or answered through it; call setup_local_node in this process first")


def eventually(condition, what):
    deadline = time.monotonic() + LIMIT
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.01)


def raises(action, text):
    """Runs action, which must raise RuntimeError with exactly that text."""
    try:
        action()
    except RuntimeError as error:
        assert str(error) == text, (str(error), text)
        return
    raise AssertionError(f"no RuntimeError({text!r})")


def wait_child(child):
    """The exit status of a forked child, which must end within a minute."""
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(child, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            raise AssertionError("the forked child waited")
        time.sleep(0.05)


class Cases:
    def __init__(self, device):
        self.device = device

    def setup(self):
        velto.setup_local_node(self.device.pull, self.device.publish, INTERPRETER_ID)

    def opened(self, name="dev"):
        """A fresh interpreter node with the device node opened as velto.<name>."""
        self.setup()
        velto.open_remote_node(1, name)
        return getattr(velto, name)

    def works(self, name="fresh"):
        """The current node opens, calls and closes the device node."""
        velto.open_remote_node(1, name)
        assert getattr(velto, name).Sample.add(1, 2) == 3
        velto.close_remote_node(name)

    def connected(self):
        """A fresh interpreter node that has reached the device node, with no store open:
        nothing but the node holds its link, and no call is pending (on a loaded machine an
        opening may have asked for the content again, and those answers come later)."""
        self.opened()
        velto.close_remote_node("dev")
        eventually(lambda: testkit.pending_calls() == 0, "the answers to the opening's requests")

    def in_the_wait(self):
        """Until open_remote_node of a store nobody serves (7) waits for its content."""
        eventually(lambda: testkit.pending_calls() > 0, "the content request")

    def open_replaced_from_another_thread(self):
        testkit.set_time_limits(10, 3600, LIMIT)
        self.connected()
        outcome = {}

        def opener():
            try:
                velto.open_remote_node(7, "never")
            except RuntimeError as error:
                outcome["error"] = str(error)

        thread = threading.Thread(target=opener, daemon=True)
        thread.start()
        self.in_the_wait()
        self.setup()
        thread.join(LIMIT)
        assert not thread.is_alive(), "open_remote_node went on waiting after its node was replaced"
        assert outcome.get("error") == REPLACED.format("open_remote_node"), outcome
        assert not hasattr(velto, "never")
        self.works()

    def open_replaced_from_a_signal_handler(self):
        testkit.set_time_limits(10, 3600, LIMIT)
        self.connected()
        signal.signal(signal.SIGUSR1, lambda *_: self.setup())
        main = threading.get_ident()

        def kick():
            self.in_the_wait()
            signal.pthread_kill(main, signal.SIGUSR1)

        threading.Thread(target=kick, daemon=True).start()
        start = time.monotonic()
        raises(lambda: velto.open_remote_node(7, "never"), REPLACED.format("open_remote_node"))
        assert time.monotonic() - start < LIMIT
        signal.signal(signal.SIGUSR1, signal.SIG_DFL)
        assert not hasattr(velto, "never")
        self.works()

    def open_in_a_daemon_thread_at_exit(self):
        testkit.set_time_limits(10, 3600, LIMIT)
        self.connected()

        def opener():
            try:
                velto.open_remote_node(7, "never")
            except RuntimeError as error:
                daemon_outcome["error"] = str(error)
            daemon_done.set()

        threading.Thread(target=opener, daemon=True).start()
        self.in_the_wait()
        # The program ends here: velto's exit handler ends the node under the waiting call.

    def calls_on_another_thread_after_exit(self):
        at_exit["sample"] = self.opened().Sample
        assert at_exit["sample"].add(1, 2) == 3
        # The program ends here; the calls come after velto's exit handler.

    def open_and_close_while_replaced_every_50_ms(self):
        testkit.set_time_limits(10, 3600, 5)
        self.setup()
        allowed = {REPLACED.format("open_remote_node"), REPLACED.format("close_remote_node"),
                   "Specified name doesen't exists!"}
        stop, unexpected, opened = threading.Event(), [], []

        def cycle():
            while not stop.is_set():
                try:
                    velto.open_remote_node(1, "cycled")
                    opened.append(1)
                    velto.close_remote_node("cycled")
                except RuntimeError as error:
                    # A fresh node may not reach the store yet.
                    if str(error) not in allowed and not str(error).startswith("Store with ID: 1 "):
                        unexpected.append(str(error))

        thread = threading.Thread(target=cycle)
        thread.start()
        try:
            deadline = time.monotonic() + 4
            while time.monotonic() < deadline and not unexpected:
                self.setup()
                time.sleep(0.05)
        finally:
            stop.set()
            thread.join(LIMIT)
        assert not thread.is_alive()
        assert not unexpected, unexpected
        self.setup()
        self.works("cycled")

    def module_getattr_replaces_the_node(self):
        testkit.set_time_limits(10, 3600, 5)
        fired = []

        def hook(name):
            if name in trigger and not fired:
                fired.append(name)
                self.setup()
            raise AttributeError(name)

        # The name's look-up before the wait; the look-up of a submodule the program took
        # away itself; close_remote_node's look-ups, of a missing name and of a deleted one.
        calls = [
            ("fresh", lambda: velto.open_remote_node(1, "fresh"), "open_remote_node"),
            ("dev", lambda: velto.open_remote_node(1, "other"), "open_remote_node"),
            ("missing", lambda: velto.close_remote_node("missing"), "close_remote_node"),
            ("dev", lambda: velto.close_remote_node("dev"), "close_remote_node"),
        ]
        for name, call, function in calls:
            self.opened()
            del velto.dev
            trigger = {name}
            fired.clear()
            velto.__getattr__ = hook
            try:
                raises(call, REPLACED.format(function))
            finally:
                del velto.__getattr__
            assert fired == [name], (name, fired)
            self.works()

    def module_setattr_replaces_the_node(self):
        testkit.set_time_limits(10, 3600, 5)
        fired = []

        class Hooked(types.ModuleType):
            def __setattr__(self, name, value):
                if name in trigger and not fired:
                    fired.append(name)
                    cases.setup()
                super().__setattr__(name, value)

        cases = self
        # The store module bound on velto; the store module's own attributes (velto.<name>
        # made beforehand as a module of that class): its text, is_open, an element.
        for name in ("hooked", "__doc__", "is_open", "Sample"):
            self.setup()
            trigger, store = {name}, f"store_{len(fired)}_{name.strip('_').lower()}"
            fired.clear()
            if name == "hooked":
                store = "hooked"
                velto.__class__ = Hooked
            else:
                sys.modules["velto." + store] = Hooked("velto." + store)
            try:
                raises(lambda: velto.open_remote_node(1, store), REPLACED.format("open_remote_node"))
            finally:
                velto.__class__ = types.ModuleType
                sys.modules.pop("velto." + store, None)
            assert fired == [name], (name, fired)
            assert not hasattr(velto, store), store
            self.works()

    def finalizer_on_the_message_thread_replaces_the_node(self):
        store = self.opened()
        self.device("insert", "Second")
        eventually(lambda: hasattr(store, "Second"), "the inserted element")
        fired, seen = threading.Event(), {}

        def reopened():
            velto.close_remote_node("dev")
            velto.open_remote_node(1, "inner")
            return velto.inner.Sample.add(2, 2)

        def gone():
            seen["thread"] = threading.get_ident()
            self.setup()
            fired.set()

        weakref.finalize(store.Second, gone)
        self.device("erase", "Second")
        assert fired.wait(LIMIT), "the finalizer did not run"
        assert seen["thread"] != threading.main_thread().ident
        assert not hasattr(velto, "dev")
        self.works()

    def finalizer_on_the_message_thread_calls_a_proxy(self):
        """A finalizer that an update runs, on the thread of the updates, calls, reads, and
        opens the device node's store anew: each is answered (the answers come on the node's
        message thread), and the updates go on after it."""
        store = self.opened()
        sample = store.Sample
        self.device("insert", "Second")
        eventually(lambda: hasattr(store, "Second"), "the inserted element")
        fired, seen = threading.Event(), {}

        def reopened():
            velto.close_remote_node("dev")
            velto.open_remote_node(1, "inner")
            return velto.inner.Sample.add(2, 2)

        def gone():
            seen["thread"] = threading.get_ident()
            for what, action in (("call", lambda: sample.add(1, 2)), ("read", lambda: sample.count),
                                 ("open", reopened)):
                start = time.monotonic()
                try:
                    seen[what] = action()
                except RuntimeError as error:
                    seen[what] = str(error)
                seen[what + " seconds"] = time.monotonic() - start
            fired.set()

        weakref.finalize(store.Second, gone)
        self.device("erase", "Second")
        assert fired.wait(LIMIT), "the finalizer's calls did not end"
        assert seen["thread"] != threading.main_thread().ident
        assert (seen["call"], seen["read"], seen["open"]) == (3, 0, 4), seen
        assert max(seen[what + " seconds"] for what in ("call", "read", "open")) < 5, seen
        self.device("insert", "Third")
        eventually(lambda: hasattr(velto.inner, "Third"), "the next update")
        assert velto.inner.Sample.add(2, 3) == 5

    def store_module_deleted_while_open(self):
        """The program drops every reference of its own to an open store's module: the
        node's content updates still bind and unbind there, and the next opening under that
        name closes the store and lets the module go."""
        self.opened()
        module = weakref.ref(sys.modules["velto.dev"])
        del velto.dev
        del sys.modules["velto.dev"]
        gc.collect()
        for name in ("Second", "Third"):
            self.device("insert", name)
            eventually(lambda: hasattr(module(), name), "the inserted element")
            self.device("erase", name)
            eventually(lambda: not hasattr(module(), name), "the erased element")
        self.works("dev")
        gc.collect()
        assert module() is None, "the closed store's module was kept"

    def finalizers_on_two_message_threads_free_each_other(self):
        """A finalizer F1 on node X's message thread replaces the node (Y) and opens the store
        there; a finalizer F2 on Y's message thread replaces the node again, which frees X and
        waits for X's thread (in F1); F1 goes on making module calls, each of which frees
        the retired nodes no call holds. Neither thread may wait for the other."""
        store = self.opened()
        self.device("insert", "Second")
        self.device("insert", "Third")
        eventually(lambda: hasattr(store, "Second") and hasattr(store, "Third"), "the inserted elements")
        f1_opened, f2_began, f1_done, f2_done, seen = (threading.Event(), threading.Event(), threading.Event(),
                                                       threading.Event(), {})

        def f2():
            try:
                f2_began.set()
                self.setup()
                seen["f2"] = "replaced"
            except Exception as error:  # noqa: BLE001 - reported below
                seen["f2"] = repr(error)
            finally:
                f2_done.set()

        def f1():
            try:
                self.setup()
                velto.open_remote_node(1, "dev")
                weakref.finalize(velto.dev.Third, f2)
                f1_opened.set()
                assert f2_began.wait(LIMIT), "F2 did not run"
                # Y's submodule goes as F2 retires Y; then F2 frees X and waits for this
                # thread, while each call here frees what it may.
                eventually(lambda: not hasattr(velto, "dev"), "Y retired")
                deadline = time.monotonic() + 1
                while time.monotonic() < deadline:
                    try:
                        velto.close_remote_node("missing")
                    except RuntimeError:
                        pass
                    time.sleep(0.01)
                seen["f1"] = "called"
            except BaseException as error:  # noqa: BLE001 - reported below
                seen["f1"] = repr(error)
            finally:
                f1_done.set()

        weakref.finalize(store.Second, f1)
        del store
        self.device("erase", "Second")
        assert f1_opened.wait(LIMIT), seen
        self.device("erase", "Third")
        for done, what in ((f1_done, "F1"), (f2_done, "F2")):
            if not done.wait(LIMIT):
                print(what, "never ended: the two message threads wait for each other", flush=True)
                os._exit(3)
        assert seen == {"f1": "called", "f2": "replaced"}, seen
        self.works()

    def forked_children_while_a_call_waits(self):
        """Children forked while another thread waits in a remote call (its device node
        stopped) set up their own node, call it, and end through the interpreter's
        finalization."""
        testkit.set_time_limits(LIMIT, LIMIT * 4, LIMIT)
        sample = self.opened().Sample
        second = tempfile.mkdtemp()
        other = NodeProcess("device_node.py", *private_endpoints(second))
        outcome = {}

        def call():
            try:
                outcome["result"] = sample.add(1, 2)
            except Exception as error:  # noqa: BLE001 - reported below
                outcome["result"] = repr(error)

        def child_of_the_fork(node_id):
            child = os.fork()
            if child == 0:
                velto.setup_local_node(other.pull, other.publish, node_id)
                velto.open_remote_node(1, "own")
                sys.exit(0 if velto.own.Sample.add(2, 2) == 4 else 4)
            return wait_child(child)

        stop_process(self.device.process.pid)
        caller = threading.Thread(target=call, daemon=True)
        caller.start()
        eventually(lambda: testkit.pending_calls() > 0, "the call to the stopped node")
        # The sanitizer runtime's allocator is not fork-safe while another thread allocates:
        # the caller is let settle into its wait first.
        time.sleep(0.5)
        statuses = [child_of_the_fork(node_id) for node_id in (3, 4, 5)]
        os.kill(self.device.process.pid, signal.SIGCONT)
        caller.join(LIMIT)
        assert statuses == [0, 0, 0], statuses
        assert outcome.get("result") == 3, outcome
        other.stop()
        shutil.rmtree(second)

    def forked_before_any_call(self):
        """A child forked before any call of the test kit's proxies: the proxy it inherited
        refuses at once, and those of its own node's store answer."""
        testkit.set_time_limits(LIMIT, LIMIT, LIMIT)
        sample = self.opened().Sample
        second = tempfile.mkdtemp()
        other = NodeProcess("device_node.py", *private_endpoints(second))
        # The sanitizer runtime's allocator is not fork-safe while another thread allocates:
        # the node's threads are let settle into their idle waits first.
        time.sleep(0.5)
        child = os.fork()
        if child == 0:
            start = time.monotonic()
            raises(lambda: sample.add(1, 2), FORKED)
            assert time.monotonic() - start < 5, time.monotonic() - start
            velto.setup_local_node(other.pull, other.publish, 3)
            velto.open_remote_node(1, "own")
            sys.exit(0 if velto.own.Sample.add(2, 2) == 4 else 4)
        assert wait_child(child) == 0
        assert sample.add(2, 3) == 5
        other.stop()
        shutil.rmtree(second)

    def test_kit_imported_in_a_forked_child(self):
        """The test kit imported for the first time in a forked child of a process whose
        node was set up: the proxies of the child's own node answer."""
        self.setup()
        time.sleep(0.5)  # the node's threads in their idle waits, as above
        child = os.fork()
        if child == 0:
            import velto_sim  # noqa: F401 - its rules bind the store's Sample
            velto.setup_local_node(self.device.pull, self.device.publish, 3)
            velto.open_remote_node(1, "own")
            sys.exit(0 if velto.own.Sample.add(2, 2) == 4 else 4)
        assert wait_child(child) == 0

    def forked_child_calls(self):
        store = self.opened()
        sample = store.Sample
        assert sample.add(1, 2) == 3
        # The sanitizer runtime's allocator is not fork-safe while another thread allocates:
        # the node's threads are let settle into their idle waits first.
        time.sleep(0.5)
        child = os.fork()
        if child == 0:
            status = 0
            for action in (lambda: sample.add(1, 2), lambda: sample.count, lambda: setattr(sample, "count", 4),
                           lambda: velto.open_remote_node(7, "in_child")):
                start = time.monotonic()
                try:
                    action()
                    print("answered in the child", flush=True)
                    status = 4
                except RuntimeError as error:
                    if str(error) != FORKED or time.monotonic() - start > 5:
                        print("child:", error, time.monotonic() - start, flush=True)
                        status = 5
            sys.exit(status)
        assert wait_child(child) == 0
        assert sample.add(2, 3) == 5

    def replaced_while_an_observer_runs(self):
        """The thread of the updates is inside an observer that sleeps 8 s: setup_local_node
        replaces the node at once, the former node's thread ends by itself once the observer
        returns, and the nodes made after it are freed as usual."""
        main, inside, returned = threading.get_ident(), threading.Event(), threading.Event()

        class Slow(types.ModuleType):
            def __setattr__(self, name, value):
                if name == "Slow0" and threading.get_ident() != main:
                    inside.set()
                    time.sleep(8)
                    returned.set()
                super().__setattr__(name, value)

        sys.modules["velto.dev"] = Slow("velto.dev")
        self.opened()
        self.device("insert", "Slow0")
        assert inside.wait(LIMIT), "the observer never ran"
        start = time.monotonic()
        self.setup()
        took = time.monotonic() - start
        assert not returned.is_set() and took < 3, f"the replacement took {took:.1f} s"
        self.works()
        assert returned.wait(LIMIT), "the observer never returned"
        for i in range(3):
            self.setup()
            self.works(f"after{i}")
        del sys.modules["velto.dev"]

    def retired_nodes_go_once_their_observers_return(self):
        """Nodes replaced one after another while their threads of the updates are inside an
        observer that waits: once the observers return, the retired nodes go with their
        threads, no module call made meanwhile."""
        main, current, go = threading.get_ident(), [None], threading.Event()
        inside = threading.Semaphore(0)

        class Waits(types.ModuleType):
            def __setattr__(self, name, value):
                if name == current[0] and threading.get_ident() != main:
                    inside.release()
                    go.wait()
                super().__setattr__(name, value)

        def threads():
            return len(os.listdir("/proc/self/task"))

        sys.modules["velto.dev"] = Waits("velto.dev")
        self.opened()
        velto.close_remote_node("dev")
        start = threads()
        for round_ in range(20):
            current[0] = f"Waits{round_}"
            self.opened()
            self.device("insert", current[0])
            assert inside.acquire(timeout=LIMIT), f"observer {round_} never ran"
        self.setup()
        kept = threads()
        go.set()
        deadline = time.monotonic() + LIMIT
        while threads() > start and time.monotonic() < deadline:
            time.sleep(0.05)
        assert threads() <= start, f"{threads()} threads once the observers returned, {start} before, {kept} while " \
                                   "they waited"
        self.works()
        del sys.modules["velto.dev"]


if __name__ == "__main__":
    # Removed at the exit of this process only, not of its forked children.
    directory, parent = tempfile.mkdtemp(), os.getpid()
    atexit.register(lambda: os.getpid() == parent and shutil.rmtree(directory, ignore_errors=True))
    device_node.append(NodeProcess("device_node.py", *private_endpoints(directory)))
    getattr(Cases(device_node[0]), CASE)()
    print("done", flush=True)
    if CASE not in ("open_in_a_daemon_thread_at_exit", "calls_on_another_thread_after_exit"):
        device_node.pop().stop()
