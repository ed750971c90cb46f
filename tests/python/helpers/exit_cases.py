"""Processes that end while the module is busy, one case a run: `exit_cases.py CASE
[PUBLISH PULL]`. The main thread ends with status 3 once the case is set up; the test
checks that the process ends with it, whatever the other threads are doing."""
import atexit
import ctypes
import gc
import itertools
import os
import queue
import signal
import sys
import tempfile
import threading
import time
import types
import weakref

STATUS = 3


class SleepsWhenFreed:
    def __del__(self):
        time.sleep(0.5)


def lock_given_up_in_finalization(hold):
    """An exit handler, the last to run: it leaves garbage whose finalizer sleeps, which the
    interpreter's collection frees once finalization has begun, and then holds the
    interpreter lock for `hold` seconds (in a C library call that keeps it, up to the start
    of finalization): the other threads whose waits end meanwhile wait for the lock.
    The sleep gives it to them, and the interpreter ends them."""

    def handler():
        gc.collect()
        garbage = SleepsWhenFreed()
        garbage.cycle = garbage
        del garbage
        if hold:
            ctypes.PyDLL(None).usleep(int(hold * 1_000_000))

    return handler


if sys.argv[1:2] == ["remote_openings"]:
    # Registered before velto is imported, it runs after velto's own handler.
    atexit.register(lock_given_up_in_finalization(2.0))
if sys.argv[1:2] == ["opening_in_exit"]:
    # The interpreter lock is given up once finalization has begun, while the opening is on.
    atexit.register(lock_given_up_in_finalization(0))
if sys.argv[1:2] == ["nodes_at_exit"]:
    # After velto's handler: the daemon threads go on meanwhile, and then whatever waits for
    # the interpreter lock is given it while the interpreter finalizes.
    atexit.register(lock_given_up_in_finalization(0))
    atexit.register(lambda: time.sleep(0.3))

# When the main thread ended, for the finalizers that wake after the exit handler's limit.
ended = []
# Seconds from then: the exit handler waits 10.
WAKE = 10.4
# Seconds from then to a moment after the interpreter's end, within the C library's exit
# when three_threads holds it for STATUS seconds.
WAKE_AFTER_FINALIZATION = 11.5


def sleeps_past_the_wake():
    """An exit handler, the last to run: garbage whose finalizer sleeps until after WAKE keeps
    the interpreter's end going meanwhile."""
    class Slow:
        def __del__(self):
            time.sleep(max(0.0, ended[0] + WAKE + 2.0 - time.monotonic()) if ended else 0)

    gc.collect()
    garbage = Slow()
    garbage.cycle = garbage
    del garbage


if sys.argv[1:2] == ["finalizer_wakes_late"]:
    atexit.register(sleeps_past_the_wake)

# What a daemon thread's proxy calls raised, and how many had raised when velto's exit
# handler had run.
refusals = []
if sys.argv[1:2] == ["proxy_calls_after_the_exit_handler"]:
    def refusals_after_velto():
        mark = len(refusals)
        deadline = time.monotonic() + 60
        while len(refusals) < mark + 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        print("refused:", refusals[-1] if len(refusals) > mark else None, flush=True)

    atexit.register(refusals_after_velto)

# What a daemon thread's call that waited through velto's exit handler ended in, told by an
# exit handler that runs after velto's, once the test has let the device node answer.
waited = []
if sys.argv[1:2] == ["call_waiting_through_the_exit_handler"]:
    def outcome_after_velto():
        print("exit handler ran", flush=True)  # the test lets the stopped device node go on
        deadline = time.monotonic() + 60
        while not waited and time.monotonic() < deadline:
            time.sleep(0.01)
        print("outcome:", waited[0] if waited else None, flush=True)

    atexit.register(outcome_after_velto)

# Children forked while velto's exit handler waits (three_threads "fork"), which an exit
# handler that runs after velto's waits for.
forked = []
# Set by an exit handler that runs before velto's; the second once those after it have run.
main_ended, handlers_ran = threading.Event(), threading.Event()
if sys.argv[1:2] == ["three_threads"]:
    def children_end():
        for child in forked:
            deadline = time.monotonic() + 60
            while not os.waitpid(child, os.WNOHANG)[0]:
                if time.monotonic() > deadline:
                    os.kill(child, signal.SIGKILL)
                    print("a child forked while velto's exit handler waited never ended", file=sys.stderr, flush=True)
                    os._exit(4)
                time.sleep(0.01)
        # Signal handlers run here, on the main thread, with a thread still inside velto.
        until = time.monotonic() + 0.3
        while time.monotonic() < until:
            time.sleep(0.001)
        handlers_ran.set()

    atexit.register(children_end)

import velto  # noqa: E402
import velto_sim  # noqa: E402,F401 (the remote rule of its Sample)


def daemons(count, action):
    """Starts `count` daemon threads repeating `action`; returns once each has done it once."""
    started = threading.Semaphore(0)

    def loop():
        first = True
        while True:
            try:
                action()
            except Exception:  # the interpreter node ends at exit: calls then fail
                pass
            if first:
                first = False
                started.release()

    for _ in range(count):
        threading.Thread(target=loop, daemon=True).start()
    for _ in range(count):
        if not started.acquire(timeout=60):
            sys.exit("a daemon thread never came round")


def remote_calls(publish, pull):
    velto.setup_local_node(pull, publish, 2)
    velto.open_remote_node(1, "r")
    daemons(4, lambda: velto.r.Sample.add(1, 2))


def remote_openings(publish, pull):
    """Openings that wait for stores nobody serves, openings of the device node's store,
    calls and member reads, in daemon threads while the main thread ends."""
    velto.setup_local_node(pull, publish, 2)
    velto.open_remote_node(1, "r")
    sample = velto.r.Sample
    unserved = itertools.count(7)

    def waiting_open():
        store = next(unserved)
        velto.open_remote_node(store, f"waiting{store}")

    def open_and_close():
        velto.open_remote_node(1, "again")
        velto.close_remote_node("again")

    daemons(8, waiting_open)
    daemons(2, open_and_close)
    daemons(2, lambda: sample.add(1, 2))
    daemons(2, lambda: sample.count)


def updates_in_finalization(publish, pull):
    """No exit handler ends the interpreter node: the device node's content updates (its
    elements inserted and erased all the time) come while the interpreter finalizes."""
    velto.setup_local_node(pull, publish, 2)
    velto.open_remote_node(1, "r")
    deadline = time.monotonic() + 60
    while not any(name.startswith("Churned") for name in dir(velto.r)):
        if time.monotonic() > deadline:
            sys.exit("no content update came")
        time.sleep(0.01)
    atexit._clear()
    atexit.register(lock_given_up_in_finalization(0))


def observe():
    """What the observer of a store module does on every update: gives the interpreter lock
    up, often."""
    for _ in range(10):
        time.sleep(0.0005)


class Observed(types.ModuleType):
    def __setattr__(self, name, value):
        observe()
        super().__setattr__(name, value)

    def __delattr__(self, name):
        observe()
        super().__delattr__(name)


def nodes_at_exit(publish, pull):
    """Daemon threads replace the interpreter node (most of them all the time, one now and
    then), open the device node's store, call it and close it while its content updates come
    (its elements inserted and erased all the time), each running an observer; the main thread
    ends meanwhile, and the daemon threads go on through the exit handlers."""
    sys.modules["velto.r"] = Observed("velto.r")
    velto.setup_local_node(pull, publish, 2)

    def paced(action):
        def run():
            try:
                action()
            finally:
                time.sleep(0.1)
        return run

    daemons(1, paced(lambda: velto.setup_local_node(pull, publish, 2)))
    daemons(16, lambda: velto.setup_local_node(pull, publish, 2))
    daemons(1, lambda: velto.open_remote_node(1, "r"))
    daemons(1, lambda: velto.r.Sample.add(1, 2))
    daemons(1, paced(lambda: velto.close_remote_node("r")))
    time.sleep(0.5)


def opening_in_exit(publish, pull):
    """A daemon thread opens the device node's store, whose submodule's observer gives the
    interpreter lock up, often, for a while as a proxy class is bound; the main thread ends
    meanwhile: the opening is inside the module, holding its objects, as the interpreter
    finalizes."""
    binding = threading.Event()

    class SlowToBind(types.ModuleType):
        def __setattr__(self, name, value):
            if isinstance(value, type):
                binding.set()
                for _ in range(300):
                    time.sleep(0.001)
            super().__setattr__(name, value)

    sys.modules["velto.r"] = SlowToBind("velto.r")
    velto.setup_local_node(pull, publish, 2)
    threading.Thread(target=velto.open_remote_node, args=(1, "r"), daemon=True).start()
    if not binding.wait(timeout=60):
        sys.exit("no proxy class was bound")


def proxy_calls_after_the_exit_handler(publish, pull):
    """A daemon thread calls a proxy it holds, all the time, through the end."""
    velto.setup_local_node(pull, publish, 2)
    velto.open_remote_node(1, "r")
    sample = velto.r.Sample

    def call():
        try:
            sample.add(1, 2)
        except RuntimeError as error:
            refusals.append(str(error))

    daemons(1, call)


def call_waiting_through_the_exit_handler(publish, pull):
    """A daemon thread calls the device node, which the test has stopped, and waits without
    the interpreter lock for its answer while the main thread ends and velto's exit handler
    runs; the answer comes after it (see outcome_after_velto)."""
    velto.setup_local_node(pull, publish, 2)
    velto.open_remote_node(1, "r")
    sample = velto.r.Sample
    print("stop the node", flush=True)
    sys.stdin.readline()

    def call():
        try:
            waited.append(f"answered {sample.add(1, 2)}")
        except RuntimeError as error:
            waited.append(f"refused: {error}")

    threading.Thread(target=call, daemon=True).start()
    deadline = time.monotonic() + 60
    while velto_sim.testkit.pending_calls() == 0:  # sent: the thread waits for the answer
        if time.monotonic() > deadline:
            # Refused before it was filed, or still on its way: which, and the opening's state.
            sys.exit(f"the call was never sent: it got {waited or 'nothing'}; the store is "
                     f"{'open' if velto.r.is_open() else 'closed'}")
        time.sleep(0.001)


def observer_at_exit(publish, pull, waits, ending):
    """An observer of the store module runs on the thread of the updates when the main
    thread ends (returning, by sys.exit or by an exception): it waits on a queue nobody
    feeds (`waits` "blocks") or sleeps 25 s ("sleeps")."""
    main, inside = threading.get_ident(), threading.Event()

    class Waits(types.ModuleType):
        def __setattr__(self, name, value):
            if name.startswith("Churned") and threading.get_ident() != main and not inside.is_set():
                inside.set()
                if waits == "blocks":
                    queue.Queue().get()
                else:
                    time.sleep(25)
            super().__setattr__(name, value)

    sys.modules["velto.r"] = Waits("velto.r")
    velto.setup_local_node(pull, publish, 2)
    velto.open_remote_node(1, "r")
    if not inside.wait(60):
        sys.exit("no content update came")
    print("ending", time.monotonic(), flush=True)  # the clock every process of the machine reads
    if ending == "raises":
        raise ValueError("the main thread ends by an exception")
    return ending


def three_threads(publish, pull, variant):
    """Daemon threads open, call and close the device node's store as "a", whose module class
    sleeps 0.5 ms in __setattr__ and __delattr__ (the thread of the updates runs it as the
    device node inserts and erases its elements all the time), and replace the interpreter
    node every 50 ms; the main thread ends meanwhile. The first thread other than the main one
    whose sleep in that class's code ends once the main thread has ended sleeps on there,
    inside velto, past the exit handler's limit and the interpreter's end, into the C
    library's exit, which on_exit holds for STATUS seconds: the interpreter's end stops it as
    it wakes. With variant "fork", that thread (one of the program's) first forks a child,
    which returns into velto and ends as the thread it was forked from does (an exit handler
    waits for it); with "signal", a signal handler on the main thread calls velto all the
    time, through the exit handlers too."""
    parent = os.getpid()
    late = []

    class Sleepy(types.ModuleType):
        def _observe(self):
            time.sleep(0.0005)
            thread = threading.current_thread()
            # A child forked on the thread of the updates would run its exit handlers (and its
            # held exit) as that update returns: that variant forks on a thread of the program.
            if (main_ended.is_set() and not late and os.getpid() == parent and thread is not threading.main_thread()
                    and (variant != "fork" or not isinstance(thread, threading._DummyThread))):
                late.append(threading.get_ident())
                if variant == "fork":
                    child = os.fork()
                    if child != 0:
                        forked.append(child)
                    else:
                        return
                time.sleep(max(0.0, ended[0] + WAKE_AFTER_FINALIZATION - time.monotonic()))

        def __setattr__(self, name, value):
            self._observe()
            super().__setattr__(name, value)

        def __delattr__(self, name):
            self._observe()
            super().__delattr__(name)

    sys.modules["velto.a"] = Sleepy("velto.a")
    velto.setup_local_node(pull, publish, 2)
    velto.open_remote_node(1, "a")
    sample = velto.a.Sample
    velto.close_remote_node("a")

    def loop(action, pause=0.0):
        def run():
            while os.getpid() == parent:  # a forked child's thread ends
                try:
                    action()
                except Exception:  # a replaced node's calls fail, and so do all at the end
                    pass
                time.sleep(pause)
        threading.Thread(target=run, daemon=True).start()

    def open_call_close():
        velto.open_remote_node(1, "a")
        velto.a.Sample.add(1, 2)
        velto.close_remote_node("a")

    loop(open_call_close)
    loop(lambda: velto.setup_local_node(pull, publish, 2), 0.05)
    if variant == "signal":
        def handler(*_):
            try:
                sample.add(1, 2)
                velto.open_remote_node(1, "s")
                velto.close_remote_node("s")
            except RuntimeError:
                pass

        signal.signal(signal.SIGUSR1, handler)
        main = threading.main_thread().ident
        loop(lambda: handlers_ran.is_set() or signal.pthread_kill(main, signal.SIGUSR1), 0.01)
    # The exit holds the process's destructors back while the sleeping thread wakes: on_exit
    # calls its function with the exit status, sleep(STATUS) sleeps that many seconds.
    libc = ctypes.CDLL(None)
    libc.on_exit(libc.sleep, None)
    atexit.register(main_ended.set)  # registered after velto's exit handler: it runs before it
    time.sleep(1)
    return end_main("exits")


def end_main(ending):
    print("ending", time.monotonic(), flush=True)  # the clock every process of the machine reads
    ended.append(time.monotonic())
    if ending == "raises":
        raise ValueError("the main thread ends by an exception")
    return ending


def finalizer_wakes_late(publish, pull, where, ending):
    """A weakref.finalize on a proxy runs when velto lets the proxy go: on the thread of the
    updates as the device node erases the element ("erase": the test erases it once told),
    or on a daemon thread that closes the store ("close"; "unbound": its submodule deleted
    first) or replaces the node ("replace"), whose store module is the last holder of the
    proxy, or that opens the store again ("reopen"), letting go of the proxies its submodule
    kept. Or the same code runs in an observer of the store module as a proxy is bound: by
    an update on the thread of the updates ("bind": the test inserts the element once told),
    by an opening on a daemon thread ("open"); or as a daemon thread's proxy call converts
    its argument ("convert"). It sleeps until WAKE after the main thread ended, while a
    finalizer keeps the interpreter's end going: the interpreter ends its thread when it
    wakes."""
    inside = threading.Event()

    def late():
        inside.set()
        while not ended or time.monotonic() < ended[0] + WAKE:
            time.sleep(0.01)

    class Observed(types.ModuleType):
        def __setattr__(self, name, value):
            if name == "Bound" or (where == "open" and name == "Sample"):
                late()
            super().__setattr__(name, value)

    velto.setup_local_node(pull, publish, 2)
    if where in ("bind", "open"):
        sys.modules["velto.r"] = Observed("velto.r")
    if where == "open":
        threading.Thread(target=velto.open_remote_node, args=(1, "r"), daemon=True).start()
    elif where == "convert":
        class Late:
            def __index__(self):
                late()
                return 1

        velto.open_remote_node(1, "r")
        sample = velto.r.Sample
        threading.Thread(target=lambda: sample.add(Late(), 2), daemon=True).start()
    elif where == "reopen":
        # The submodule that sys.modules keeps holds the former opening's proxies, which the
        # next opening lets go.
        velto.open_remote_node(1, "r")
        velto.close_remote_node("r")
        weakref.finalize(sys.modules["velto.r"].Sample, late)
        threading.Thread(target=velto.open_remote_node, args=(1, "r"), daemon=True).start()
    else:
        velto.open_remote_node(1, "r")
        # The submodule held by velto alone: closing the store lets its proxies go.
        del sys.modules["velto.r"]
    if where == "bind":
        print("insert Bound", flush=True)
    elif where in ("open", "reopen", "convert"):
        pass
    elif where == "erase":
        deadline = time.monotonic() + 60
        while not hasattr(velto.r, "Late"):
            if time.monotonic() > deadline:
                sys.exit("the element Late never came")
            time.sleep(0.01)
        weakref.finalize(velto.r.Late, late)
        print("erase Late", flush=True)
    else:
        weakref.finalize(velto.r.Sample, late)
        if where == "unbound":
            del velto.r  # the store is closed all the same
        action = (lambda: velto.setup_local_node(pull, publish, 2)) if where == "replace" else (
            lambda: velto.close_remote_node("r"))
        threading.Thread(target=action, daemon=True).start()
    if not inside.wait(60):
        sys.exit("the finalizer never ran")
    return end_main(ending)


def sink_waits():
    sink = velto.BufferSinkNode_camera_event_dvs_event()
    daemons(2, lambda: sink.get_events_blocking(200))


def graph_edits():
    graph = velto.graph.EventFilterGraph()
    graph.start()

    def edit():
        local = velto.graph.EventFilterGraph()
        node = local.add_filter_node("DvsEventCrop")
        local.start()
        local.stop()
        local.remove(node)

    daemons(3, edit)


def fork_child(make, check=None):
    """Makes what `make` makes, forks, and waits for the child's end (at most a minute);
    the child ends as a program does, through the interpreter's finalization. `check`
    looks at what the parent holds once the child has ended."""
    held = make()
    # Under the sanitizers a thread that starts (a compute thread setting itself up, the
    # messaging threads connecting) holds locks of their runtime that the fork gate, which
    # keeps only the allocator's out of a child, does not cover. What `make` started is let
    # settle into its idle waits first.
    time.sleep(0.5)
    child = os.fork()
    if child == 0:
        del held
        sys.exit(STATUS)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(child, os.WNOHANG)
        if done:
            if check:
                check(held)
            sys.exit(os.waitstatus_to_exitcode(status))
        time.sleep(0.05)
    os.kill(child, 9)
    sys.exit("the forked child hung at exit")


def running_graph():
    graph = velto.graph.EventFilterGraph()
    sink = velto.BufferSinkNode_camera_event_dvs_event()
    crop = graph.add_filter_node("DvsEventCrop")
    graph.connect(crop, graph.add_filter_node("DvsEventRescale"))
    graph.add_destination(crop, sink.get_input_channel())
    graph.start()
    return graph, sink


def interpreter_node(publish, pull):
    velto.setup_local_node(pull, publish, 2)
    velto.open_remote_node(1, "r")
    assert velto.r.Sample.add(1, 2) == 3


def node_among_threads():
    """The interpreter node and a device node among idle threads. The child's first join of a
    thread it lacks (the device node's) lets the C library free the cached stacks of the
    others, the interpreter node's thread's among them: that one must not be joined."""
    stop = threading.Event()
    directory = tempfile.mkdtemp()
    idle = [threading.Thread(target=stop.wait, daemon=True) for _ in range(40)]
    for thread in idle[:20]:
        thread.start()
    velto.setup_local_node(f"ipc://{directory}/a", f"ipc://{directory}/b", 2)
    hub = velto.VeltoNode(f"ipc://{directory}/c", f"ipc://{directory}/d", 1)
    for thread in idle[20:]:
        thread.start()
    return hub


def stream_nodes():
    """A streaming node bound to an ipc file and a receiving node subscribed to it."""
    directory = tempfile.mkdtemp()
    endpoint = "ipc://" + os.path.join(directory, "events")
    streamer = velto.ZMQStreamingNode_vor.Event()
    streamer.set_streamer_endpoint(endpoint)
    receiver = velto.ZMQReceivingNode_vor.Event()
    receiver.set_receiver_endpoint(endpoint)
    return streamer, receiver, os.path.join(directory, "events")


def device_nodes():
    """Three device nodes, each on endpoints of its own: the child frees every one."""
    directory = tempfile.mkdtemp()
    return [velto.VeltoNode(f"ipc://{directory}/p{i}", f"ipc://{directory}/q{i}", 1) for i in range(3)]


def fork_graphs_at_start():
    """Children forked right after a graph starts, while its compute thread takes the
    graph's lock for its first looks: each stops the graph it inherited, reads and edits it
    and ends through the interpreter's finalization. (The thread may still be setting itself
    up, which under the sanitizers leaves their allocator's lock held in the child: a child
    here starts no thread.)"""
    for _ in range(20):
        graph = velto.graph.EventFilterGraph()
        crop = graph.add_filter_node("DvsEventCrop")
        graph.start()
        child = os.fork()
        if child == 0:
            assert graph.stop() and graph.has_node(crop)
            graph.connect(crop, graph.add_filter_node("DvsEventRescale"))
            sys.exit(STATUS)
        deadline = time.monotonic() + 60
        while True:
            done, status = os.waitpid(child, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(child, 9)
                sys.exit("a child forked right after a graph started waited for its lock")
            time.sleep(0.01)
        if os.waitstatus_to_exitcode(status) != STATUS:
            sys.exit(f"a child forked right after a graph started ended with {os.waitstatus_to_exitcode(status)}")
        graph.stop()


def fork_in_ending_threads(publish, pull):
    """Children forked from a threading.Thread of a program with an interpreter node (its
    store's content updates coming all the time): the thread is the child's only one, and its
    end (returning, by sys.exit, by an exception) ends the child, with status 0 as in plain
    Python, its static objects freed by the C library's exit."""
    velto.setup_local_node(pull, publish, 2)
    velto.open_remote_node(1, "r")
    assert velto.r.Sample.add(1, 2) == 3
    endings = {"returns": lambda: None, "exits": lambda: sys.exit(5),
               "raises": lambda: (_ for _ in ()).throw(ValueError("the child's thread raises"))}
    for round_ in range(4):
        for ending, end in endings.items():
            children = []

            def fork():
                child = os.fork()
                if child == 0:
                    end()
                    return
                children.append(child)

            thread = threading.Thread(target=fork)
            thread.start()
            thread.join()
            deadline = time.monotonic() + 30
            while True:
                done, status = os.waitpid(children[0], os.WNOHANG)
                if done:
                    break
                if time.monotonic() > deadline:
                    os.kill(children[0], 9)
                    sys.exit(f"a child whose forking thread {ending} never ended")
                time.sleep(0.01)
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit(f"a child whose forking thread {ending} ended with {os.waitstatus_to_exitcode(status)}")
    assert velto.r.Sample.add(1, 2) == 3


def socket_file_kept(held):
    """The child left the parent's socket file where it is."""
    if not os.path.exists(held[2]):
        sys.exit("the forked child removed its parent's socket file")


CASES = {
    "fork_stream_nodes": lambda: fork_child(stream_nodes, socket_file_kept),
    "remote_calls": remote_calls,
    "proxy_calls_after_the_exit_handler": proxy_calls_after_the_exit_handler,
    "observer_at_exit": observer_at_exit,
    "finalizer_wakes_late": finalizer_wakes_late,
    "three_threads": three_threads,
    "remote_openings": remote_openings,
    "updates_in_finalization": updates_in_finalization,
    "nodes_at_exit": nodes_at_exit,
    "opening_in_exit": opening_in_exit,
    "sink_waits": sink_waits,
    "graph_edits": graph_edits,
    "fork_graph": lambda: fork_child(running_graph),
    "fork_graphs_at_start": fork_graphs_at_start,
    "fork_device_nodes": lambda: fork_child(device_nodes),
    "fork_node": lambda publish, pull: fork_child(lambda: interpreter_node(publish, pull)),
    "fork_node_among_threads": lambda: fork_child(node_among_threads),
    "fork_in_ending_threads": fork_in_ending_threads,
    "call_waiting_through_the_exit_handler": call_waiting_through_the_exit_handler,
}

if __name__ == "__main__":
    # A case may end by returning from the main module, with status 0.
    if CASES[sys.argv[1]](*sys.argv[2:]) != "returns":
        sys.exit(STATUS)
