"""Random states of every family's records, through the public surface: from_json takes a
state and to_json gives it back unchanged, a second record loads the same state, and a
record whose properties are set from the first one's properties has the same state, its
record members given as the dictionaries their to_json writes too.

Each family runs for VELTO_PROPERTY_SECONDS (default 2) from VELTO_PROPERTY_SEED; records
with states above a megabyte take part from 60 seconds on."""
import json
import os
import random
import re
import struct
import time
import types

import pytest

import velto

from record_surface import properties

SECONDS = float(os.environ.get("VELTO_PROPERTY_SECONDS", "2"))
SEED = int(os.environ.get("VELTO_PROPERTY_SEED", "20261219"), 0)
# Whole chips of the oskel families have states of tens of megabytes and take seconds a
# case here; they run when the run is long (their forms run in every C++ property run).
LARGE_STATE = 1 << 20
LARGE_SECONDS = 60
FAMILIES = ["tarn", "mirel", "tarn2", "pelmo", "oskel1", "oskel2"]
OUTSIDE = re.compile(r"Value (-?\d+) (?:of member (\w+) )?is outside the range (-?\d+) to (-?\d+)")
ELEMENT = re.compile(r"value\d+$")  # the elements of a fixed-size array
NO_ENUMERATOR = re.compile(r"Value -?\d+ of member (\w+) names no enumerator")
TEXT = ["a", "Z", "_", " ", '"', "\\", "/", "\n", "\t", "{", "0", "\u00e9", "\u20ac", "\U0001f642", "\x01", "\x7f"]


def records(module, seen=None):
    """Classes of a family's module tree that have a JSON state and a no-argument constructor."""
    seen = set() if seen is None else seen
    for value in list(vars(module).values()):
        if isinstance(value, types.ModuleType) and value.__name__.startswith(module.__name__ + "."):
            if value.__name__ not in seen:
                seen.add(value.__name__)
                yield from records(value, seen)
        elif isinstance(value, type) and hasattr(value, "to_json") and hasattr(value, "from_json"):
            try:
                value()
            except TypeError:
                continue
            yield value


def normal(state):
    """A state with map entries (lists of key and value) in one order: unordered maps keep none."""
    if isinstance(state, dict):
        return {k: normal(v) for k, v in state.items()}
    if isinstance(state, list):
        items = [normal(v) for v in state]
        if items and all(isinstance(v, dict) and set(v) == {"key", "value"} for v in items):
            items.sort(key=lambda v: json.dumps(v["key"], sort_keys=True))
        return items
    return state


def difference(a, b, path="state"):
    """The first place two states differ, or None."""
    if isinstance(a, dict) and isinstance(b, dict):
        for k in list(a) + [k for k in b if k not in a]:
            if k not in a or k not in b:
                return f"{path}.{k}: present on one side only"
            found = difference(a[k], b[k], f"{path}.{k}")
            if found:
                return found
        return None
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return f"{path}: {len(a)} != {len(b)} elements"
        for i, (x, y) in enumerate(zip(a, b)):
            found = difference(x, y, f"{path}[{i}]")
            if found:
                return found
        return None
    return None if a == b and type(a) is type(b) else f"{path}: {a!r} != {b!r}"


class States:
    """Random states shaped like a record's own; number ranges and enumerations are learnt
    from the refusals of from_json, which name the member."""

    def __init__(self, rng):
        self.rng = rng
        self.ranges = {}  # member -> (low, high)
        self.enums = set()  # members that take only their enumerators
        self.elements = []  # (tensor member, value) of the state last made

    def number(self, member, value):
        if member in self.enums:
            return value
        low, high = self.ranges.get(member, (0, 255) if value >= 0 else (-128, 127))
        return self.rng.choice([low, high, value, self.rng.randint(low, high)])

    def real(self):
        x = self.rng.choice([0.0, -0.0, 1.0, -1.5, self.rng.uniform(-1e6, 1e6), self.rng.uniform(-1, 1) * 1e-30])
        return struct.unpack("f", struct.pack("f", x))[0]  # held exactly by float and double members

    def text(self):
        return "".join(self.rng.choice(TEXT) for _ in range(self.rng.randint(0, 8)))

    def make(self, state, member=None):
        if isinstance(state, dict):
            if set(state) == {"dimensions", "offsets", "values"}:  # a tensor array: its shape kept
                shape = dict(state["dimensions"])
                if state["values"] and self.rng.random() < 0.5:  # a new shape, row-major
                    shape = {k: self.rng.randint(1, 3) for k in shape}  # (a list shows no size after a 0)
                    stride, offsets = 1, {}
                    for k in reversed(list(shape)):
                        offsets[k] = stride
                        stride *= shape[k]
                    state = {"dimensions": shape, "offsets": dict(reversed(offsets.items())),
                             "values": [state["values"][0]] * stride}
                values = [self.make(v, ("element", member)) for v in state["values"]]
                self.elements += [(member, v) for v in values]
                return {**state, "values": values}
            if set(state) == {"key", "value"}:  # a map entry: its key kept, so that keys stay apart
                return {"key": state["key"], "value": self.make(state["value"], member)}
            if "nullopt" in state:  # an optional: emptied at times, a value only where it had one
                if state["nullopt"] or self.rng.random() < 0.3:
                    return {"nullopt": True}
                return {"nullopt": False, "data": self.make(state["data"], member)}
            return {k: self.make(v, member if ELEMENT.match(k) else k) for k, v in state.items()}
        if isinstance(state, list):
            keep = len(state) if self.rng.random() < 0.7 else self.rng.randint(0, len(state))
            if state and all(isinstance(v, dict) and set(v) == {"key", "value"} for v in state):
                keep = len(state) if self.rng.random() < 0.9 else 0  # maps of fixed names: all or none
            return [self.make(v, member) for v in state[:keep]]
        if isinstance(state, bool):
            return self.rng.random() < 0.5
        if isinstance(state, int):
            return self.number(member, state)
        if isinstance(state, float):
            return self.real()
        if isinstance(state, str):
            return self.text()
        return state

    def loadable(self, cls, state):
        """A random state that from_json takes, and the record holding it."""
        for _ in range(200):
            self.elements = []
            text = json.dumps({"value0": self.make(state)})
            record = cls()
            try:
                record.from_json(text)
                return text, record
            except RuntimeError as error:
                outside, enum = OUTSIDE.search(str(error)), NO_ENUMERATOR.search(str(error))
                if outside:
                    value, member = int(outside.group(1)), outside.group(2)
                    bounds = int(outside.group(3)), int(outside.group(4))
                    if member:
                        self.ranges[member] = bounds
                    # An element of a tensor array: the members whose elements held the value.
                    for tensor in {m for m, v in self.elements if v == value and member is None}:
                        self.ranges[("element", tensor)] = bounds
                elif enum:
                    self.enums.add(enum.group(1))
                else:
                    raise
        pytest.fail(f"{cls.__qualname__}: no random state was taken")


def check(cls, states):
    default = json.loads(cls().to_json())["value0"]
    text, record = states.loadable(cls, default)
    written = normal(json.loads(text))
    name = cls.__qualname__
    state = record.to_json()
    found = difference(written, normal(json.loads(state)))
    assert found is None, f"{name}: to_json does not give back what from_json took: {found}"
    again = cls()
    again.from_json(state)
    found = difference(written, normal(json.loads(again.to_json())))
    assert found is None, f"{name}: its state loaded again differs: {found}"
    copy = cls()
    for member in properties(cls):
        setattr(copy, member, getattr(record, member))
    found = difference(written, normal(json.loads(copy.to_json())))
    assert found is None, f"{name}: a record given its properties differs: {found}"
    # Its record members as dictionaries, in the form their to_json writes them.
    given = cls()
    for member in properties(cls):
        value = getattr(record, member)
        setattr(given, member, json.loads(value.to_json())["value0"] if hasattr(value, "to_json") else value)
    found = difference(written, normal(json.loads(given.to_json())))
    assert found is None, f"{name}: a record given its record members as to_json writes them differs: {found}"


@pytest.mark.parametrize("family", FAMILIES)
def test_random_states_come_back_through_json_and_properties(family):
    # Small records first: the ranges they teach serve the large ones that hold them.
    sizes = {cls: len(cls().to_json()) for cls in records(getattr(velto, family))}
    assert sizes
    classes = sorted(sizes, key=lambda c: (sizes[c], c.__qualname__))
    if SECONDS < LARGE_SECONDS:
        classes = [cls for cls in classes if sizes[cls] <= LARGE_STATE]
    rng = random.Random(SEED)
    states = States(rng)
    # Each record its share of the time: the next case goes to the record that has had least.
    cases = {cls: 0 for cls in classes}
    spent = {cls: 0.0 for cls in classes}
    start = time.monotonic()
    while min(cases.values()) < 1 or time.monotonic() - start < SECONDS:
        cls = min(classes, key=lambda c: (spent[c], cases[c]))
        began = time.monotonic()
        check(cls, states)
        spent[cls] += time.monotonic() - began
        cases[cls] += 1
    print(f"{family}: {len(classes)} records, {sum(cases.values())} cases")
