"""An interpreter node (store 2) that opens the device node (store 1) as velto.c and keeps
its program busy on command, as kit_process.serve takes them:

- "hold SECONDS": the main thread holds the interpreter lock that long in one C call, then
  tells whether velto.c is open and what a call of its Sample gives;
- "observe SECONDS": every change of velto.c's attributes (a content update) takes that long;
- "block", "release": every change of velto.c's attributes waits until "release" comes;
- "entered": waits until a change of velto.c's attributes waits for "release";
- "changes": the names of velto.c's attributes set so far, in their order, from the first
  "observe" or "block" on;
- "open ID NAME": opens store ID as velto.NAME beside velto.c;
- "ended NAME": waits until velto.NAME is closed (or 40 s passed), then tells whether it is
  open and its element names;
- "await PREFIX COUNT [SECONDS]": the same and velto.c's element names, once it holds
  PREFIX_0 .. PREFIX_<COUNT-1> or is closed (or after SECONDS, by default 40);
- "calls SIZE SECONDS": calls velto.c's Sample.describe with SIZE bytes, answered with as
  many, one call after the other on a thread of its own for SECONDS;
- "reopen [SECONDS]": closes velto.c and opens it again, asked again until an open succeeds
  or SECONDS passed (by default half the test's wait for an answer), then tells as "hold"
  does and how many opens it made, or tells the last open's error;
- "open_device TYPE NAME", "close_device NAME": opens the listed device of that type as
  NAME through velto.c's device controller, or closes it, and tells whether velto.c has
  an attribute NAME once the call returned;
- "stopped SECONDS": tells "watching", watches for up to SECONDS for this process to be
  stopped (a gap of over a second between two looks), then tells how long velto.c stayed
  open after it went on (up to 10 s) and what a call gave then."""
import ctypes
import itertools
import threading
import time
import types

import velto
import velto_sim  # noqa: F401 (the testkit's proxies)
from kit_process import LIMIT, mark, open_own_node, serve

store = open_own_node(2, "c")
# Its functions keep the interpreter lock while they run.
held_libc = ctypes.PyDLL(None)


def names(module=store):
    # Copied in one step: the thread of the updates changes the module meanwhile.
    return sorted(name for name in vars(module).copy() if not name.startswith("__") and name != "is_open")


def call():
    try:
        return store.Sample.add(1, 2)
    except RuntimeError as error:
        return str(error)


def state(with_names=True):
    is_open = store.is_open()
    return {"open": is_open, "call": call(), **({"names": names()} if with_names else {})}


def hold(seconds):
    held_libc.usleep(int(float(seconds) * 1e6))
    return state(with_names=False)


changes = []


def observe_with(wait):
    """Every change of velto.c's attributes waits for wait() first."""
    class Observed(types.ModuleType):
        def __setattr__(self, name, value):
            wait()
            changes.append(name)
            super().__setattr__(name, value)

        def __delattr__(self, name):
            wait()
            super().__delattr__(name)

    store.__class__ = Observed
    return True


released, entered = threading.Event(), threading.Event()


def blocked():
    entered.set()
    released.wait()


def wait_for(prefix, count, limit=40):
    wanted = {f"{prefix}_{i}" for i in range(int(count))}
    deadline = time.monotonic() + float(limit)
    while store.is_open() and not wanted <= set(names()) and time.monotonic() < deadline:
        time.sleep(0.01)
    return state()


def calls(size, seconds):
    text = "x" * int(size)

    def run():
        deadline = time.monotonic() + float(seconds)
        while time.monotonic() < deadline:
            try:
                store.Sample.describe(text)
            except RuntimeError:
                time.sleep(0.01)  # while velto.c is closed

    threading.Thread(target=run, daemon=True).start()
    return True


def ended(name, limit=40):
    module = getattr(velto, name)
    deadline = time.monotonic() + limit
    while module.is_open() and time.monotonic() < deadline:
        time.sleep(0.01)
    return {"open": module.is_open(), "names": names(module)}


def reopen(limit=LIMIT / 2):
    if hasattr(velto, "c"):  # not after a reopen that failed
        velto.close_remote_node("c")
    # Made again while its answer is lost (by a hub whose peers keep it at its bound).
    deadline = time.monotonic() + float(limit)
    for attempt in itertools.count(1):
        try:
            velto.open_remote_node(1, "c")
            return {**state(with_names=False), "attempts": attempt}
        except RuntimeError as error:
            if time.monotonic() > deadline:
                return {"open": False, "error": str(error), "attempts": attempt}
            time.sleep(0.1)


def open_device(type_name, name):
    controller = store.DeviceController
    info = next(info for info in controller.get_unopened_devices() if info.device_type_name == type_name)
    return {"opened": controller.open_device(info, name).name, "bound": hasattr(store, name)}


def close_device(name):
    store.DeviceController.close_device(name)
    return {"bound": hasattr(store, name)}


def stopped(seconds):
    # The first look comes before "watching": a stop that comes at once is a gap too.
    deadline = time.monotonic() + float(seconds)
    last = time.monotonic()
    mark("watching")
    while time.monotonic() < deadline:
        time.sleep(0.01)
        now = time.monotonic()
        if now - last > 1.0:
            while store.is_open() and time.monotonic() - now < 10:
                time.sleep(0.001)
            return {"stopped_for": now - last, "open_after": time.monotonic() - now, "call": call()}
        last = now
    return None


serve({
    "hold": hold,
    "observe": lambda seconds: observe_with(lambda: time.sleep(float(seconds))),
    "block": lambda: observe_with(blocked),
    "release": released.set,
    "entered": lambda: entered.wait(LIMIT),
    "changes": lambda: changes,
    "open": lambda node_id, name: velto.open_remote_node(int(node_id), name) or True,
    "ended": ended,
    "await": wait_for,
    "calls": calls,
    "reopen": reopen,
    "open_device": open_device,
    "close_device": close_device,
    "stopped": stopped,
})
