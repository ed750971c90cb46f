"""Python protocols that every generated class shares, whatever its family: records that
compare keep identity hashing and refuse None as their family says; enumerations take
their state back through __setstate__."""
import pickle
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
