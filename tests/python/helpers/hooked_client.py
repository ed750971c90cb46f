"""Runs each case of Python code that velto runs while it binds a store (hook points) and what
that code does there (actions) in a child process forked for the case, whose interpreter
node (an id of its own) starts with no proxy class bound. As kit_process.serve takes
commands:

- "case PATH POINT K ACTION EXPECTED": forks the child, which sets up its node and
  - PATH "open": opens store 1 as "a" with the hook armed;
  - PATH "update": opens store 1 as "a" (its store then holds no Sample), arms the hook,
    marks "opened", reads a line (the names the store will hold, and the last to come),
    marks "waiting" and waits, the test then inserting two Samples in the store, the second
    in an update of its own, until the last is bound, or the opening ended; collections
    count up to the last one's binding;
  - PATH "remove": the same, the test erasing a Sample of the store instead, until it is gone;
  - PATH "setup": opens store 1 as "a", arms the hook and replaces the node with
    setup_local_node, whose retirement of the former node takes "a" away;
  the hook fires at the K-th time POINT runs on the thread that binds: "setattr" (before
  the write) and "setattr_after" (after it) in the submodule's module class's __setattr__,
  "getattr" in its __getattr__, "delattr" in its __delattr__, "root_getattr" and
  "root_setattr" in velto's, "root_getattribute" and "root_delattr" in velto's as it looks
  "a" up and takes it away, "gc" in a callback of the collector (threshold 1), "finalizer"
  when a proxy of an earlier opening of "a" is let go (open), the erased element's (remove)
  or one of the replaced node's opening (setup: its submodule is not in sys.modules, so that
  it goes with the binding). There it does ACTION: "close", "reopen", "replace" (the
  node, by setup_local_node), "replace_reopen", "other" (opens store 3 as "b"), "fork" (a
  child that checks that a refused open_remote_node leaves the openings it inherited) or
  "exit" (sys.exit(3)). A submodule of a replaced node that "a" still holds as the action
  closes or reopens it is no opening of the current node's: the program takes it away itself. EXPECTED is the JSON of the names of stores 1 and 3. The child
  marks "outcome <JSON>": whether the hook fired, what the outer call and the action
  raised, and every fault found in the end state; the command's result is the child's
  exit status;
- "lookup CALL ERROR": in a child, velto's module class raises ERROR ("exit": SystemExit,
  "interrupt": KeyboardInterrupt, "error": ValueError) as CALL ("open", "close", "setup")
  looks a name up; marks "outcome <JSON>", the name of what the call raised."""
import gc
import json
import os
import signal
import sys
import threading
import time
import traceback
import types
import weakref

import velto
import velto_sim
from kit_process import endpoints, mark, serve

testkit = velto_sim.testkit
publish, pull = endpoints()
LIMIT = 30
CASE_LIMIT = 45  # seconds, within the test's wait for an outcome
cases = [0]


def error_text(error):
    return f"{type(error).__name__}: {error}"


def element_names(module):
    return sorted(n for n in vars(module).copy() if not n.startswith("__") and n != "is_open")


def faults_of(name, expected):
    """What is wrong with velto.<name> (or the module kept under its name) against the names
    of its store: open, it holds them all and nothing else, each answering; ended, it says
    so and each proxy refuses."""
    module = sys.modules.get("velto." + name)
    bound = getattr(velto, name, None) if name in vars(velto) else None
    if module is None:
        return [] if bound is None else [f"{name}: bound but not in sys.modules"]
    if bound is not None and bound is not module:
        return [f"{name}: velto.{name} is not sys.modules' module"]
    names = element_names(module)
    if "is_open" not in vars(module) and bound is None:
        # An opening that failed before it bound anything leaves the program's module as it was.
        return [f"{name}: holds {names} without is_open"] if names else []
    try:
        is_open = module.is_open()
    except RuntimeError as error:
        is_open = None if "no longer exists" in str(error) else error_text(error)
    except Exception as error:
        is_open = error_text(error)
    if is_open is True:
        faults = [] if bound is not None else [f"{name}: open but not bound in velto"]
        if set(names) != set(expected):
            faults.append(f"{name}: holds {names}, its store {sorted(expected)}")
        for element in names:
            if element == "DeviceController":
                continue
            try:
                if getattr(module, element).add(1, 2) != 3:
                    faults.append(f"{name}.{element}: wrong answer")
            except Exception as error:
                faults.append(f"{name}.{element}: {error_text(error)}")
        return faults
    if is_open not in (False, None):
        return [f"{name}: is_open() gave {is_open!r}"]
    faults = []
    for element in names:
        if element == "DeviceController":
            continue
        try:
            getattr(module, element).add(1, 2)
            faults.append(f"{name}.{element}: answers in an ended opening")
        except RuntimeError:
            pass
        except Exception as error:
            faults.append(f"{name}.{element}: {error_text(error)}")
    return faults


class Reached:
    """Set once; its waiter blocks in one call on a lock, making no object the collector tracks
    on its way there (an Event's wait does), so that its thread starts no collection."""

    def __init__(self):
        self.flag = False
        self.lock = threading.Lock()
        self.lock.acquire()

    def set(self):
        if not self.flag:
            self.flag = True
            self.lock.release()

    def is_set(self):
        return self.flag

    def wait(self, limit):
        self.lock.acquire(True, limit)


class Case:
    def __init__(self, path, point, k, action, node_id):
        self.point, self.k, self.action = point, int(k), action
        self.node_id = node_id
        self.count = 0  # how many times POINT ran on the thread that binds
        self.elsewhere = 0  # collections on other threads meanwhile
        self.armed = False
        self.fired = False
        # The main thread binds an opening or retires a node, the thread of the updates an update.
        self.main, self.on_main = threading.get_ident(), path in ("open", "setup")
        self.path = path
        self.action_error = None
        self.forked = None
        self.thread = None  # the thread the hook fired on
        self.acted = False
        self.name_bound = None  # whether velto bound "a" as the hook acted
        # The update's last element: once the binder set it or took it away (or the hook acted),
        # collections no longer count, whose number would then depend on when the main thread,
        # waiting on `reached` until then, looks.
        self.last = None
        self.reached = Reached()

    def hit(self, point):
        """Whether the hook fires here: the K-th time POINT runs on the thread that binds."""
        if not self.armed or point != self.point or (point == "gc" and self.reached.is_set()):
            return False
        if (threading.get_ident() == self.main) != self.on_main:
            self.elsewhere += point == "gc"
            return False
        self.count += 1
        if self.fired or self.count != self.k:
            return False
        self.fired = True
        self.thread = threading.get_ident()
        return True

    def act(self):
        action = self.action
        self.name_bound = "a" in vars(velto)
        try:
            if action == "exit":
                sys.exit(3)
            if action in ("close", "reopen"):
                self.close()
            if action in ("replace", "replace_reopen"):
                velto.setup_local_node(pull, publish, self.node_id + 50)
            if action in ("reopen", "replace_reopen"):
                self.take_former_away()
                velto.open_remote_node(1, "a")
            if action == "other":
                velto.open_remote_node(3, "b")
            if action == "fork":
                self.fork()
        except SystemExit:
            raise
        except Exception as error:
            self.action_error = error_text(error)
        finally:
            self.acted = True
            self.reached.set()

    def close(self):
        try:
            velto.close_remote_node("a")
        except RuntimeError:
            if not self.take_former_away():
                raise

    def take_former_away(self):
        """Takes "a" away where it holds a replaced node's submodule (setup), as a program
        would, with no module class's code; whether it did."""
        module = vars(velto).get("a")
        if self.path != "setup" or module is None:
            return False
        try:
            if module.is_open():
                return False
        except RuntimeError:  # its node no longer exists
            pass
        del vars(velto)["a"]
        return True

    def settled(self):
        """Whether the thread the hook fired on is done with what it ran: it acted and waits,
        outside Python code (a thread in a binding holds the interpreter lock but where it
        runs Python code)."""
        return not self.fired or (self.acted and self.thread not in sys._current_frames())

    def fork(self):
        bound = "a" in vars(velto)
        child = os.fork()
        if child == 0:
            status = 0
            try:
                try:
                    velto.open_remote_node(1, "z")
                    status = 2
                except RuntimeError as error:
                    if "forked child" not in str(error):
                        status = 3
                if ("a" in vars(velto)) != bound:
                    status = 4
                if bound:
                    try:
                        self.close()
                    except RuntimeError:
                        status = 5
            except BaseException:
                status = 6
            os._exit(status)
        _, status = os.waitpid(child, 0)
        self.forked = os.waitstatus_to_exitcode(status)


def install(case):
    """The hooks: in the submodule's class, in velto's, as a collector callback."""
    class Hooked(types.ModuleType):
        def __setattr__(self, name, value):
            if case.hit("setattr"):
                case.act()
            super().__setattr__(name, value)
            if case.hit("setattr_after"):
                case.act()
            if name == case.last:
                case.reached.set()

        def __getattr__(self, name):
            if case.hit("getattr"):
                case.act()
            raise AttributeError(name)

        def __delattr__(self, name):
            if case.hit("delattr"):
                case.act()
            super().__delattr__(name)
            if name == case.last:
                case.reached.set()

    class Root(types.ModuleType):
        def __setattr__(self, name, value):
            if case.hit("root_setattr"):
                case.act()
            super().__setattr__(name, value)

        def __delattr__(self, name):
            if name == "a" and case.hit("root_delattr"):
                case.act()
            super().__delattr__(name)

        def __getattr__(self, name):
            if case.hit("root_getattr"):
                case.act()
            raise AttributeError(name)

    class Looked(Root):
        def __getattribute__(self, name):
            if name == "a" and case.hit("root_getattribute"):
                case.act()
            return super().__getattribute__(name)

    # Every attribute of velto goes through __getattribute__: only where the case needs it.
    velto.__class__ = Looked if case.point == "root_getattribute" else Root
    sys.modules.pop("velto.a", None)
    sys.modules["velto.a"] = Hooked("velto.a")

    def collected(phase, _info):
        if phase == "start" and case.hit("gc"):
            case.act()

    gc.callbacks.append(collected)
    gc.set_threshold(1)


def finalizers(case, module):
    """Each proxy of module acting when let go."""
    for name in element_names(module):
        weakref.finalize(getattr(module, name), lambda: case.hit("finalizer") and case.act())


def run(path, point, k, action, expected, node_id):
    outcome = {"faults": []}
    case = Case(path, point, k, action, node_id)
    velto.setup_local_node(pull, publish, node_id)
    testkit.set_time_limits(10, 60, 20)
    install(case)
    if point == "finalizer" and path == "open":
        # An opening of "a" closed again: the next one lets its proxies go.
        velto.open_remote_node(1, "a")
        module = velto.a
        velto.close_remote_node("a")
        finalizers(case, module)
        del module
    outer = None
    if path == "open":
        case.armed = True
    try:
        velto.open_remote_node(1, "a")
    except BaseException as error:
        outer = error_text(error)
    if path == "setup":
        if outer is not None:
            outcome["faults"].append("the opening failed: " + outer)
        if point == "finalizer":
            finalizers(case, velto.a)
            del sys.modules["velto.a"]
        case.armed = True
        try:
            velto.setup_local_node(pull, publish, node_id + 25)
        except BaseException as error:
            outer = error_text(error)
    elif path != "open":
        if outer is not None:
            outcome["faults"].append("the opening failed: " + outer)
        if point == "finalizer":
            finalizers(case, velto.a)
        case.armed = True
        mark("opened")
        told = json.loads(sys.stdin.readline())
        expected[0] = told["names"]
        case.last = told["last"]
        # The test changes the store once this thread waits, running no Python code, while the
        # thread of the updates binds the first Sample, the second behind it; or takes one away.
        deadline = time.monotonic() + LIMIT
        mark("waiting")
        case.reached.wait(LIMIT)
        while True:
            module = sys.modules.get("velto.a")
            try:
                done = case.settled() and (module is None or not module.is_open() or (
                    told["last"] in vars(module) if path == "update" else told["last"] not in vars(module)))
            except RuntimeError:
                done = case.settled()
            if done or time.monotonic() > deadline:
                break
            time.sleep(0.01)
    case.armed = False
    gc.set_threshold(700)
    outcome.update(fired=case.fired, count=case.count, outer=outer, action=case.action_error, forked=case.forked,
                   elsewhere=case.elsewhere, reached=case.reached.is_set())
    # Closing "a" is refused only before the outer call bound the name; the rest always works.
    if case.action_error is not None and not (
            action in ("close", "reopen") and not case.name_bound and "doesen't exists" in case.action_error):
        outcome["faults"].append("the action was refused: " + case.action_error)
    if case.forked not in (None, 0):
        outcome["faults"].append(f"the forked child ended with {case.forked}")
    # Python itself reports what a collector callback or a finalizer raises, and goes on.
    if action == "exit" and case.fired and path in ("open", "setup") and point not in ("gc", "finalizer") \
            and "SystemExit" not in str(outer):
        outcome["faults"].append(f"sys.exit in the hook did not reach the caller: {outer}")
    for name, names in (("a", expected[0]), ("b", expected[1])):
        outcome["faults"] += faults_of(name, names)
    return outcome


LOOKUP_ERRORS = {"exit": lambda: SystemExit(3), "interrupt": KeyboardInterrupt, "error": lambda: ValueError("lookup")}


def lookup(call, error, node_id):
    """velto's module class raises `error` as the call looks a name up: one the program took
    away ("a", deleted after its opening) or one never bound ("x"). What the call raised."""
    velto.setup_local_node(pull, publish, node_id)
    velto.open_remote_node(1, "a")
    del velto.a

    class Root(types.ModuleType):
        def __getattr__(self, name):
            if name in ("a", "x"):
                raise LOOKUP_ERRORS[error]()
            raise AttributeError(name)

    velto.__class__ = Root
    try:
        if call == "open":
            velto.open_remote_node(1, "x")
        elif call == "close":
            velto.close_remote_node("a")
        else:
            velto.setup_local_node(pull, publish, node_id + 50)
    except BaseException as raised:
        return type(raised).__name__
    return None


def in_child(run, *arguments):
    """run(*arguments, node_id) in a forked child, which marks "outcome <JSON>" with its
    result; the child's exit status."""
    cases[0] += 1
    node_id = 100 + cases[0]
    sys.stdout.flush()
    child = os.fork()
    if child == 0:
        signal.alarm(CASE_LIMIT)  # a case that hangs ends
        status = 0
        try:
            outcome = run(*arguments, node_id)
        except BaseException:
            outcome = {"faults": ["the case raised: " + traceback.format_exc()]}
            status = 1
        mark("outcome " + json.dumps(outcome))
        sys.stdout.flush()
        os._exit(status)
    _, status = os.waitpid(child, 0)
    status = os.waitstatus_to_exitcode(status)
    if status == -signal.SIGALRM:
        mark("outcome " + json.dumps({"faults": [f"the case did not end within {CASE_LIMIT} s"]}))
    return status


serve({
    "case": lambda path, point, k, action, expected: in_child(run, path, point, k, action, json.loads(expected)),
    "lookup": lambda call, error: in_child(lookup, call, error),
})
