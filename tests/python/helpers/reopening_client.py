"""An interpreter node (store 2) that opens the device node (store 1) as velto.c again and
again while its hub changes it, as kit_process.serve takes commands:

- "busy SECONDS": sets the interpreter's switch interval to SECONDS and starts a thread that
  runs Python code without pause, so that a thread that gives the interpreter lock up waits
  that long to take it back; "calm": stops that thread, and the interval is the default;
- "rounds PREFIX SECONDS HOLD_MS": for SECONDS, opens store 1, waits HOLD_MS, notes what its
  submodule then holds of PREFIX_*, and closes it; tells, for each opening, whether it was
  still open and the runs of the indexes it held ([first, last] each);
- "open": opens store 1 (closing an earlier opening);
- "await PREFIX COUNT": waits until velto.c holds PREFIX_0 .. PREFIX_<COUNT-1> (each maybe
  followed by x's) or is closed
  (or 40 s passed); tells whether it is open;
- "held": whether velto.c is open, the error of a call when not, its element names, and
  whether each Sample's proxy answers add(1, 2) with 3."""
import sys
import threading
import time

import velto
import velto_sim  # noqa: F401 (the testkit's proxies)
from kit_process import endpoints, serve

publish, pull = endpoints()
velto.setup_local_node(pull, publish, 2)
opened = False


spinning = threading.Event()


def busy(seconds):
    sys.setswitchinterval(float(seconds))
    spinning.set()

    def spin():
        n = 0
        while spinning.is_set():
            n += 1

    threading.Thread(target=spin, daemon=True).start()
    return True


def calm():
    spinning.clear()
    sys.setswitchinterval(0.005)
    return True


def element_names(module):
    # Copied in one step: the thread of the updates changes the module meanwhile.
    return sorted(name for name in vars(module).copy() if not name.startswith("__") and name != "is_open")


def indexes_of(prefix, names):
    """The indexes of the names PREFIX_<index>, each maybe followed by x's."""
    return [int(name[len(prefix) + 1:].rstrip("x")) for name in names if name.startswith(prefix + "_")]


def runs(indexes):
    found = []
    for i in sorted(indexes):
        if found and found[-1][1] == i - 1:
            found[-1][1] = i
        else:
            found.append([i, i])
    return found


def reopen():
    global opened
    if opened:
        velto.close_remote_node("c")
    velto.open_remote_node(1, "c")
    opened = True
    return velto.c


def rounds(prefix, seconds, hold_ms):
    seen = []
    deadline = time.monotonic() + float(seconds)
    while time.monotonic() < deadline:
        store = reopen()
        time.sleep(float(hold_ms) / 1000)
        seen.append({"open": store.is_open(), "runs": runs(indexes_of(prefix, element_names(store)))})
    return seen


def await_names(prefix, count, limit=40):
    wanted = set(range(int(count)))
    deadline = time.monotonic() + float(limit)
    while velto.c.is_open() and not wanted <= set(indexes_of(prefix, element_names(velto.c))) and \
            time.monotonic() < deadline:
        time.sleep(0.01)
    return velto.c.is_open()


def held():
    store = velto.c
    try:
        store.Sample.add(1, 2)
        error = None
    except RuntimeError as failure:
        error = str(failure)
    names = element_names(store)
    answers = {}
    for name in names:
        if name == "DeviceController":
            continue
        try:
            answers[name] = getattr(store, name).add(1, 2) == 3
        except RuntimeError:
            answers[name] = False
    return {"open": store.is_open(), "error": error, "names": names, "answers": answers}


serve({
    "busy": busy,
    "calm": calm,
    "rounds": rounds,
    "open": lambda: reopen() and True,
    "await": await_names,
    "held": held,
})
