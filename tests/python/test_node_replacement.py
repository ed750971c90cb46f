"""The interpreter node lives as long as one of its calls runs: replaced meanwhile (from
another thread, a signal handler, a finalizer on its own message thread, a module's
attribute hooks) or ended at the program's exit, the call raises RuntimeError saying so;
calls made on the thread of its updates are answered; calls that could never be answered
(in a forked child) raise at once. Retired nodes whose message threads free each other, a store module the program
drops while it is open, and children forked while a call waits come to no harm; retired
nodes go with their threads once their observers return. Each case
runs in a process of its own (node_replacement_cases.py), with its device node in another."""
import os
import subprocess
import sys

import pytest


HERE = os.path.dirname(os.path.abspath(__file__))

CASES = [
    "open_replaced_from_another_thread",
    "open_replaced_from_a_signal_handler",
    "open_and_close_while_replaced_every_50_ms",
    "module_getattr_replaces_the_node",
    "module_setattr_replaces_the_node",
    "finalizer_on_the_message_thread_replaces_the_node",
    "finalizer_on_the_message_thread_calls_a_proxy",
    "forked_child_calls",
    "forked_before_any_call",
    "test_kit_imported_in_a_forked_child",
    "forked_children_while_a_call_waits",
    "store_module_deleted_while_open",
    "finalizers_on_two_message_threads_free_each_other",
    "replaced_while_an_observer_runs",
    "retired_nodes_go_once_their_observers_return",
]


def run_case(case):
    return subprocess.run([sys.executable, os.path.join(HERE, "helpers", "node_replacement_cases.py"), case],
                          capture_output=True, text=True, timeout=240)


@pytest.mark.parametrize("case", CASES)
def test_a_call_outlives_the_replacement_of_its_node(case):
    done = run_case(case)
    assert done.returncode == 0 and done.stdout.splitlines()[-1:] == ["done"], done.stdout + done.stderr


def test_a_daemon_thread_opening_a_store_at_exit_is_told_the_node_ended():
    done = run_case("open_in_a_daemon_thread_at_exit")
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1:] == [
        "daemon: The local node ended with the program while open_remote_node ran"], done.stdout + done.stderr


def test_calls_on_another_thread_after_the_exit_handler_are_told_the_program_ends():
    done = run_case("calls_on_another_thread_after_exit")
    assert done.returncode == 0, done.stdout + done.stderr
    outcomes = dict(line[len("after exit: "):].split(": ", 1) for line in done.stdout.splitlines()
                    if line.startswith("after exit: "))
    assert set(outcomes) == {"open_remote_node", "close_remote_node", "a proxy's call", "late bound"}, done.stdout
    for call in ("open_remote_node", "close_remote_node", "a proxy's call"):
        assert outcomes[call].startswith("RuntimeError: The program is ending: "), done.stdout + done.stderr
    # The refused opening bound nothing.
    assert outcomes["late bound"] == "False", done.stdout
