"""Python protocols that every generated class shares, whatever its family: records that
compare keep identity hashing and refuse None as their family says; enumerations take
their state back through __setstate__."""
import operator
import pickle
import subprocess
import sys
import types

import pytest

import velto
import velto_sim


def classes(module, seen=None):
    seen = set() if seen is None else seen
    for value in list(vars(module).values()):
        if isinstance(value, types.ModuleType) and value.__name__.startswith(module.__name__ + "."):
            if value.__name__ not in seen:
                seen.add(value.__name__)
                yield from classes(value, seen)
        elif isinstance(value, type):
            yield value


def comparing_records():
    """Every record class with an equality of its own that can be built without arguments."""
    found = {}
    for cls in [*classes(velto), *classes(velto_sim.testkit)]:
        if "__eq__" not in vars(cls) or hasattr(cls, "__members__"):  # enumerations compare by value
            continue
        try:
            cls()
        except TypeError:
            continue
        found[f"{cls.__module__}.{cls.__qualname__}"] = cls
    return found


RECORDS = comparing_records()

# What comparing a family's record with None raises: the board-module records take None for
# no value at all (a RuntimeError with an empty text); the chip families' event records
# refuse it as they refuse any other class (the incompatible-arguments TypeError).
NONE_ERRORS = {
    "plexo": RuntimeError,
    "pelmo": TypeError,
    "tarn": TypeError,
    "tarn2": TypeError,
    "mirel": TypeError,
}


def family(name):
    return name.split(".")[1]


def test_the_families_records_are_found():
    names = set(RECORDS)
    for expected in ("velto.pelmo.event.Spike", "velto.tarn2.event.Spike", "velto.plexo.modules.events.ClusterEvent"):
        assert expected in names
    # Every family that has such records states its rule, and every rule meets its records.
    assert {family(name) for name in names} == set(NONE_ERRORS)


@pytest.mark.parametrize("name", sorted(RECORDS))
def test_equal_records_hash_by_identity_and_refuse_none(name):
    cls = RECORDS[name]
    a, b = cls(), cls()
    assert a == b and not (a != b)
    assert hash(a) == object.__hash__(a) and hash(b) != hash(a)
    assert len({a: 1, b: 2}) == 2 and len({a, b, a}) == 2
    error = NONE_ERRORS[family(name)]
    for compare in (lambda: a == None, lambda: None == a, lambda: a != None):  # noqa: E711
        with pytest.raises(error) as raised:
            compare()
        assert type(raised.value) is error
        assert str(raised.value) == "" if error is RuntimeError else "incompatible function arguments" in str(raised.value)
    with pytest.raises(TypeError):
        a == 5


ENUMS = [
    # class, a value, the state given, the entry it becomes (None: a value without entry)
    (lambda: velto.oskel2.ResetType, 1, 3, "PowerCycle"),
    (lambda: velto.oskel2.ResetType, 3, 4, None),
    (lambda: velto_sim.testkit.Mode, 2, 1, "Slow"),
    (lambda: velto.oskel1.Oskel1SynType, 0, 3, "AMPA"),
    (lambda: velto.oskel1.Oskel1SynType, 0, -7, None),
]


@pytest.mark.parametrize("enum, start, state, entry", ENUMS)
def test_enum_setstate_stores_into_the_value(enum, start, state, entry):
    cls = enum()
    before = {name: int(member) for name, member in cls.__members__.items()}
    value = cls(start)
    assert value.__setstate__(state) is None
    assert int(value) == state
    if entry is None:
        assert value not in cls.__members__.values()
    else:
        assert value == cls.__members__[entry] and value.name == entry
    # A value of its own: the entries of the class stay as they were.
    assert {name: int(member) for name, member in cls.__members__.items()} == before
    with pytest.raises(TypeError):
        cls.__setstate__(5, state)
    with pytest.raises(TypeError):
        value.__setstate__("3")


@pytest.mark.parametrize("enum, start, state, entry", ENUMS[:1] + ENUMS[2:3])
def test_enum_values_still_pickle(enum, start, state, entry):
    cls = enum()
    for member in cls.__members__.values():
        copy = pickle.loads(pickle.dumps(member))
        assert type(copy) is cls and copy == member and int(copy) == int(member)


@pytest.mark.parametrize("enum", [ENUMS[0][0], ENUMS[2][0], ENUMS[3][0]])
def test_enum_constants_refuse_setstate(enum):
    cls = enum()
    before = {name: int(member) for name, member in cls.__members__.items()}
    for name, member in cls.__members__.items():
        for state in (int(member) + 1, int(member)):
            with pytest.raises(TypeError, match=r"\.__setstate__\(\) cannot change a constant$"):
                member.__setstate__(state)
        assert getattr(cls, name) is member
    assert {name: int(member) for name, member in cls.__members__.items()} == before


def made_objects():
    """An object of every class that makes one without arguments, and every enumeration's
    entries."""
    found = []
    for cls in [*classes(velto), *classes(velto_sim.testkit)]:
        if hasattr(cls, "__members__"):
            found.extend(cls.__members__.values())
            continue
        try:
            found.append(cls())
        except Exception:
            pass
    return found


class Plain:
    pass


def test_no_bound_object_takes_another_class():
    objects = made_objects()
    assert len({type(o).__module__.split(".")[1] for o in objects if type(o).__module__.startswith("velto.")}) > 5
    targets = [type(objects[0]), type(objects[-1]), velto.graph.EventFilterGraph, Plain]

    class Derived(type(objects[0])):
        pass

    for value in [*objects, Derived()]:
        cls = type(value)
        for target in targets:
            with pytest.raises(TypeError, match="__class__ assignment"):
                value.__class__ = target
            with pytest.raises(TypeError):
                object.__setattr__(value, "__class__", target)
            assert type(value) is cls
        with pytest.raises(TypeError):
            del value.__class__
    # Other attributes are set as before.
    graph = velto.graph.EventFilterGraph()
    graph.note = 5
    assert graph.note == 5


PICKLED = {
    "record": ("velto.device.DeviceInfo()", False),
    "graph": ("velto.graph.EventFilterGraph()", False),
    "enumeration": ("velto.oskel2.ResetType.LogicReset", True),
}


@pytest.mark.parametrize("kind", sorted(PICKLED))
def test_every_pickle_protocol_refuses_or_copies(kind):
    """Protocols 0 and 1 ended the process: each kind runs in a process of its own."""
    made, copies = PICKLED[kind]
    code = (f"import pickle, velto\nvalue = {made}\n"
            "for protocol in range(pickle.HIGHEST_PROTOCOL + 1):\n"
            "    try:\n"
            "        copy = pickle.loads(pickle.dumps(value, protocol))\n"
            "    except TypeError as error:\n"
            "        print('protocol', protocol, 'TypeError', error)\n"
            "    else:\n"
            "        print('protocol', protocol, 'copy', type(copy) is type(value) and copy == value)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = [line.split(" ", 3)[2:] for line in done.stdout.splitlines() if line.startswith("protocol ")]
    assert len(lines) == pickle.HIGHEST_PROTOCOL + 1
    for protocol, (outcome, detail) in enumerate(lines):
        if copies and protocol >= 2:
            assert (outcome, detail) == ("copy", "True")
        else:
            assert outcome == "TypeError" and detail.startswith("cannot pickle '"), (protocol, outcome, detail)


def enumerations():
    return {f"{cls.__module__}.{cls.__qualname__}": cls
            for cls in [*classes(velto), *classes(velto_sim.testkit)] if hasattr(cls, "__members__")}


ENUMERATIONS = enumerations()


def test_the_enumerations_are_found():
    assert {"velto.oskel2.ResetType", "velto.oskel1.Oskel1SynType", "velto_sim.testkit.Mode"} <= set(ENUMERATIONS)


@pytest.mark.parametrize("name", sorted(ENUMERATIONS))
def test_enum_members_are_values_of_their_class(name):
    cls = ENUMERATIONS[name]
    short = cls.__name__
    assert cls.__members__ and list(cls.__members__) == list(cls.__entries)
    for entry, member in cls.__members__.items():
        number = int(member)
        assert type(member) is cls and getattr(cls, entry) is member
        assert member.name == entry and member.value == number == member.__index__() == int(member.__int__())
        assert repr(member) == f"<{short}.{entry}: {number}>" and str(member) == f"{short}.{entry}"
        assert hash(member) == hash(number)
        made = cls(number)
        assert type(made) is cls and made == member and made is not member and not (made != member)
        assert operator.index(member) == number
        copy = pickle.loads(pickle.dumps(made))
        assert type(copy) is cls and copy == member
        # Values are plain: no attributes of their own.
        with pytest.raises(AttributeError):
            made.extra = 1
    with pytest.raises(TypeError):
        cls("0")
    with pytest.raises(TypeError):
        cls(2**64)
    with pytest.raises(TypeError):
        cls.__int__(None)


@pytest.mark.parametrize("cls, fits, refused", [
    # values the integer under the enumeration takes, and values it refuses
    (lambda: velto.oskel2.ResetType, [0, 255, 7], [-1, 256]),
    (lambda: velto.oskel1.Oskel1SynType, [-2**31, 2**31 - 1, -7], [2**31, -2**31 - 1]),
    (lambda: velto_sim.testkit.Mode, [-1, 2**31 - 1], [2**31]),
])
def test_enum_values_take_the_range_of_their_integer(cls, fits, refused):
    cls = cls()
    for number in fits:
        value = cls(number)
        assert int(value) == value.value == number and value.name == "???"
        assert value.__setstate__(number) is None and int(value) == number
    for number in refused:
        with pytest.raises(TypeError):
            cls(number)
        with pytest.raises(TypeError):
            cls(0).__setstate__(number)
