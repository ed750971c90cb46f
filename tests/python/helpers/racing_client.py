"""An interpreter node (store 2) whose openings of the device node (store 1) meet one another,
as kit_process.serve takes commands:

- "race NAME...": threads, one per NAME, that start together behind a barrier and each open
  store 1 under its NAME; answers once each has ended or waits for the store's content;
- "race_in_turn NAME...": the same, each thread started once those before it wait or ended,
  with a switch interval of a second until "raced";
- "raced": waits for those threads (bounded) and tells each one's error (None: opened);
- "signal_open NAME OTHER": opens store 1 as NAME on the main thread while a signal handler,
  run during the wait for the content, opens it as OTHER and closes it again; marks
  "asked" once both are sent or refused (the device node may be stopped meanwhile); tells
  the error of each (None: opened);
- "setattr_reopen NAME HOLD": opens store 1 as NAME, into a module of a class whose
  __setattr__, as the proxy of "Sample" is bound, closes the opening and opens the store
  again under NAME (leaving its own proxy unbound). With HOLD 1 it first marks "hold" and
  waits for a line, the test meanwhile inserting "H" at the device node, makes a call so
  that the update is held for the opening, closes the opening, marks "erase" and waits for
  a line again, the test erasing "H". Tells the error of the outer call (None: opened);
- "slow_open NAME MS": opens store 1 as NAME into a module of a class whose __setattr__
  sleeps MS milliseconds in each of its first 8 assignments (letting the thread of the
  updates run while the content is bound), and tells the error (None: opened);
- "open NAME": opens store 1 as NAME, and tells the error (None: opened);
- "held NAME": whether velto.NAME is open, its element names, and whether each Sample's
  proxy answers add(1, 2) with 3;
- "ended NAME": for a module kept from an opening: whether it says it is closed, and
  whether every proxy refuses calls."""
import signal
import sys
import threading
import time
import types

import velto
import velto_sim
from kit_process import endpoints, mark, serve

testkit = velto_sim.testkit
publish, pull = endpoints()
velto.setup_local_node(pull, publish, 2)
# Long enough for a device node stopped while requests wait.
testkit.set_time_limits(30, 3600, 30)
LIMIT = 60
racers = []
kept = {}  # store modules by name, kept past their closing


def attempt(name):
    try:
        velto.open_remote_node(1, name)
        kept[name] = getattr(velto, name)
        return None
    except RuntimeError as error:
        return str(error)


def waiting_for(count, done):
    """Waits until each of `count` openings begun has ended (done()) or waits for an answer
    (one at least of the calls waiting)."""
    deadline = time.monotonic() + LIMIT
    while done() + testkit.pending_calls() < count:
        if time.monotonic() > deadline:
            raise TimeoutError("the openings neither ended nor waited")
        time.sleep(0.001)


def race(*names, in_turn=False):
    barrier = threading.Barrier(1 if in_turn else len(names))
    racers.clear()
    for name in names:
        result = {"name": name}

        def run(result=result):
            barrier.wait(LIMIT)
            result["begun"] = True
            result["error"] = attempt(result["name"])

        result["thread"] = threading.Thread(target=run)
        racers.append(result)
    begun = lambda: sum("error" in r for r in racers) if all("begun" in r for r in racers) else -1
    if in_turn:
        # The first to ask is answered first: once one has its answer, it keeps the lock
        # while it binds.
        sys.setswitchinterval(1.0)
        for i, racer in enumerate(racers):
            racer["thread"].start()
            waiting_for(i + 1, lambda: sum("error" in r for r in racers[:i + 1]) if "begun" in racer else -1)
    else:
        for racer in racers:
            racer["thread"].start()
    waiting_for(len(names), begun)
    return True


def raced():
    for racer in racers:
        racer["thread"].join(LIMIT)
    sys.setswitchinterval(0.005)
    return [[r["name"], r.get("error", "still running")] for r in racers]


def signal_open(name, other):
    outcome = {}

    def handler(*_):
        outcome["begun"] = True
        outcome["handler"] = attempt(other)
        if outcome["handler"] is None:
            velto.close_remote_node(other)

    previous = signal.signal(signal.SIGUSR1, handler)
    main = threading.get_ident()

    def interrupt():
        waiting_for(1, lambda: 0)
        signal.pthread_kill(main, signal.SIGUSR1)
        waiting_for(2, lambda: 2 * int("handler" in outcome) if "begun" in outcome else -2)
        # The handler's own opening waits, or ended.
        mark("asked")

    helper = threading.Thread(target=interrupt)
    helper.start()
    try:
        outcome["main"] = attempt(name)
    finally:
        helper.join(LIMIT)
        signal.signal(signal.SIGUSR1, previous)
    return [outcome.get("main"), outcome.get("handler", "never ran")]


def wait_line():
    return sys.stdin.readline()


def setattr_reopen(name, hold):
    fired = []

    class Hooked(types.ModuleType):
        def __setattr__(self, attribute, value):
            if attribute == "Sample" and not fired:
                fired.append(attribute)
                if hold == "1":
                    mark("hold")
                    wait_line()
                    # Answered after the update of H, which waits for the opening's binding.
                    assert value.add(1, 2) == 3
                velto.close_remote_node(name)
                if hold == "1":
                    mark("erase")
                    wait_line()
                velto.open_remote_node(1, name)
                return
            super().__setattr__(attribute, value)

    sys.modules.pop("velto." + name, None)
    sys.modules["velto." + name] = Hooked("velto." + name)
    error = attempt(name)
    assert fired, "the hook never ran"
    kept[name] = getattr(velto, name, None)
    return error


def slow_open(name, ms):
    sleeps = [int(ms) / 1000] * 8  # the content's binding: the store holds a few elements

    class Slow(types.ModuleType):
        def __setattr__(self, attribute, value):
            if sleeps:
                time.sleep(sleeps.pop())
            super().__setattr__(attribute, value)

    sys.modules["velto." + name] = Slow("velto." + name)
    return attempt(name)


def element_names(module):
    # Copied in one step: the thread of the updates changes the module meanwhile.
    return sorted(n for n in vars(module).copy() if not n.startswith("__") and n != "is_open")


def answers(store):
    result = {}
    for name in element_names(store):
        if name == "DeviceController":
            continue
        try:
            result[name] = getattr(store, name).add(1, 2) == 3
        except RuntimeError as error:
            result[name] = str(error)
    return result


def held(name):
    store = getattr(velto, name)
    # Answered after every update sent before the answer.
    store.Sample.add(1, 2)
    return {"open": store.is_open(), "names": element_names(store), "answers": answers(store)}


def ended(name):
    store = kept[name]
    refusals = [isinstance(answer, str) for answer in answers(store).values()]
    return {"open": store.is_open(), "refused": bool(refusals) and all(refusals)}


serve({
    "race": race,
    "race_in_turn": lambda *names: race(*names, in_turn=True),
    "raced": raced,
    "signal_open": signal_open,
    "setattr_reopen": setattr_reopen,
    "slow_open": slow_open,
    "open": attempt,
    "close": lambda name: velto.close_remote_node(name) or True,
    "is_open": lambda name: kept[name].is_open(),
    "held": held,
    "ended": ended,
    "bound": lambda name: hasattr(velto, name),
})
