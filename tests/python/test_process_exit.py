"""A process ends with its main thread's status whatever its other threads are doing in the
module (remote calls and openings, replacements of the interpreter node, content updates,
waits on sinks, graph edits, a finalizer that velto runs waking after the exit handler's
limit), and a forked child ends too (also one forked from a thread that then ends): each
case runs in a process of its own (exit_cases.py)."""
import os
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from kit_process import NodeProcess, private_endpoints, stop_process

HERE = os.path.dirname(os.path.abspath(__file__))

# case, whether it talks to a device node (store 1)
CASES = [
    ("remote_calls", True),
    ("remote_openings", True),
    ("updates_in_finalization", True),
    ("nodes_at_exit", True),
    ("opening_in_exit", True),
    ("sink_waits", False),
    ("graph_edits", False),
    ("fork_graph", False),
    ("fork_graphs_at_start", False),
    ("fork_device_nodes", False),
    ("fork_node", True),
    ("fork_node_among_threads", False),
    ("fork_in_ending_threads", True),
    ("fork_stream_nodes", False),
]
RUNS = {"remote_calls": 3, "remote_openings": 8, "updates_in_finalization": 8, "nodes_at_exit": 10, "opening_in_exit": 3}
# Cases whose fault shows in some runs only: each run is PAIRED[case] processes at once on
# one processor (under the sanitizers on a loaded machine a crash came in about 1 of 40).
PAIRED = {"nodes_at_exit": 3}
# What a crash leaves on the standard error, whatever the status the process ended with (the
# main thread's may come first while another thread's report is written).
CRASH_SIGNS = ("terminate called", "AddressSanitizer", "runtime error:", "FATAL", "Fatal Python error", "SEGV",
               "Segmentation fault", "pure virtual", "exception not rethrown")


def run_case(case, *endpoints):
    command = [sys.executable, os.path.join(HERE, "helpers", "exit_cases.py"), case, *endpoints]
    if case not in PAIRED:
        return [subprocess.run(command, capture_output=True, text=True, timeout=240)]
    processor = max(os.sched_getaffinity(0))
    pair = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, {processor})) for _ in range(PAIRED[case])]
    done = []
    for process in pair:
        try:
            _, stderr = process.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            process.kill()
            _, stderr = process.communicate()
        done.append(subprocess.CompletedProcess(command, process.returncode, "", stderr))
    return done


# A fork right after a graph starts may come while its compute thread sets itself up: the
# sanitizer runtime's allocator then stays locked in the child (its own lock, not the
# module's). That case runs against the Release modules; the graph's own tests fork while
# its thread is parked inside a pass, under the sanitizers too.
RELEASE_ONLY = {"fork_graphs_at_start"}


@pytest.mark.parametrize("case, needs_node", [
    pytest.param(c, n, id=c, marks=[pytest.mark.release_modules] if c in RELEASE_ONLY else []) for c, n in CASES])
def test_the_process_ends_with_its_main_threads_status(case, needs_node):
    # The end's timing varies: the abort came at every run of remote_calls, at a third to
    # all of the runs of the other two on a loaded machine.
    runs = RUNS.get(case, 1)
    for _ in range(runs):
        if needs_node:
            with tempfile.TemporaryDirectory() as directory:
                publish, pull = private_endpoints(directory)
                with NodeProcess("device_node.py", publish, pull) as node:
                    if case in ("updates_in_finalization", "nodes_at_exit", "fork_in_ending_threads"):
                        node("churn", "Churned")
                    ended = run_case(case, publish, pull)
        else:
            ended = run_case(case)
        for done in ended:
            assert done.returncode == 3, done.stderr[-3000:]
            for sign in CRASH_SIGNS:
                assert sign not in done.stderr, done.stderr[-3000:]


# How the main thread ends, the status it ends with, and what the observer inside an
# update does meanwhile. The exit handler waits up to 10 s for it; the process then ends.
OBSERVER_ENDINGS = [
    ("blocks", "returns", 0),
    ("blocks", "exits", 3),
    ("blocks", "raises", 1),
    ("sleeps", "exits", 3),
]
END_LIMIT = 16  # seconds from the main thread's end to the process's: the handler's 10 and more


def ends_in_time(cases, arguments, before=None, told=None, limit=END_LIMIT):
    """Runs exit_cases.py with each of `arguments` (its words after the endpoints, then the
    status it ends with), each with a device node of its own (`before` sets it up), all at
    once: each process ends with its status, within `limit` seconds of its main thread's end
    and without a crash. `told` answers what a process prints before its main thread ends."""
    with tempfile.TemporaryDirectory() as directory:
        nodes, runs = [], []
        try:
            for number, words in enumerate(arguments):
                publish, pull = f"ipc://{directory}/publish{number}", f"ipc://{directory}/pull{number}"
                nodes.append(NodeProcess("device_node.py", publish, pull))
                if before:
                    before(nodes[-1])
                runs.append(subprocess.Popen(
                    [sys.executable, os.path.join(HERE, "helpers", "exit_cases.py"), cases, publish, pull, *words[:-1]],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
            ended = []
            for run, node in zip(runs, nodes):
                line = run.stdout.readline()
                while line and not line.startswith("ending "):
                    if told:
                        told(node, line)
                    line = run.stdout.readline()
                assert line, run.communicate()[1][-3000:]
                ended.append(float(line.split()[1]))
            # Looked at together: when each ends.
            took = [None] * len(runs)
            while None in took and time.monotonic() < max(ended) + limit:
                for number, run in enumerate(runs):
                    if took[number] is None and run.poll() is not None:
                        took[number] = time.monotonic() - ended[number]
                time.sleep(0.05)
            for words, run, seconds in zip(arguments, runs, took):
                if seconds is None:
                    run.kill()
                _, stderr = run.communicate()
                assert seconds is not None, f"{cases} {words} kept the process from ending: " + stderr[-2000:]
                assert run.returncode == words[-1], (words, run.returncode, stderr[-3000:])
                assert seconds < limit, (words, seconds)
                for sign in CRASH_SIGNS:
                    assert sign not in stderr, stderr[-3000:]
        finally:
            for run in runs:
                if run.poll() is None:
                    run.kill()
                    run.wait()
            for node in nodes:
                node.stop()


def test_the_end_never_waits_for_an_observer_past_the_exit_handlers_limit():
    ends_in_time("observer_at_exit", OBSERVER_ENDINGS, before=lambda node: node("churn", "Churned"))


# Where velto lets go of the proxy whose finalizer wakes after the exit handler's limit (the
# thread of the updates as its element is erased; a daemon thread closing its store or
# replacing the node; an opening on a daemon thread letting the former opening's proxies
# go), or binds one whose observer does (an update, an opening on a daemon thread), or
# converts an argument of a proxy's call that does, how the main thread ends, and the status
# it ends with.
LATE_FINALIZERS = [
    ("erase", "returns", 0),
    ("erase", "exits", 3),
    ("erase", "raises", 1),
    ("close", "exits", 3),
    ("unbound", "exits", 3),
    ("replace", "exits", 3),
    ("bind", "exits", 3),
    ("open", "exits", 3),
    ("reopen", "exits", 3),
    ("convert", "exits", 3),
]


def test_a_finalizer_that_wakes_after_the_exit_handlers_limit_lets_the_process_end():
    def tell(node, line):
        if line.startswith(("erase ", "insert ")):
            node(*line.split())

    ends_in_time("finalizer_wakes_late", LATE_FINALIZERS, before=lambda node: node("insert", "Late"), told=tell)


# Threads that open, call and close a store, that replace the node and that apply its updates
# (to a module class that gives the interpreter lock up) while the main thread ends, one of
# them inside velto from then until after the interpreter's end (the C library's exit then
# held for 3 s); alone, with a child forked meanwhile, with a signal handler calling velto.
THREE_THREADS = [("plain", 3), ("fork", 3), ("signal", 3)]


def test_threads_still_inside_velto_after_the_interpreters_end_let_the_process_end_with_its_status():
    ends_in_time("three_threads", THREE_THREADS, before=lambda node: node("churn", "Churned"), limit=END_LIMIT + 6)


def test_a_proxy_call_on_another_thread_after_the_exit_handler_is_refused_as_the_program_ends():
    with tempfile.TemporaryDirectory() as directory:
        publish, pull = private_endpoints(directory)
        with NodeProcess("device_node.py", publish, pull):
            done = run_case("proxy_calls_after_the_exit_handler", publish, pull)[0]
    assert done.returncode == 3, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1:] == [
        "refused: The program is ending: a proxy's call runs on no thread but the main one once velto's exit handler "
        "ran"], done.stdout + done.stderr[-3000:]


# The refusal is the module's own rule, not a crash that only the sanitizers would see: the
# test runs against the Release modules too (scripts/test runs only those marked there).
@pytest.mark.parametrize("modules", [pytest.param("release", marks=[pytest.mark.release_modules]), "any"])
def test_a_call_that_waited_through_the_exit_handler_is_refused_when_its_answer_comes(modules):
    # The device node is stopped while the call waits; it answers once velto's exit handler
    # has run, before the interpreter finalizes: the call goes on in none of the module's frames.
    # The call is made only once every thread of the node has stopped: a SIGSTOP takes effect
    # as each thread next runs, and on a loaded machine the node answered it before.
    with tempfile.TemporaryDirectory() as directory:
        publish, pull = private_endpoints(directory)
        with NodeProcess("device_node.py", publish, pull) as node:
            run = subprocess.Popen([sys.executable, os.path.join(HERE, "helpers", "exit_cases.py"),
                                    "call_waiting_through_the_exit_handler", publish, pull],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            said, stopped = [], False

            def wait_for(line):
                while not said or said[-1] != line:
                    said.append(run.stdout.readline())
                    assert said[-1], said + [run.communicate(timeout=60)[1][-3000:]]

            try:
                wait_for("stop the node\n")
                stopped = True
                stop_process(node.process.pid)
                run.stdin.write("stopped\n")
                run.stdin.flush()
                wait_for("exit handler ran\n")
            finally:
                if stopped:
                    os.kill(node.process.pid, signal.SIGCONT)
                if run.poll() is None and said[-1:] != ["exit handler ran\n"]:
                    run.kill()
            out, err = run.stdout.read(), run.stderr.read()  # what the lines read left in the buffer too
            run.wait(120)
    assert run.returncode == 3, err[-3000:]
    assert out.splitlines()[-1:] == [
        "outcome: refused: The program is ending: a call that waited runs on no thread but the main one once velto's "
        "exit handler ran"], out + err[-3000:]
