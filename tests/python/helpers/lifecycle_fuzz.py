"""A lifecycle fuzzer of the velto module's Python surface.

It walks the module's classes and calls their constructors, methods, properties,
`__init__`, removal and deletion in random orders, with arguments of the types the
signatures name, with values at and past their bounds, and with hostile objects whose
conversions run Python code that reshapes what the call holds (shortens the owner's
lists, re-initialises objects, removes graph nodes, collects garbage, raises). It holds
on to what it gets (views, node handles, events, channels) across the owner's changes
and garbage collections, and frees objects whose weak references' callbacks collect
garbage or allocate enough for a collection to run. It gives sequences whose length changes while they are read,
strings with NUL and bytes that are not UTF-8, assigns `__class__`, pickles with every
protocol, wires node handles within and across graphs, forks (the child ends through its
exit handlers) and runs processes that end while daemon threads are inside the module. With
the test module (velto_sim) it serves a store from a device node of its own and replaces the
interpreter node while the node's own calls run: from another thread, from a signal
handler, from a finalizer that runs on the node's message thread, and from the module's
`__getattr__` and its class's `__setattr__`; it drops a store's module while the store is
open, forks while another thread waits in a call (to a device node in a process of its
own, stopped meanwhile), the child setting up a node of its own, and forks while the node's
content updates flow, and forks in an observer of a store module (on the thread of the
updates); it runs processes whose main thread ends while daemon threads replace the
interpreter node and open, call and close its store as their elements churn, or while an
observer blocks or sleeps past the exit handler's limit, or a finalizer that velto runs
wakes after that limit while the interpreter's end goes on; and forks from a
threading.Thread that then ends.
Exceptions are the surface's answers; a crash, a sanitizer report or a hang is a finding
(a forked child or a process that does not end as it should is reported, and the fuzzer
then exits with status 1).

    python3 lifecycle_fuzz.py --seed 46 --seconds 60 [--trail FILE] [--known [PATTERN ...]]

The seed fixes the walk until a graph's thread or a call cut short by the timer changes
what a call returns; from there on the walk follows what it got. Each action is written
to the trail file as it starts, so the last line names the call that crashed. Calls that
open hardware or wait on a peer are left out (LEFT_OUT); every call is bounded by a
timer (CALL_LIMIT) that raises in the waiting loops that check for signals."""
import argparse
import contextlib
import copy
import faulthandler
import gc
import itertools
import math
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import threading
import types
import weakref

import velto

try:
    # The test module lives in the build's testing directory, next to velto's.
    sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(velto.__file__))), "testing"))
    import velto_sim
except ImportError:
    velto_sim = None

# Crash patterns known but not yet mended: the walk steers clear of each one named here
# (none now); --known walks into them regardless.
KNOWN_CRASHES = []

# (class name or "*", method) pairs never called: they open hardware or wait on peers.
LEFT_OUT = {
    ("VeltoNode", "open_dev_kit"), ("VeltoNode", "open_tarn_testboard"),
    ("VeltoNode", "open_oskel2_dev_board"), ("VeltoNode", "open_oskel2_stack"),
}
# Free functions never called, by qualified name: USB, and waits on remote nodes.
LEFT_OUT_FUNCTIONS = {"velto.flasher.flash_empty_devkit", "velto.flasher.flash_firmware",
                      "velto.open_remote_node"}
# The graph's node builders by name.
NODE_BUILDERS = ["CameraToRawConverter", "DvsEventCrop", "DvsEventDecimate", "DvsEventRescale",
                 "DvsToRawConverter", "Oskel1EventToRawConverter", "Oskel1NeuronSelect",
                 "Oskel1TimestampWrapEventFilter", "Tarn2DvsToRawConverter", "Tarn2MemberSelect",
                 "VorEventStreamer", "cameraToTarn2Input"] + [
    f"{family}{kind}" for family in ("Mirel", "Tarn") for kind in
    ("MemberSelect", "Forward", "DvsToRawConverter", "EventTypeFilter_OutputEvents")] + [
    f"{prefix}{family}Input" for family in ("Mirel", "Tarn") for prefix in ("cameraTo", "Davis346Center128To")]
# Bytes given where a str is asked for: text, NUL, and bytes that are not UTF-8.
BYTES_FOR_STR = [b"x", b"A\x00B", b"\xff\xfe", b"\xed\xa0\x80", bytearray(b"ok\x80")]
CALL_LIMIT = 2.0   # seconds for one call
CHILD_LIMIT = 60.0  # seconds for a forked child or a process of its own to end
POOL_SIZE = 400    # objects held at once
RSS_LIMIT_MB = 1500  # the pool is let go above this
INTS = [0, 1, -1, 2, 7, 255, 256, 65535, 65536, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32 - 1, 2**32,
        2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64, 10**30]
FLOATS = [0.0, -0.0, 1.5, -1.0, 1e-310, 1e308, -1e308, math.inf, -math.inf, math.nan]
STRINGS = ["", "x", "value0", "\x00", "AB\x00CD", "\udcff", "\u00e9\u4e2d", "{", "[]", "{}", "null", '{"value0": {}}',
           '{"value0": []}', '{"value0": 1}', "[" * 20000, '{"value0": ' * 5000, "a" * 70000]


class CallTimedOut(Exception):
    pass


class Meddled(Exception):
    pass


def _alarm(signum, frame):
    raise CallTimedOut()


class Entry:
    """A held object and where it came from: "own" (constructed here), "view" (read from
    a record), "sink" (an event a buffer sink gave), "handle" (a graph's node handle,
    with its graph and id), "result" (any other call's result)."""
    __slots__ = ("obj", "origin", "graph", "node_id", "parent")

    def __init__(self, obj, origin, graph=None, node_id=None, parent=None):
        self.obj, self.origin, self.graph, self.node_id = obj, origin, graph, node_id
        self.parent = parent  # the entry a view was read from

    def root(self):
        entry = self
        while entry.parent is not None:
            entry = entry.parent
        return entry


def _signatures(doc, name):
    """The parameter lists (after self) of each overload a docstring shows."""
    found = []
    for line in (doc or "").splitlines():
        line = line.strip()
        m = re.match(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\)(?: -> .*)?$", line)
        if m:
            params = _split(m.group(1))
            found.append([p.split(":", 1)[1].strip() if ":" in p else "object" for p in params
                          if not p.startswith("self") and not p.startswith("*")])
    return found


def _split(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def _result_type(doc):
    m = re.search(r"-> (.*)$", (doc or "").strip().splitlines()[0] if doc else "")
    return m.group(1).strip() if m else None


def _surface(module):
    """The classes and free functions of the module, by qualified name."""
    classes, functions, seen = {}, {}, set()

    def walk(m, prefix):
        for name in sorted(dir(m)):
            if name.startswith("__"):
                continue
            value = getattr(m, name, None)
            qualified = prefix + "." + name
            if isinstance(value, types.ModuleType):
                if id(value) not in seen and value.__name__.startswith("velto"):
                    seen.add(id(value))
                    walk(value, qualified)
            elif isinstance(value, type):
                classes.setdefault(f"{value.__module__}.{value.__qualname__}", value)
            elif callable(value):
                functions[qualified] = value

    walk(module, "velto")
    return classes, functions


class Fuzzer:
    def __init__(self, seed, known, trail, directory):
        """known: the known crash patterns to walk into (all if empty, none if None)."""
        self.rng = random.Random(seed)
        self.avoided = set(KNOWN_CRASHES) - (set(KNOWN_CRASHES) if known == [] else set(known or ()))
        self.trail = trail
        self.directory = directory
        self.classes, self.functions = _surface(velto)
        self.by_name = dict(self.classes)
        self.pool = []
        self.ints = list(INTS)      # also the ints calls returned (node ids ...)
        self.strings = list(STRINGS)  # also the strings calls returned (JSON states ...)
        self.strings += [c.__name__ for c in self.classes.values()]
        self.calls = 0
        self.errors = 0
        self.failures = 0
        self.in_meddle = False
        self.enums = [c for c in self.classes.values() if hasattr(c, "__members__")]
        self.constructible = [c for n, c in sorted(self.classes.items()) if c.__init__.__doc__
                              and "No constructor defined" not in (c.__init__.__doc__ or "")]
        self.endpoints = 0
        self.stateful = [c for c in self.constructible
                         if re.search(r"Node|Sink|Source|Graph|Filter|Select|Crop|Decimate|Rescale", c.__name__)]
        self.peer = None  # the device node of node_story, with its (publish, pull) endpoints
        self.peer_endpoints = None
        self.remote = None  # the device node in a process of its own (RemotePeer; False: none)
        self.elements = 0

    # --- the trail and the pool ---------------------------------------------------

    def note(self, text):
        if self.trail is not None:
            os.write(self.trail, (text[:300] + "\n").encode("utf-8", "backslashreplace"))

    def hold(self, obj, origin, **kw):
        if obj is None or isinstance(obj, (bool, float, bytes)):
            return
        if isinstance(obj, int):
            if len(self.ints) < 200:
                self.ints.append(obj)
            else:
                self.ints[self.rng.randrange(len(INTS), len(self.ints))] = obj
            return
        if isinstance(obj, str):
            if len(obj) > 100000:
                return
            if len(self.strings) < 400:
                self.strings.append(obj)
            else:
                self.strings[self.rng.randrange(len(STRINGS), len(self.strings))] = obj
            return
        if isinstance(obj, (list, tuple)):
            for item in self.rng.sample(list(obj), min(3, len(obj))):
                self.hold(item, origin, **kw)
            return
        if isinstance(obj, dict):
            values = list(obj.values())
            for item in self.rng.sample(values, min(3, len(values))):
                self.hold(item, origin, **kw)
            return
        if len(self.pool) >= POOL_SIZE:
            self.pool[self.rng.randrange(len(self.pool))] = Entry(obj, origin, **kw)
        else:
            self.pool.append(Entry(obj, origin, **kw))

    def pick(self, kind=None):
        candidates = self.pool if kind is None else [e for e in self.pool if isinstance(e.obj, kind)]
        return self.rng.choice(candidates) if candidates else None

    # --- values -----------------------------------------------------------------

    def value(self, text, depth=0):
        """A value for a parameter whose type the signature spells `text`."""
        r = self.rng.random()
        if depth < 2 and r < 0.04:
            return Hostile(self)
        if r < 0.08:
            return self.anything(depth)
        text = text.strip()
        if text.startswith("Optional["):
            return None if self.rng.random() < 0.3 else self.value(text[9:-1], depth)
        if text.startswith("Union["):
            return self.value(self.rng.choice(_split(text[6:-1])), depth)
        if text.startswith(("List[", "Sequence[")):
            inner = text[text.index("[") + 1:-1]
            m = re.match(r"^(.*)\[(\d+)\]$", inner)  # a fixed-size array
            size = int(m.group(2)) if m and self.rng.random() < 0.7 else self.rng.choice([0, 1, 2, 3, 8, 64])
            inner = m.group(1) if m else inner
            return self.sequence([self.value(inner, depth + 1) for _ in range(size if depth < 3 else min(size, 2))])
        m = re.match(r"^(.*)\[(\d+)\]$", text)
        if m:
            size = int(m.group(2)) if self.rng.random() < 0.8 else self.rng.choice([0, 1, int(m.group(2)) + 1])
            return self.sequence([self.value(m.group(1), depth + 1) for _ in range(size)])
        if text.startswith("Dict["):
            key, val = _split(text[5:-1])
            return {self.value(key, 3): self.value(val, depth + 1) for _ in range(self.rng.choice([0, 1, 2, 5]))}
        if text == "int":
            return self.rng.choice(self.ints) if self.rng.random() < 0.8 else self.rng.randrange(-300, 300)
        if text == "float":
            return self.rng.choice(FLOATS + [float(self.rng.choice(INTS))])
        if text == "bool":
            return self.rng.random() < 0.5
        if text == "str":
            if self.rng.random() < 0.05:
                return self.rng.choice(BYTES_FOR_STR)
            return self.json_text() if self.rng.random() < 0.3 else self.rng.choice(self.strings)
        if text in ("bytes", "buffer"):
            return bytes(self.rng.randrange(256) for _ in range(self.rng.choice([0, 1, 8, 64])))
        if text in ("Callable", "function") or text.startswith("Callable["):
            return lambda *a: self.meddle()
        cls = self.by_name.get(text)
        if cls is None and text.startswith("velto."):
            cls = self.by_name.get(text.rsplit(".", 1)[0] + "." + text.rsplit(".", 1)[1])
        if cls is None and text == "trelk::BoxedPtr":
            cls = self.by_name.get("velto.trelk.BoxedPtr")
        if cls is not None:
            held = [e.obj for e in self.pool if isinstance(e.obj, cls)]
            if held and self.rng.random() < 0.7:
                return self.rng.choice(held)
            made = self.construct(cls, depth + 1)
            if made is not None:
                return made
            if hasattr(cls, "__members__") and cls.__members__:
                return self.rng.choice(list(cls.__members__.values()))
        return self.anything(depth)

    def sequence(self, items):
        """The list, or now and then a sequence whose length changes while it is read."""
        if self.rng.random() < 0.1 and items:
            return Shifting(items, self.rng)
        return items

    def anything(self, depth=0):
        r = self.rng.random()
        if r < 0.25 and self.pool:
            return self.rng.choice(self.pool).obj
        if r < 0.4:
            return self.rng.choice(self.ints)
        if r < 0.5:
            return self.rng.choice(FLOATS)
        if r < 0.65:
            return self.rng.choice(self.strings)
        if r < 0.7:
            return None
        if r < 0.85 and depth < 3:
            return [self.anything(depth + 1) for _ in range(self.rng.choice([0, 1, 2, 4]))]
        if r < 0.9 and depth < 3:
            return {self.rng.choice(self.strings[:40]): self.anything(depth + 1)}
        if depth < 2:
            return Hostile(self)
        return object()

    def arguments(self, function, name):
        overloads = _signatures(getattr(function, "__doc__", None), name)
        if overloads and self.rng.random() < 0.9:
            return [self.value(t) for t in self.rng.choice(overloads)]
        return [self.anything() for _ in range(self.rng.choice([0, 1, 2, 3]))]

    # --- meddling (what hostile conversions do) -----------------------------------

    def meddle(self):
        if self.in_meddle or not self.pool:
            return
        self.in_meddle = True
        try:
            r = self.rng.random()
            entry = self.rng.choice(self.pool)
            if r < 0.35:
                self.shorten(entry)
            elif r < 0.5:
                if entry.origin == "own" or "reinit-of-view-or-sink-event" not in self.avoided:
                    entry.obj.__init__()
            elif r < 0.6:
                gc.collect()
            elif r < 0.7:
                del self.pool[self.rng.randrange(len(self.pool))]
                gc.collect()
            elif r < 0.8:
                self.remove_graph_node()
            else:
                raise Meddled()
        except (Meddled, CallTimedOut):
            raise
        except Exception:
            pass
        finally:
            self.in_meddle = False

    def aim(self, value, entry, depth=0):
        """Points the hostile values among a call's arguments at the owner of the view the
        call is on: their conversions then take away the part the view stands for."""
        if entry.parent is None or depth > 3:
            return
        if isinstance(value, Hostile):
            value.target = entry.root()
        elif isinstance(value, (list, tuple)):
            for v in value:
                self.aim(v, entry, depth + 1)
        elif isinstance(value, dict):
            for v in value.values():
                self.aim(v, entry, depth + 1)

    def empty_parts(self, entry):
        """Writes every list and map member of a held record empty, or re-initialises it."""
        obj = entry.obj
        if self.rng.random() < 0.3 and entry.origin == "own":
            obj.__init__()
            return
        for name in self.properties(type(obj)):
            current = getattr(obj, name)
            if isinstance(current, list) and current:
                setattr(obj, name, [])
            elif isinstance(current, dict) and current:
                setattr(obj, name, {})

    def shorten(self, entry):
        """Writes a list or map member of a held record shorter (or empty)."""
        obj = entry.obj
        for name in self.rng.sample(self.properties(type(obj)), min(4, len(self.properties(type(obj))))):
            try:
                current = getattr(obj, name)
            except Exception:
                continue
            if isinstance(current, list) and current:
                setattr(obj, name, current[:self.rng.randrange(len(current))])
                return
            if isinstance(current, dict) and current:
                setattr(obj, name, {})
                return

    def remove_graph_node(self):
        graph = self.pick(self.graph_class())
        if graph is None:
            return
        node_id = self.rng.choice(self.ints[:60] + list(range(4)))
        self.drop_handles(graph.obj, node_id)
        graph.obj.remove(node_id)

    def drop_handles(self, graph, node_id):
        if "node-handle-after-graph-remove" in self.avoided:
            self.pool = [e for e in self.pool if not (e.origin == "handle" and e.graph is graph
                                                      and (node_id is None or e.node_id == node_id))]

    def graph_class(self):
        return self.by_name.get("velto.graph.EventFilterGraph", type(None))

    # --- actions ----------------------------------------------------------------

    def properties(self, cls):
        return [n for n in dir(cls) if isinstance(getattr(cls, n, None), property)]

    def methods(self, cls):
        names = []
        for n in dir(cls):
            if n.startswith("_") or (cls.__name__, n) in LEFT_OUT or ("*", n) in LEFT_OUT:
                continue
            attribute = getattr(cls, n, None)
            if callable(attribute) and not isinstance(attribute, (type, property)):
                names.append(n)
        return names

    def construct(self, cls, depth=0):
        if depth > 3:
            return None
        args = self.arguments(cls.__init__, "__init__") if depth < 2 else []
        if cls.__name__ == "VeltoNode":
            self.endpoints += 1
            base = f"ipc://{self.directory}/n{self.endpoints}"
            args = [base + "p", base + "q", self.rng.choice([1, 2, 7, 2**31, -1])]
        if cls.__module__.endswith(".tensor"):
            args = [self.tensor_size(a) for a in args]
        try:
            return cls(*args)
        except (Meddled, CallTimedOut):
            raise
        except Exception:
            return None

    def tensor_size(self, value):
        """A tensor's shape within memory (or past the element limit, which is refused at
        once): an array of billions of elements, read as a list, outgrows any machine."""
        if isinstance(value, list):
            return [self.tensor_size(v) for v in value]
        if isinstance(value, Shifting):
            return Shifting(self.tensor_size(list(value.items)), value.rng)
        if isinstance(value, (int, Hostile)) and not isinstance(value, bool):
            return self.rng.choice([0, 1, 2, 3, 17, 2**32, 2**33, 2**64 - 1, -1])
        return value

    def json_text(self):
        """A held JSON state with one number, string or bracket changed."""
        states = [t for t in self.strings[len(STRINGS):] if t.startswith("{")]
        if not states:
            return self.rng.choice(self.strings)
        text = self.rng.choice(states)
        spots = [m.span() for m in re.finditer(r"-?\d+(\.\d+)?|\"[^\"]*\"|[\[\]{}]", text)]
        if not spots:
            return text
        start, end = self.rng.choice(spots)
        new = self.rng.choice([str(self.rng.choice(INTS)), "-1", "1e999", "true", "null", '"x"', "[]", "{}", ""])
        return text[:start] + new + text[end:]

    def act(self):
        r = self.rng.random()
        if r < 0.12 or len(self.pool) < 20:
            # The graph's classes hold threads, channels and other objects' parts: half the time.
            cls = self.rng.choice(self.stateful if self.rng.random() < 0.5 else self.constructible)
            self.note(f"new {cls.__module__}.{cls.__qualname__}")
            obj = self.construct(cls)
            if obj is not None:
                self.hold(obj, "own")
            return
        if r < 0.14:
            self.free_function()
            return
        if r < 0.16:
            self.graph_story()
            return
        if r < 0.18:
            self.stream_story()
            return
        if r < 0.19:
            self.wiring_story()
            return
        if r < 0.1915:
            self.fork_story()
            return
        if r < 0.1918:
            self.exit_story()
            return
        if r < 0.1990:
            self.node_story()
            return
        r2 = self.rng.random()
        kinds = (self.graph_class(),) if r2 < 0.15 else tuple(self.stateful) if r2 < 0.35 else ()
        stateful = [e for e in self.pool if isinstance(e.obj, kinds)] if kinds else []
        entry = self.rng.choice(stateful or self.pool)
        obj, cls = entry.obj, type(entry.obj)
        if r < 0.45:
            self.call_method(entry)
        elif r < 0.62:
            names = self.properties(cls)
            if names:
                name = self.rng.choice(names)
                self.note(f"get {cls.__qualname__}.{name} [{entry.origin}]")
                self.hold(getattr(obj, name), "view" if entry.origin != "sink" else "sink", parent=entry)
        elif r < 0.8:
            self.set_property(entry)
        elif r < 0.86:
            if entry.origin in ("view", "sink") and "reinit-of-view-or-sink-event" in self.avoided:
                return
            args = self.arguments(cls.__init__, "__init__") if self.rng.random() < 0.5 else []
            if cls.__module__.endswith(".tensor"):
                args = [self.tensor_size(a) for a in args]
            self.note(f"reinit {cls.__qualname__} [{entry.origin}] {len(args)} args")
            obj.__init__(*args)
        elif r < 0.9:
            self.note(f"drop [{entry.origin}] {cls.__qualname__}")
            self.pool.remove(entry)
            if self.rng.random() < 0.3:
                self.collect_when_freed(obj, self.rng)
            del entry, obj
            if self.rng.random() < 0.3:
                gc.collect()
        elif r < 0.95:
            self.generic(entry)
        else:
            self.note("gc")
            for _ in range(self.rng.randrange(1, 10)):
                if self.pool:
                    del self.pool[self.rng.randrange(len(self.pool))]
            gc.collect()

    @staticmethod
    def collect_when_freed(obj, rng):
        """A weak reference to obj whose callback collects garbage, or allocates enough
        small containers for a collection to run by itself."""
        if rng.random() < 0.5:
            action = gc.collect
        else:
            def action():
                kept = [[] for _ in range(20_000)]
                del kept
        try:
            weakref.finalize(obj, action)
        except TypeError:
            pass

    def call_method(self, entry):
        obj, cls = entry.obj, type(entry.obj)
        names = self.methods(cls)
        if not names:
            return
        name = self.rng.choice(names)
        method = getattr(obj, name)
        args = self.arguments(getattr(cls, name), name)
        if isinstance(obj, self.graph_class()):
            args = [self.rng.randrange(6) if isinstance(a, int) and self.rng.random() < 0.7 else a for a in args]
            if name == "add_filter_node" and self.rng.random() < 0.8:
                args = [self.rng.choice(self.node_names())]
            elif name == "remove" and args:
                self.drop_handles(obj, args[0] if isinstance(args[0], int) else None)
            elif name in ("start", "stop") and self.rng.random() < 0.5:
                pass
        self.aim(args, entry)
        self.note(f"call {cls.__qualname__}.{name} [{entry.origin}] {self.describe(args)}")
        if "blocking" in name or name == "get_n_events":
            signal.setitimer(signal.ITIMER_REAL, 0.3)  # waits for events that may never come
        result = method(*args)
        if isinstance(obj, self.graph_class()) and name == "get_node" and result is not None:
            self.hold(result, "handle", graph=obj, node_id=args[0])
        elif "BufferSinkNode" in cls.__name__ and name.startswith("get_"):
            self.hold(result, "sink")
        else:
            self.hold(result, "result")

    def held_or_new(self, name):
        cls = self.by_name[name]
        entry = self.pick(cls) if self.rng.random() < 0.6 else None
        if entry is not None:
            return entry.obj
        obj = cls()
        self.hold(obj, "own")
        return obj

    def graph_story(self):
        """Nodes added to a graph, connected, their handles held, some removed, the graph
        started and stopped."""
        graph = self.held_or_new("velto.graph.EventFilterGraph")
        ids = []
        for _ in range(self.rng.randrange(1, 4)):
            name = self.rng.choice(NODE_BUILDERS)
            self.note(f"graph add {name}")
            try:
                ids.append(graph.add_filter_node(name))
            except (Meddled, CallTimedOut):
                raise
            except Exception:
                pass
        for node_id in ids + [self.rng.randrange(6)]:
            step = self.rng.choice(["handle", "connect", "sink", "remove", "start", "stop", "input"])
            self.note(f"graph {step} {node_id}")
            if step == "handle":
                self.hold(graph.get_node(node_id), "handle", graph=graph, node_id=node_id)
            elif step == "connect":
                graph.connect(node_id, self.rng.choice(ids + [node_id, 5]))
            elif step == "sink":
                sink = self.pick(tuple(c for c in self.stateful if "Sink" in c.__name__))
                if sink is not None and hasattr(sink.obj, "get_input_channel"):
                    graph.add_destination(node_id, sink.obj.get_input_channel())
            elif step == "remove":
                self.drop_handles(graph, node_id)
                graph.remove(node_id)
            elif step == "start":
                graph.start()
            elif step == "stop":
                graph.stop()
            elif step == "input":
                self.hold(graph.get_node_input(node_id), "result")

    def stream_story(self):
        """Events written through a source into a buffer sink, read back and held."""
        source = self.held_or_new("velto.BasicSourceNode_pelmo_event_output_event")
        sink = self.held_or_new("velto.BufferSinkNode_pelmo_event_output_event")
        self.note("stream connect")
        source.add_destination(sink.get_input_channel())
        for _ in range(self.rng.randrange(1, 4)):
            events = self.value(_signatures(type(source).write.__doc__, "write")[0][0], depth=1)
            self.note(f"stream write {self.describe([events])}")
            source.write(events)
        read = self.rng.choice(["get_events", "get_buf", "get_n_events", "get_events_blocking"])
        self.note(f"stream {read}")
        if read == "get_n_events":
            result = sink.get_n_events(self.rng.randrange(4), 0)
        elif read == "get_events_blocking":
            result = sink.get_events_blocking(0)
        else:
            result = getattr(sink, read)()
        self.hold(result, "sink")
        if self.rng.random() < 0.3:
            self.note("stream drop sink")
            self.pool = [e for e in self.pool if e.obj is not sink]
            del sink
            gc.collect()
            source.write([])

    def wiring_story(self):
        """Destinations added and removed through node handles and graphs, within a graph
        and across two, the graphs running or not."""
        graphs = [self.held_or_new("velto.graph.EventFilterGraph") for _ in range(2)]
        ends = []
        for graph in graphs:
            for _ in range(self.rng.randrange(1, 3)):
                name = self.rng.choice(["DvsEventCrop", "DvsEventDecimate", "DvsEventRescale"])
                try:
                    ends.append((graph, graph.add_filter_node(name)))
                except (Meddled, CallTimedOut):
                    raise
                except Exception:
                    pass
        handles = [e for e in self.pool if e.origin == "handle" and e.graph is not None]
        for _ in range(self.rng.randrange(1, 6)):
            if not ends:
                return
            graph, node_id = self.rng.choice(ends)
            other, target = self.rng.choice(ends)
            step = self.rng.choice(["handle add", "handle remove", "graph add", "graph remove", "start", "stop"])
            self.note(f"wiring {step} {node_id} -> {target} {'across' if other is not graph else 'within'}")
            try:
                channel = other.get_node_input(target)
                if step.startswith("handle"):
                    if handles and self.rng.random() < 0.3:
                        held = self.rng.choice(handles)
                        handle = held.obj
                    else:
                        handle = graph.get_node(node_id)
                        self.hold(handle, "handle", graph=graph, node_id=node_id)
                    getattr(handle, "add_destination" if step.endswith("add") else "remove_destination")(channel)
                elif step.startswith("graph"):
                    getattr(graph, "add_destination" if step.endswith("add") else "remove_destination")(node_id, channel)
                else:
                    getattr(graph, step)()
            except (Meddled, CallTimedOut):
                raise
            except Exception:
                pass
        for graph in graphs:
            if self.rng.random() < 0.5:
                graph.stop()

    def child_failed(self, text):
        self.failures += 1
        self.note(f"FINDING: {text}")
        print(f"lifecycle fuzz: {text} (after {self.calls} actions)", file=sys.stderr, flush=True)

    def fork_story(self):
        """A fork: the child lets go of what it holds, runs the exit handlers and ends; it
        must end within CHILD_LIMIT."""
        self.note("fork")
        signal.setitimer(signal.ITIMER_REAL, 0)
        child = os.fork()
        if child == 0:
            signal.setitimer(signal.ITIMER_REAL, 0)
            try:
                self.pool.clear()
                gc.collect()
                import atexit
                atexit._run_exitfuncs()
            finally:
                os._exit(0)
        self.await_child(child, "a forked child hung at exit")

    def await_child(self, child, hung):
        """Waits for a forked child, which must end within CHILD_LIMIT with status 0."""
        deadline = time.monotonic() + CHILD_LIMIT
        while True:
            done, status = os.waitpid(child, os.WNOHANG)
            if done:
                if os.waitstatus_to_exitcode(status) != 0:
                    self.child_failed(f"a forked child ended with {os.waitstatus_to_exitcode(status)}")
                return
            if time.monotonic() > deadline:
                self.note_stacks(child)
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
                self.child_failed(hung)
                return
            time.sleep(0.02)

    def note_stacks(self, pid):
        """The threads' stacks of a process that hangs, into the trail (when gdb is there)."""
        import shutil
        import subprocess
        if shutil.which("gdb") is None:
            return
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        try:
            done = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 25"],
                                  capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=60)
        except subprocess.TimeoutExpired:
            return
        for line in done.stdout.splitlines():
            if line.startswith(("#", "Thread")):
                self.note("  " + line)

    def exit_story(self):
        """A process of its own whose main thread ends while daemon threads edit graphs, wait
        on sinks and run filters: it must end with the main thread's status."""
        import subprocess
        self.note("exit with daemon threads")
        signal.setitimer(signal.ITIMER_REAL, 0)
        done = subprocess.run([sys.executable, "-c", EXIT_STORY, str(self.rng.randrange(2**31))],
                              capture_output=True, text=True, timeout=CHILD_LIMIT * 2)
        if done.returncode != 3 or "AddressSanitizer" in done.stderr or "terminate called" in done.stderr:
            self.child_failed(f"a process with daemon threads ended with {done.returncode}: {done.stderr[-500:]}")

    # --- the interpreter node replaced under its own calls --------------------------

    def replace_node(self):
        publish, pull = self.peer_endpoints
        velto.setup_local_node(pull, publish, self.rng.choice([2, 3]))

    def node_action(self, names, rng=None):
        """One use of the interpreter node: replaced, a store opened (1 is served, 7 is
        not) or closed, a proxy called. Refusals are its answers."""
        rng = rng or self.rng
        name, r = rng.choice(names), rng.random()
        try:
            if r < 0.3:
                self.replace_node()
            elif r < 0.6:
                velto.open_remote_node(rng.choice([1, 1, 7]), name)
            elif r < 0.8:
                velto.close_remote_node(name)
            else:
                sample = getattr(getattr(velto, name, None), "Sample", None)
                if sample is not None:
                    sample.add(1, 2) if rng.random() < 0.5 else sample.count
        except Exception:
            pass

    def node_story(self):
        """The interpreter node, on a device node of this process, replaced while its own
        calls run; each wait is bounded, and one that does not end is a finding."""
        if velto_sim is None:
            return
        move = self.rng.choice(["thread", "signal", "finalizer", "getattr", "setattr", "module_dropped",
                                "fork_in_call", "fork_in_updates", "exit_in_threads", "observer_at_exit",
                                "fork_in_observer", "late_finalizer", "fork_in_ending_thread"])
        self.note(f"node story: {move}")
        signal.setitimer(signal.ITIMER_REAL, 0)
        testkit = velto_sim.testkit
        testkit.set_time_limits(2, 2, 0.5)
        if self.peer is None:
            base = f"ipc://{self.directory}/peer"
            self.peer_endpoints = (base + "-publish", base + "-pull")
            self.peer = velto.VeltoNode(*self.peer_endpoints, 1)
            testkit.insert_sample(self.peer, "Sample")
        names = ["peer", "peer", "other", "graph"]
        try:
            self.replace_node()
            getattr(self, "node_" + move)(names)
        finally:
            testkit.set_time_limits(10, 3600, 1)

    def node_thread(self, names):
        rng = random.Random(self.rng.randrange(2**31))
        steps = self.rng.randrange(1, 12)
        thread = threading.Thread(target=lambda: [self.node_action(names, rng) for _ in range(steps)], daemon=True)
        thread.start()
        for _ in range(self.rng.randrange(1, 12)):
            self.node_action(names)
        thread.join(CHILD_LIMIT)
        if thread.is_alive():
            self.child_failed("a thread using the interpreter node did not end")

    def node_signal(self, names):
        rng = random.Random(self.rng.randrange(2**31))
        signal.signal(signal.SIGUSR1, lambda *_: self.node_action(names, rng))
        main, delay = threading.get_ident(), self.rng.choice([0, 0.01, 0.1, 0.3])
        kicker = threading.Thread(target=lambda: (time.sleep(delay), signal.pthread_kill(main, signal.SIGUSR1)))
        kicker.start()
        try:
            for _ in range(self.rng.randrange(1, 4)):
                self.node_action(names)
            try:
                velto.open_remote_node(self.rng.choice([1, 7]), self.rng.choice(names))
            except Exception:
                pass
            kicker.join(CHILD_LIMIT)
            time.sleep(0)  # the handler runs here at the latest
        finally:
            signal.signal(signal.SIGUSR1, lambda *_: None)

    def node_finalizer(self, names):
        testkit = velto_sim.testkit
        name = self.rng.choice(names[:2])
        try:
            velto.open_remote_node(1, name)
        except Exception:
            pass
        store = getattr(velto, name, None)
        if store is None or not hasattr(store, "is_open"):
            return
        self.elements += 1
        element = f"Element{self.elements}"
        testkit.insert_sample(self.peer, element)
        deadline = time.monotonic() + 10
        while not hasattr(store, element):
            if time.monotonic() > deadline:
                testkit.erase_sample(self.peer, element)
                return
            time.sleep(0.01)
        rng, fired = random.Random(self.rng.randrange(2**31)), threading.Event()

        def gone():
            try:
                for _ in range(rng.randrange(1, 4)):
                    self.node_action(names, rng)
            finally:
                fired.set()

        weakref.finalize(getattr(store, element), gone)
        if rng.random() < 0.5:
            self.collect_when_freed(getattr(store, element), rng)
        testkit.erase_sample(self.peer, element)
        del store
        # Another node may have taken the store's place meanwhile: the finalizer then runs
        # when the submodule goes.
        gc.collect()
        if not fired.wait(CHILD_LIMIT) and hasattr(getattr(velto, name, None), element):
            self.child_failed("a finalizer on the interpreter node's message thread did not end")

    def node_getattr(self, names):
        rng, busy = random.Random(self.rng.randrange(2**31)), []

        def hook(attribute):
            if not busy and rng.random() < 0.6:
                busy.append(attribute)
                try:
                    self.node_action(names, rng)
                finally:
                    busy.clear()
            raise AttributeError(attribute)

        velto.__getattr__ = hook
        try:
            for _ in range(self.rng.randrange(1, 8)):
                if self.rng.random() < 0.3 and hasattr(velto, "peer"):
                    del velto.peer  # its store is then closed by the next look-up
                self.node_action(names)
        finally:
            velto.__dict__.pop("__getattr__", None)

    def node_setattr(self, names):
        rng, busy, fuzzer = random.Random(self.rng.randrange(2**31)), [], self

        class Hooked(types.ModuleType):
            def __setattr__(self, attribute, value):
                if not busy and rng.random() < 0.6:
                    busy.append(attribute)
                    try:
                        fuzzer.node_action(names, rng)
                    finally:
                        busy.clear()
                super().__setattr__(attribute, value)

        previous = type(velto)
        velto.__class__ = Hooked
        # A store module made beforehand, of that class: its own attributes run the hook too.
        made = "velto." + self.rng.choice(names[:3])
        if made not in sys.modules and self.rng.random() < 0.5:
            sys.modules[made] = Hooked(made)
        try:
            for _ in range(self.rng.randrange(1, 8)):
                self.node_action(names)
        finally:
            velto.__class__ = previous
            if isinstance(sys.modules.get(made), Hooked):
                del sys.modules[made]

    def node_module_dropped(self, names):
        """The program drops every reference of its own to an open store's module (its
        attribute, sys.modules, the walk's own), then the device node's content changes and
        the node is used again."""
        name = self.rng.choice(names[:2])
        try:
            velto.open_remote_node(1, name)
        except Exception:
            pass
        if not hasattr(getattr(velto, name, None), "is_open"):
            return
        velto.__dict__.pop(name, None)
        sys.modules.pop("velto." + name, None)
        for entry in [e for e in self.pool if isinstance(e.obj, types.ModuleType)]:
            self.pool.remove(entry)
        gc.collect()
        self.elements += 1
        element = f"Element{self.elements}"
        testkit = velto_sim.testkit
        testkit.insert_sample(self.peer, element)
        time.sleep(self.rng.choice([0, 0.001, 0.02]))
        testkit.erase_sample(self.peer, element)
        for _ in range(self.rng.randrange(0, 4)):
            self.node_action(names)

    def node_fork_in_call(self, names):
        """A fork while another thread waits in a call, its device node (a process of its
        own) stopped: the child sets up a node of its own, calls it and ends through its exit
        handlers, within CHILD_LIMIT; the waiting call ends once the device node goes on."""
        remote = self.remote_peer()
        if remote is None:
            return
        testkit = velto_sim.testkit
        velto.setup_local_node(remote.pull, remote.publish, self.rng.choice([2, 3]))
        try:
            velto.open_remote_node(1, "remote")
        except Exception as error:
            self.note(f"not opened: {error}")
            return
        sample = velto.remote.Sample
        testkit.set_time_limits(2, 10, 0.5)
        caller = threading.Thread(target=lambda: self.quietly(lambda: sample.add(1, 2)), daemon=True)
        try:
            remote.pause()
            caller.start()
            deadline = time.monotonic() + 5
            while testkit.pending_calls() == 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            # The sanitizer runtime's allocator is not fork-safe while another thread
            # allocates: the caller is let settle into its wait first.
            time.sleep(0.3)
            child = os.fork()
            if child == 0:
                self.own_node_in_child()
            self.await_child(child, "a child forked while a call waited did not end")
        finally:
            remote.resume()
        if caller.ident is not None:
            caller.join(CHILD_LIMIT)
        if caller.is_alive():
            self.child_failed("a call to a device node that went on again did not end")

    @contextlib.contextmanager
    def churning(self, rng):
        """While inside, another thread inserts and erases elements of the device node."""
        testkit, stop = velto_sim.testkit, threading.Event()
        flowing = [f"Flowing{i}" for i in range(4)]

        def churn():
            for round_ in itertools.count():
                if stop.is_set():
                    return
                element = flowing[round_ % 4]
                if round_ >= 4:
                    self.quietly(lambda: testkit.erase_sample(self.peer, element))
                self.quietly(lambda: testkit.insert_sample(self.peer, element))
                time.sleep(rng.choice([0, 0.001, 0.003]))

        churner = threading.Thread(target=churn, daemon=True)
        churner.start()
        try:
            yield
        finally:
            stop.set()
            churner.join(CHILD_LIMIT)
            for element in flowing:
                self.quietly(lambda: testkit.erase_sample(self.peer, element))

    def node_fork_in_updates(self, names):
        """Forks while the device node's content updates flow (another thread inserts and
        erases its elements all the time): each child ends, at once or after a call through
        the node it inherited (refused there), within CHILD_LIMIT."""
        try:
            velto.open_remote_node(1, names[0])
        except Exception:
            pass
        store = getattr(velto, names[0], None)
        rng = random.Random(self.rng.randrange(2**31))
        with self.churning(rng):
            for _ in range(self.rng.randrange(1, 30)):
                child = os.fork()
                if child == 0:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    if rng.random() < 0.5 and store is not None:
                        self.quietly(lambda: store.Sample.add(1, 2))
                    os._exit(0)
                self.await_child(child, "a child forked while content updates flowed did not end")
                time.sleep(rng.choice([0, 0, 0.002]))

    def node_exit_in_threads(self, names):
        """A process of its own with an interpreter node, whose main thread ends while daemon
        threads replace the node, open the device node's store, call it and close it, and
        another inserts and erases its elements: it must end with the main thread's status.
        The device node is this walk's (the elements churned here), or the process's own."""
        if "exit-while-daemon-threads-use-the-interpreter-node" in self.avoided:
            return
        self.note("exit while daemon threads use the interpreter node")
        signal.setitimer(signal.ITIMER_REAL, 0)
        env = os.environ.copy()
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        rng = random.Random(self.rng.randrange(2**31))
        own = rng.random() < 0.5
        command = [sys.executable, "-c", NODE_EXIT_STORY, str(rng.randrange(2**31)), self.directory]
        with contextlib.ExitStack() as stack:
            if not own:
                command += list(self.peer_endpoints)
                stack.enter_context(self.churning(rng))
            done = subprocess.run(command, capture_output=True, text=True, timeout=CHILD_LIMIT * 2, env=env)
        if done.returncode != 3 or any(sign in done.stderr for sign in ("AddressSanitizer", "terminate called",
                                                                         "runtime error:", "FATAL")):
            self.child_failed(f"a process whose daemon threads used the interpreter node ended with "
                              f"{done.returncode}: {done.stderr[-500:]}")

    def node_observer_at_exit(self, names):
        """A process of its own, whose main thread ends (returning, by sys.exit or by an
        exception) while an observer of its store module waits on the thread of the updates
        for what never comes, or sleeps past the exit handler's limit: it must end with the
        main thread's status soon after that limit."""
        signal.setitimer(signal.ITIMER_REAL, 0)
        self.note("exit while an observer waits")
        rng = random.Random(self.rng.randrange(2**31))
        ending = rng.choice(["returns", "exits", "raises"])
        self.process_ends(OBSERVER_EXIT_STORY, f"whose observer waited at exit ({ending})", ending, 40,
                          str(rng.randrange(2**31)), self.directory, ending)

    def node_late_finalizer(self, names):
        """A process of its own, whose main thread ends (returning, by sys.exit or by an
        exception) while a finalizer that velto runs sleeps past the exit handler's limit (a
        weakref.finalize on a proxy that the thread of the updates lets go, or a daemon thread
        closing its store, its submodule deleted or not, replacing the node or opening the
        store again; or an observer as a proxy is bound) and a finalizer keeps the interpreter's end going when
        it wakes: it must end with the main thread's status, without a crash."""
        signal.setitimer(signal.ITIMER_REAL, 0)
        rng = random.Random(self.rng.randrange(2**31))
        where = rng.choice(["erase", "close", "unbound", "replace", "reopen", "bind"])
        ending = rng.choice(["returns", "exits", "raises"])
        self.note(f"exit while a finalizer that velto ran sleeps past the limit ({where}, {ending})")
        self.process_ends(LATE_FINALIZER_STORY, f"whose finalizer woke after the exit limit ({where}, {ending})",
                          ending, 45, str(rng.randrange(2**31)), self.directory, where, ending)

    def process_ends(self, story, what, ending, longest, *arguments):
        """Runs the program `story` with `arguments`: it must end within `longest` seconds
        with the status of its main thread's `ending`, without a crash."""
        env = os.environ.copy()
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        start = time.monotonic()
        try:
            done = subprocess.run([sys.executable, "-c", story, *arguments], capture_output=True, text=True,
                                  timeout=CHILD_LIMIT, env=env)
        except subprocess.TimeoutExpired:
            self.child_failed(f"a process {what} did not end")
            return
        took = time.monotonic() - start
        expected = {"returns": 0, "exits": 3, "raises": 1}[ending]
        if done.returncode != expected or took > longest or any(
                sign in done.stderr for sign in ("AddressSanitizer", "terminate called", "runtime error:", "FATAL")):
            self.child_failed(f"a process {what} ended with {done.returncode} after {took:.1f} s: "
                              f"{done.stderr[-500:]}")

    def node_fork_in_ending_thread(self, names):
        """A threading.Thread forks while the store's content updates may flow; in the child,
        whose only thread it is, the thread ends (returning, by sys.exit, by an exception,
        after a call through the node it inherited): the child must end with status 0, as in
        plain Python."""
        self.quietly(lambda: velto.open_remote_node(1, names[0]))
        store = getattr(velto, names[0], None)
        rng = random.Random(self.rng.randrange(2**31))
        forked = []

        def fork():
            action = rng.choice(["return", "exit", "raise", "call"])
            child = os.fork()
            if child != 0:
                forked.append(child)
                return
            signal.setitimer(signal.ITIMER_REAL, 0)
            if action == "exit":
                sys.exit(rng.choice([0, 4]))
            if action == "raise":
                raise ValueError("in a child forked from a thread")
            if action == "call" and store is not None:
                self.quietly(lambda: store.Sample.add(1, 2))

        with self.churning(rng) if rng.random() < 0.5 else contextlib.nullcontext():
            for _ in range(rng.randrange(1, 6)):
                thread = threading.Thread(target=fork)
                thread.start()
                thread.join(CHILD_LIMIT)
                if forked:
                    self.await_child(forked.pop(), "a child forked from a thread that then ended did not end")

    def node_fork_in_observer(self, names):
        """An observer of the store module forks on the thread of the updates: the child, whose
        only thread that is, does one thing (ends by sys.exit, returns, raises, calls the
        node it inherited) and must end with status 0 once the update returns."""
        testkit = velto_sim.testkit
        rng = random.Random(self.rng.randrange(2**31))
        main, forked = threading.get_ident(), []
        self.elements += 1
        element = f"Forking{self.elements}"
        fuzzer = self

        class Forks(types.ModuleType):
            def __setattr__(self, name, value):
                if name == element and threading.get_ident() != main:
                    child = os.fork()
                    if child == 0:
                        action = rng.choice(["exit", "return", "raise", "call", "close"])
                        if action == "exit":
                            sys.exit(0)
                        if action == "raise":
                            raise ValueError("in a child forked in an observer")
                        if action == "call":
                            fuzzer.quietly(lambda: self.Sample.add(1, 2))
                        if action == "close":
                            fuzzer.quietly(lambda: velto.close_remote_node("forking"))
                    else:
                        forked.append(child)
                super().__setattr__(name, value)

        sys.modules["velto.forking"] = Forks("velto.forking")
        try:
            velto.open_remote_node(1, "forking")
            testkit.insert_sample(self.peer, element)
            deadline = time.monotonic() + 10
            while not forked and time.monotonic() < deadline:
                time.sleep(0.01)
            if forked:
                self.await_child(forked[0], "a child forked in an observer did not end")
        except Exception:
            pass
        finally:
            self.quietly(lambda: velto.close_remote_node("forking"))
            self.quietly(lambda: testkit.erase_sample(self.peer, element))
            sys.modules.pop("velto.forking", None)

    def own_node_in_child(self):
        """In a forked child: a device node and an interpreter node of its own, a call
        between them, the exit handlers, the end. Refusals are answers; a hang or a crash
        is the finding."""
        signal.setitimer(signal.ITIMER_REAL, 0)
        try:
            testkit = velto_sim.testkit
            testkit.set_time_limits(2, 10, 5)
            base = f"ipc://{self.directory}/child{os.getpid()}"
            own = velto.VeltoNode(base + "-publish", base + "-pull", 1)
            testkit.insert_sample(own, "Sample")
            velto.setup_local_node(base + "-pull", base + "-publish", 2)
            self.quietly(lambda: velto.open_remote_node(1, "own"))
            self.quietly(lambda: velto.own.Sample.add(2, 2))
            self.pool.clear()
            gc.collect()
            import atexit
            atexit._run_exitfuncs()
        finally:
            os._exit(0)

    @staticmethod
    def quietly(action):
        try:
            action()
        except Exception:
            pass

    def remote_peer(self):
        """The device node in a process of its own (started on first use); None where it
        cannot run."""
        if self.remote is None:
            base = f"ipc://{self.directory}/remote"
            try:
                self.remote = RemotePeer(base + "-publish", base + "-pull")
            except (OSError, RuntimeError) as error:
                self.note(f"no remote device node: {error}")
                self.remote = False
        return self.remote or None

    def node_names(self):
        return NODE_BUILDERS + ["", "NoSuchNode", "DvsEventCrop\x00"]

    def set_property(self, entry):
        obj, cls = entry.obj, type(entry.obj)
        names = self.properties(cls)
        if not names:
            return
        name = self.rng.choice(names)
        prop = getattr(cls, name)
        if prop.fset is None:
            return
        kind = _result_type(prop.fget.__doc__ or "") or "object"
        r = self.rng.random()
        if r < 0.3:
            other = self.pick(cls)
            try:
                value = getattr(other.obj, name)  # a value of the right type, perhaps a view
            except Exception:
                value = self.value(kind)
        else:
            value = self.value(kind)
        if ("view-assignment-converts-late" in self.avoided and entry.origin in ("view", "sink")
                and _hostile_inside(value)):
            value = self.value(kind, depth=2)
            if _hostile_inside(value):
                return
        self.aim(value, entry)
        self.note(f"set {cls.__qualname__}.{name} [{entry.origin}] = {self.describe([value])}")
        setattr(obj, name, value)

    def generic(self, entry):
        obj = entry.obj
        op = self.rng.choice(["repr", "copy", "deepcopy", "eq", "hash", "dir", "len", "iter", "pickle", "class"])
        self.note(f"{op} {type(obj).__qualname__} [{entry.origin}]")
        if op == "repr":
            repr(obj)
            str(obj)
        elif op == "copy":
            self.hold(copy.copy(obj), "own")
        elif op == "deepcopy":
            self.hold(copy.deepcopy(obj), "own")
        elif op == "eq":
            other = self.pick()
            _ = obj == other.obj, obj != other.obj
        elif op == "hash":
            hash(obj)
        elif op == "dir":
            for name in dir(obj):
                getattr(obj, name, None)
        elif op == "len":
            len(obj)
        elif op == "iter":
            for i, item in enumerate(obj):
                if i > 100:
                    break
        elif op == "pickle":
            import pickle
            protocol = self.rng.randrange(pickle.HIGHEST_PROTOCOL + 1)
            self.note(f"pickle protocol {protocol}")
            self.hold(pickle.loads(pickle.dumps(obj, protocol)), "own")
        elif op == "class":
            other = self.pick()
            target = type(other.obj) if other is not None and self.rng.random() < 0.8 else self.rng.choice(
                list(self.classes.values()))
            self.note(f"class {type(obj).__qualname__} = {target.__qualname__}")
            if self.rng.random() < 0.5:
                obj.__class__ = target
            else:
                object.__setattr__(obj, "__class__", target)
            self.note("class assignment taken")
            obj.to_json() if hasattr(obj, "to_json") else repr(obj)

    def free_function(self):
        names = sorted(n for n in self.functions if n not in LEFT_OUT_FUNCTIONS)
        name = self.rng.choice(names)
        function = self.functions[name]
        short = name.rsplit(".", 1)[1]
        args = self.arguments(function, short)
        if short == "setup_local_node":
            self.endpoints += 1
            base = f"ipc://{self.directory}/l{self.endpoints}"
            args = [base + "p", base + "q", self.rng.choice([5, 9, 2**31])]
        self.note(f"function {name} {self.describe(args)}")
        self.hold(function(*args), "result")

    def describe(self, args):
        def one(a):
            if isinstance(a, Hostile):
                return "<hostile>"
            if isinstance(a, str):
                return repr(a[:20]) + (f"...({len(a)})" if len(a) > 20 else "")
            if isinstance(a, list):
                return "[" + ", ".join(one(x) for x in a[:3]) + (", ..." if len(a) > 3 else "") + "]"
            if isinstance(a, (int, float)) or a is None:
                return repr(a)
            return type(a).__qualname__
        return "(" + ", ".join(one(a) for a in args) + ")"

    def run(self, seconds, max_calls=None):
        signal.signal(signal.SIGALRM, _alarm)
        end = time.monotonic() + seconds
        while time.monotonic() < end and (max_calls is None or self.calls < max_calls):
            self.calls += 1
            if self.calls % 50 == 0:
                rss = _resident_mb()
                self.note(f"-- {self.calls} actions, {rss} MB, {len(self.pool)} held")
                if rss > RSS_LIMIT_MB:
                    self.pool.clear()  # what the walk holds, not what a call leaked
                    gc.collect()
            try:
                try:
                    signal.setitimer(signal.ITIMER_REAL, CALL_LIMIT)
                    self.act()
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)  # the timer may go off here too
            except CallTimedOut:
                self.note("timed out (interrupted)")
            except (MemoryError, SystemError) as error:
                self.errors += 1
                self.note(f"raised {type(error).__name__}: {error}")
            except (Meddled, Exception):
                self.errors += 1
        self.note("end")
        self.pool.clear()
        self.peer = None
        if self.remote:
            self.remote.stop()
        gc.collect()


class RemotePeer:
    """A device node (store 1 holding a Sample) in a process of its own, serving until its
    standard input ends; pause() stops the process (every thread of it), resume() lets it
    go on."""
    PROGRAM = """
import sys, velto, velto_sim
node = velto.VeltoNode(sys.argv[1], sys.argv[2], 1)
velto_sim.testkit.insert_sample(node, "Sample")
print("ready", flush=True)
sys.stdin.read()
"""

    def __init__(self, publish, pull):
        self.publish, self.pull = publish, pull
        env = os.environ.copy()
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        self.process = subprocess.Popen([sys.executable, "-c", self.PROGRAM, publish, pull], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        # Its lines up to "ready" (velto says a word as it loads); the end of its output if
        # it failed.
        for line in self.process.stdout:
            if line.strip() == "ready":
                return
        self.stop()
        raise RuntimeError("the remote device node did not start")

    def pause(self):
        from kit_process import stop_process
        stop_process(self.process.pid)

    def resume(self):
        os.kill(self.process.pid, signal.SIGCONT)

    def stop(self):
        self.resume()
        try:
            self.process.stdin.close()
            self.process.wait(CHILD_LIMIT)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


# The program of exit_story: daemon threads inside the module when the main thread ends.
EXIT_STORY = """
import random, sys, threading, velto
rng = random.Random(int(sys.argv[1]))
graph = velto.graph.EventFilterGraph()
ids = [graph.add_filter_node(rng.choice(["DvsEventCrop", "DvsEventDecimate", "DvsEventRescale"])) for _ in range(3)]
sink = velto.BufferSinkNode_camera_event_dvs_event()
graph.add_destination(ids[0], sink.get_input_channel())
def edits():
    while True:
        try:
            local = velto.graph.EventFilterGraph()
            a, b = local.add_filter_node("DvsEventCrop"), local.add_filter_node("DvsEventRescale")
            local.connect(a, b)
            local.start()
            local.get_node(a).add_destination(graph.get_node_input(ids[1]))
            local.stop()
        except Exception:
            pass
def waits():
    while True:
        sink.get_events_blocking(rng.choice([0, 5, 50]))
for target in rng.sample([edits, edits, waits, waits], rng.randrange(1, 5)):
    threading.Thread(target=target, daemon=True).start()
if rng.random() < 0.5:
    graph.start()
sys.exit(3)
"""

# What the programs below run to insert and erase the elements of their device node.
CHURN = """def churn():
    for round_ in itertools.count():
        try:
            if round_ >= 4:
                testkit.erase_sample(device, f"Churned{round_ % 4}")
            testkit.insert_sample(device, f"Churned{round_ % 4}")
        except Exception:
            pass
        time.sleep(rng.choice([0, 0.001, 0.005]))
"""

# The program of node_exit_in_threads: daemon threads use the interpreter node, and another
# churns the device node's elements, when the main thread ends; its observer, when it has
# one, gives the interpreter lock up on every update.
NODE_EXIT_STORY = """
import itertools, os, random, sys, threading, time, types, velto, velto_sim
rng = random.Random(int(sys.argv[1]))
testkit = velto_sim.testkit
testkit.set_time_limits(2, 2, 0.5)
if len(sys.argv) > 3:  # the device node of another process, which churns its elements
    publish, pull, device = sys.argv[3], sys.argv[4], None
else:
    base = os.path.join(sys.argv[2], f"exit{os.getpid()}")
    publish, pull = f"ipc://{base}-publish", f"ipc://{base}-pull"
    device = velto.VeltoNode(publish, pull, 1)
    testkit.insert_sample(device, "Sample")
class Observed(types.ModuleType):
    def __setattr__(self, name, value):
        time.sleep(0.0005)
        super().__setattr__(name, value)
if rng.random() < 0.5:
    sys.modules["velto.r"] = Observed("velto.r")
velto.setup_local_node(pull, publish, 5)
""" + CHURN + """def loop(action, pause):
    while True:
        try:
            action()
        except Exception:
            pass
        if pause:
            time.sleep(pause)
actions = [lambda: velto.setup_local_node(pull, publish, 5), lambda: velto.open_remote_node(1, "r"),
           lambda: velto.r.Sample.add(1, 2), lambda: velto.close_remote_node("r")]
if device is not None:
    threading.Thread(target=churn, daemon=True).start()
for action in actions:
    for _ in range(rng.randrange(1, 5)):
        threading.Thread(target=loop, args=(action, rng.choice([0, 0, 0.01, 0.1])), daemon=True).start()
time.sleep(rng.choice([0.1, 0.3, 0.5]))
sys.exit(3)
"""

# The program of node_observer_at_exit: its own device node, whose elements a thread inserts
# and erases; an observer of the store module blocks on a queue or sleeps 12 to 30 s on the
# first update, and the main thread then ends as sys.argv[3] says.
OBSERVER_EXIT_STORY = """
import itertools, os, queue, random, sys, threading, time, types, velto, velto_sim
rng = random.Random(int(sys.argv[1]))
testkit = velto_sim.testkit
base = os.path.join(sys.argv[2], f"observer{os.getpid()}")
publish, pull = f"ipc://{base}-publish", f"ipc://{base}-pull"
device = velto.VeltoNode(publish, pull, 1)
testkit.insert_sample(device, "Sample")
main, inside = threading.get_ident(), threading.Event()
sleep = rng.choice([None, rng.uniform(12, 30)])
class Waits(types.ModuleType):
    def __setattr__(self, name, value):
        if name.startswith("Churned") and threading.get_ident() != main and not inside.is_set():
            inside.set()
            queue.Queue().get() if sleep is None else time.sleep(sleep)
        super().__setattr__(name, value)
sys.modules["velto.r"] = Waits("velto.r")
velto.setup_local_node(pull, publish, 5)
velto.open_remote_node(1, "r")
""" + CHURN + """threading.Thread(target=churn, daemon=True).start()
inside.wait(30)
if sys.argv[3] == "exits":
    sys.exit(3)
if sys.argv[3] == "raises":
    raise ValueError("the main thread ends by an exception")
"""

# The program of node_late_finalizer: its own device node; a finalizer (on a proxy velto lets
# go, sys.argv[3] says where, or in an observer as a proxy is bound) sleeps until WAKE after
# the main thread ends, as sys.argv[4] says, while the garbage of the last exit handler keeps
# the interpreter's end going.
LATE_FINALIZER_STORY = """
import atexit, gc, os, random, sys, threading, time, types, weakref
rng = random.Random(int(sys.argv[1]))
where, ending, ended = sys.argv[3], sys.argv[4], []
WAKE = rng.uniform(10.1, 11.0)
class Slow:
    def __del__(self):
        time.sleep(max(0.0, ended[0] + WAKE + rng.uniform(0.5, 3) - time.monotonic()) if ended else 0)
def keeps_the_end_going():
    gc.collect()
    garbage = Slow()
    garbage.cycle = garbage
atexit.register(keeps_the_end_going)  # before velto's: it runs after
import velto, velto_sim
testkit = velto_sim.testkit
base = os.path.join(sys.argv[2], f"late{os.getpid()}")
publish, pull = f"ipc://{base}-publish", f"ipc://{base}-pull"
device = velto.VeltoNode(publish, pull, 1)
testkit.insert_sample(device, "Sample")
testkit.insert_sample(device, "Late")
inside = threading.Event()
def late():
    inside.set()
    while not ended or time.monotonic() < ended[0] + WAKE:
        time.sleep(rng.choice([0.001, 0.01, 0.05]))
class Observed(types.ModuleType):
    def __setattr__(self, name, value):
        if name == "Bound":
            late()
        super().__setattr__(name, value)
velto.setup_local_node(pull, publish, 5)
if where == "bind":
    sys.modules["velto.r"] = Observed("velto.r")
velto.open_remote_node(1, "r")
if where == "reopen":  # the submodule that sys.modules keeps holds the former proxies
    velto.close_remote_node("r")
    weakref.finalize(sys.modules["velto.r"].Sample, late)
    threading.Thread(target=velto.open_remote_node, args=(1, "r"), daemon=True).start()
else:
    del sys.modules["velto.r"]
if where == "reopen":
    pass
elif where == "bind":
    testkit.insert_sample(device, "Bound")
elif where == "erase":
    deadline = time.monotonic() + 30
    while not hasattr(velto.r, "Late") and time.monotonic() < deadline:
        time.sleep(0.01)
    weakref.finalize(velto.r.Late, late)
    testkit.erase_sample(device, "Late")
else:
    weakref.finalize(velto.r.Sample, late)
    if where == "unbound":
        del velto.r
    action = (lambda: velto.setup_local_node(pull, publish, 5)) if where == "replace" else (
        lambda: velto.close_remote_node("r"))
    threading.Thread(target=action, daemon=True).start()
inside.wait(30)
ended.append(time.monotonic())
if ending == "exits":
    sys.exit(3)
if ending == "raises":
    raise ValueError("the main thread ends by an exception")
"""


class Shifting:
    """A sequence whose length changes each time it is asked; it yields its items."""

    def __init__(self, items, rng):
        self.items, self.rng = items, rng

    def __len__(self):
        return self.rng.choice([0, 1, len(self.items), len(self.items) + 1, 64])

    def __getitem__(self, index):
        return self.items[index]


def _resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 2**20


def _hostile_inside(value, depth=0):
    if isinstance(value, Hostile):
        return True
    if depth < 4 and isinstance(value, (list, tuple)):
        return any(_hostile_inside(v, depth + 1) for v in value)
    if depth < 4 and isinstance(value, dict):
        return any(_hostile_inside(v, depth + 1) or _hostile_inside(k, depth + 1) for k, v in value.items())
    return False


class Hostile:
    """A value whose conversions (to a number, a sequence, a key, a truth value) first
    let the fuzzer reshape what it holds."""

    def __init__(self, fuzzer):
        self.fuzzer = fuzzer
        self.number = fuzzer.rng.choice(INTS[:12])

    target = None  # the entry whose parts the conversion takes away

    def _meddle(self):
        if self.target is not None and self.fuzzer.rng.random() < 0.7 and not self.fuzzer.in_meddle:
            self.fuzzer.in_meddle = True
            try:
                self.fuzzer.empty_parts(self.target)
            except Exception:
                pass
            finally:
                self.fuzzer.in_meddle = False
        else:
            self.fuzzer.meddle()

    def __index__(self):
        self._meddle()
        return self.number

    def __int__(self):
        self._meddle()
        return self.number

    def __float__(self):
        self._meddle()
        return float(self.number)

    def __bool__(self):
        self._meddle()
        return bool(self.number)

    def __len__(self):
        # A length that lies, within reason: the list casters reserve what it says (a
        # list of a million oskel1 chips would be half a terabyte).
        self._meddle()
        return self.fuzzer.rng.choice([0, 1, 2, 50])

    def __getitem__(self, index):
        self._meddle()
        if isinstance(index, int) and index >= 3:
            raise IndexError(index)
        return Hostile(self.fuzzer) if self.fuzzer.rng.random() < 0.2 else self.number

    def __iter__(self):
        for _ in range(self.fuzzer.rng.choice([0, 1, 3])):
            self._meddle()
            yield self.number

    def __hash__(self):
        self._meddle()
        return self.number

    def __eq__(self, other):
        self._meddle()
        return False

    def __str__(self):
        self._meddle()
        return "hostile"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=46)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--calls", type=int, default=None, help="stop after this many actions")
    parser.add_argument("--trail", help="file that gets each action as it starts")
    parser.add_argument("--known", nargs="*", metavar="PATTERN",
                        help="walk into these known crashes too (all of them if none is named)")
    options = parser.parse_args()
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        # An allocation past this fails as MemoryError instead of drawing on the machine
        # (under the sanitizers, which reserve far more address space, ASAN_OPTIONS bounds it).
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        limit = min(x for x in (8 << 30, soft, hard) if x != resource.RLIM_INFINITY)
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    faulthandler.enable()
    sys.setrecursionlimit(10000)
    trail = os.open(options.trail, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if options.trail else None
    # Removed by this process only: a forked child ends through the exit handlers, which
    # would remove a TemporaryDirectory, the device nodes' socket files with it.
    directory = tempfile.mkdtemp()
    try:
        fuzzer = Fuzzer(options.seed, options.known, trail, directory)
        start = time.monotonic()
        fuzzer.run(options.seconds, options.calls)
        elapsed = time.monotonic() - start
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    print(f"lifecycle fuzz: seed {options.seed}, {fuzzer.calls} actions ({fuzzer.errors} raised) "
          f"in {elapsed:.0f} s, {len(fuzzer.classes)} classes, excluded: {sorted(fuzzer.avoided) or 'none'}",
          flush=True)
    if fuzzer.failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
