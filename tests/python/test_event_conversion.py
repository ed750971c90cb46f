"""Lists of variant events between Python and C++: each item from Python is converted as
the alternative of its own class, in order, none lost; objects of other classes
(subclasses of an alternative, objects of no alternative, records without a value,
sequences that change or lie while they are read) are taken or refused as the binding
library's ordered trial of the alternatives takes or refuses them, with the same errors.
Lists returned to Python hold objects of the alternatives' classes, each its own copy."""
import os
import random

import pytest

import velto

tarn2 = velto.tarn2.event
encode = tarn2.encode_input_interface_events
decode = tarn2.decode_input_interface_events

# One event of every input alternative, its fields set apart from their defaults.
SAMPLES = [
    (tarn2.RouterEvent, dict(layer=3, feature=5, y=7, x=9)),
    (tarn2.DvsEvent, dict(p=True, y=4, x=6)),
    (tarn2.KillSensorPixel, dict(y=2, x=3)),
    (tarn2.ResetSensorPixel, dict(y=5, x=1)),
    (tarn2.WriteNeuronValue, dict(layer=2, address=77, neuron_state=-5)),
    (tarn2.ReadNeuronValue, dict(layer=4, address=99)),
    (tarn2.WriteWeightValue, dict(layer=1, address=12, weight=-3)),
    (tarn2.ReadWeightValue, dict(layer=6, address=34)),
    (tarn2.WriteBiasValue, dict(layer=7, address=3, bias=11)),
    (tarn2.ReadBiasValue, dict(layer=8, address=2)),
    (tarn2.WriteRegisterValue, dict(layer=1, index=3, data=200)),
    (tarn2.ReadRegisterValue, dict(layer=2, index=5)),
    (tarn2.WriteMemoryValue, dict(layer=3, address=8, data=4)),
    (tarn2.ReadMemoryValue, dict(layer=5, address=6)),
]


def make(cls, fields):
    event = cls()
    for name, value in fields.items():
        setattr(event, name, value)
    return event


def forms(events):
    return [(type(e).__name__, e.to_json()) for e in events]


# Upper bounds of the fields of random events.
LIMITS = dict(layer=9, feature=16, y=64, x=64, p=2, address=1024, neuron_state=256, weight=128, bias=256, index=16,
              data=256)


def random_event(rng):
    cls, fields = SAMPLES[rng.randrange(len(SAMPLES))]
    return make(cls, {name: type(value)(rng.randrange(LIMITS[name])) for name, value in fields.items()})


@pytest.mark.parametrize("count", [3000, 20000])  # lists of words short and long
@pytest.mark.parametrize("view", [False, True])  # with a view of some record alive
def test_a_mixed_list_keeps_every_event_in_order(count, view):
    rng = random.Random(5)
    events = [random_event(rng) for _ in range(count)]
    layer = velto.tarn2.configuration.TarnConfiguration().cnn_layers[0] if view else None  # noqa: F841
    words = encode(events)
    assert all(type(w) is int for w in words)
    assert forms(decode(words)) == forms(events)


def test_returned_events_are_objects_of_their_own():
    events = decode(encode([make(*SAMPLES[4]), make(*SAMPLES[4]), make(*SAMPLES[10])]))
    assert [type(e) for e in events] == [tarn2.WriteNeuronValue, tarn2.WriteNeuronValue, tarn2.WriteRegisterValue]
    first, second, register = events
    first.address = 5
    del events
    assert (first.address, second.address, second.neuron_state, register.data) == (5, 77, -5, 200)
    assert second == make(*SAMPLES[4]) and not first == second
    first.extra = 1  # the classes' objects take attributes of their own
    assert vars(first) == {"extra": 1}


def test_subclasses_of_an_alternative_are_taken_as_it():
    class Sub(tarn2.WriteRegisterValue):
        pass

    class Other(tarn2.WriteRegisterValue):
        pass

    moved = make(Sub, dict(layer=4, index=2, data=9))
    moved.__class__ = Other  # another subclass of the same class
    events = [make(Sub, dict(layer=1, index=3, data=200)), moved, make(tarn2.WriteRegisterValue, dict(layer=2))]
    expected = [make(tarn2.WriteRegisterValue, dict(layer=1, index=3, data=200)),
                make(tarn2.WriteRegisterValue, dict(layer=4, index=2, data=9)), events[2]]
    assert encode(events) == encode(expected)


def test_runs_of_one_class_and_subclasses_between_them_keep_their_order():
    class Sub(tarn2.WriteNeuronValue):
        pass

    rng = random.Random(11)
    events, expected = [], []
    for run in range(60):
        cls, fields = SAMPLES[rng.randrange(len(SAMPLES))]
        for k in range(rng.choice([1, 2, 7, 300])):
            event = random_event(rng)
            if rng.random() < 0.6:
                event = make(cls, {name: type(value)(rng.randrange(LIMITS[name])) for name, value in fields.items()})
            events.append(event)
            expected.append(event)
        if run % 3 == 0:  # a subclass item after a run of its base class, or of another
            fields = dict(layer=run % 9, address=run, neuron_state=-run)
            events.append(make(Sub, fields))
            expected.append(make(tarn2.WriteNeuronValue, fields))
    for items in (events, tuple(events)):
        assert forms(decode(encode(items))) == forms(expected)


def refused_text(items):
    with pytest.raises(TypeError) as caught:
        encode(items)
    return str(caught.value)


@pytest.mark.parametrize("item", [1, None, "x", tarn2.Spike(), tarn2.InputEvent(), object()],
                         ids=["int", "None", "str", "output event", "variant class", "object"])
def test_an_item_of_no_alternative_is_refused_as_before(item):
    text = refused_text([tarn2.RouterEvent(), item])
    assert text.startswith("encode_input_interface_events(): incompatible function arguments. "
                           "The following argument types are supported:\n"
                           "    1. (arg0: List[Union[velto.tarn2.event.RouterEvent, ")
    assert "\n\nInvoked with: [<velto.tarn2.event.RouterEvent object at " in text


def test_a_record_without_a_value_is_refused_as_before():
    bare = tarn2.WriteRegisterValue.__new__(tarn2.WriteRegisterValue)
    with pytest.raises(TypeError, match=r"^velto\.tarn2\.event\.WriteRegisterValue object has no value: "
                                        r"its __init__\(\) was not called$"):
        encode([tarn2.RouterEvent(), bare])


class Shrinking(list):
    """Empties itself as its second item is read."""

    def __getitem__(self, index):
        item = list.__getitem__(self, index)
        if index == 1:
            self.clear()
        return item


class Lying:
    """Claims five items, has two."""

    def __len__(self):
        return 5

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        return make(*SAMPLES[index])


def changing_list(change):
    """A list whose second item, a subclass of an alternative, runs `change(the list)` once
    while it is converted (the binding library asks its class for an attribute)."""
    items = []

    class Meta(type(tarn2.WriteRegisterValue)):
        def __getattr__(cls, name):
            if not cls.changed:
                cls.changed = True
                change(items)
            raise AttributeError(name)

    class Sub(tarn2.WriteRegisterValue, metaclass=Meta):
        changed = False

    items.extend([make(tarn2.WriteRegisterValue, dict(layer=1, data=1)), make(Sub, dict(layer=2, data=2))] +
                 [make(tarn2.WriteRegisterValue, dict(layer=3 + k, data=3 + k)) for k in range(3)])
    return items


def registers(*fields):
    return [make(tarn2.WriteRegisterValue, dict(layer=layer, data=data)) for layer, data in fields]


def replace_third(items):
    items[2] = make(tarn2.WriteRegisterValue, dict(layer=8, data=9))


@pytest.mark.parametrize("change, expected", [
    (lambda items: None, registers((1, 1), (2, 2), (3, 3), (4, 4), (5, 5))),
    (replace_third, registers((1, 1), (2, 2), (8, 9), (4, 4), (5, 5))),  # the item in place when read
    (lambda items: items.append(make(tarn2.WriteRegisterValue)), registers((1, 1), (2, 2), (3, 3), (4, 4), (5, 5))),
    (lambda items: items.clear(), IndexError),  # the item being converted dropped too
    (lambda items: items.pop(), IndexError),
], ids=["unchanged", "replaced", "grown", "emptied", "shortened"])
def test_a_list_changed_by_a_conversion_reads_as_the_binding_library_reads_it(change, expected):
    items = changing_list(change)
    if expected is IndexError:
        with pytest.raises(IndexError):
            encode(items)
    else:
        assert encode(items) == encode(expected)
        assert type(items[1]).changed


@pytest.mark.parametrize("items, error", [
    (Shrinking(make(*s) for s in SAMPLES[:4]), IndexError),
    (Lying(), IndexError),
])
def test_sequences_that_change_or_lie_while_read(items, error):
    with pytest.raises(error):
        encode(items)


def test_long_lists_made_in_the_memory_of_freed_ones_keep_every_event():
    """Each list made after the one before it was freed, in the memory that one held: every
    event in order and of its own class, every word an int."""
    rng = random.Random(7)
    events = [random_event(rng) for _ in range(20000)]
    expected = forms(events)
    words = encode(events)
    for _ in range(3):
        made = decode(words)
        again = encode(made)
        assert all(type(w) is int for w in again) and again == words
        assert forms(made) == expected
        del made, again


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE")


# The interpreter's own object memory: the sanitized run takes objects from the sanitizer's
# allocator, which holds freed memory back itself.
@pytest.mark.release_modules
def test_the_memory_of_freed_long_lists_is_kept_only_up_to_a_bound():
    rng = random.Random(3)
    words = encode([random_event(rng) for _ in range(20000)]) * 100
    decode(words[:len(words) // 50])  # long enough to keep memory for reuse
    before = resident_bytes()
    made = decode(words)
    assert len(made) == 2_000_000 and resident_bytes() - before > 120 << 20
    del made
    assert resident_bytes() - before < 96 << 20  # kept: at most 64 MiB
