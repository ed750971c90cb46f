"""Local classes generated from reflection declarations (testkit records, BoxedPtr,
VeltoNode)."""
import gc
import json

import pytest

import velto
import velto_sim

tk = velto_sim.testkit


def properties(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, property)]


def test_class_surface():
    assert properties(tk.Sample) == ["count", "label", "weights", "origin", "mirror", "inner", "rates"]
    assert properties(tk.Layer) == ["shift", "weights", "origin", "inner", "mode", "parts"]
    for name in ("add", "describe", "fail", "get_inner", "to_json", "from_json"):
        assert callable(getattr(tk.Sample, name))
    # BoxedPtr: hidden members, no constructor.
    boxed = velto.trelk.BoxedPtr
    assert properties(boxed) == []
    assert {"is_valid", "to_json", "from_json"} <= set(vars(boxed))
    with pytest.raises(TypeError):
        boxed()
    # Instances take further attributes.
    sample = tk.Sample()
    sample.extra = 3
    assert sample.extra == 3
    assert tk.Mode(2) == tk.Mode.Fast and int(tk.Mode.Slow) == 1
    either = tk.Either()
    with pytest.raises(AttributeError):
        either.extra = 1
    assert not hasattr(tk, "Fast")


def test_class_assignment_is_refused():
    # An object's value is laid out for its own class: read as another one it would be
    # read out of its bounds.
    sample = tk.Sample()
    for obj, other in ((sample, tk.Layer), (velto.Vec2_unsigned_char(1, 2), tk.Inner)):
        with pytest.raises(TypeError, match="__class__ assignment is not supported"):
            obj.__class__ = other
        assert type(obj) is not other
    sample.count = 3
    assert sample.count == 3


def test_views_and_copies():
    layer = tk.Layer()
    inner = layer.inner
    inner.value = 9
    assert layer.inner.value == 9
    origin = layer.origin
    del layer
    gc.collect()
    origin.x = 4  # the view keeps its owner alive
    assert str(origin) == "(4,0)"

    layer = tk.Layer()
    layer.parts = [tk.Inner(), tk.Inner()]
    parts = layer.parts
    parts[0].value = 5  # list items are views into the owner; the list itself is new
    parts.append(tk.Inner())
    assert layer.parts[0].value == 5 and len(layer.parts) == 2
    layer.parts = []
    assert layer.parts == []
    with pytest.raises(IndexError):
        parts[0].value

    vec = velto.Vec2_unsigned_char(1, 2)
    layer.origin = vec
    vec.x = 100
    assert str(layer.origin) == "(1,2)"


def test_methods_run_locally():
    sample = tk.Sample()
    sample.count = 1
    sample.label = "z"
    assert sample.add(2, 3) == 6
    assert sample.describe("a") == "az"
    with pytest.raises(RuntimeError, match="^sample failure$"):
        sample.fail()
    with pytest.raises(TypeError):
        sample.add(1, b=2)
    inner = sample.get_inner()  # a method result is a copy
    inner.value = 3
    assert sample.inner.value == 0


def test_array_members_as_nested_lists():
    layer = tk.Layer()
    layer.weights = [[1, 2], [3, 4], [5, 6]]
    assert layer.weights == [[1, 2], [3, 4], [5, 6]]
    state = json.loads(layer.to_json())["value0"]["weights"]
    assert state["dimensions"] == {"value0": 3, "value1": 2} and state["offsets"] == {"value0": 2, "value1": 1}
    with pytest.raises(ValueError, match="^Input vector dimensions are not consistent.$"):
        layer.weights = [[1, 2], [3]]
    assert layer.weights == [[1, 2], [3, 4], [5, 6]]
    with pytest.raises(ValueError, match="1 names no member"):
        layer.weights = [[1, 300], [2, 3]]  # not int8 lists, nor pairs naming members
    assert layer.weights == [[1, 2], [3, 4], [5, 6]]
    with pytest.raises(ValueError):
        layer.weights = [[1, 300, 0]]
    with pytest.raises(TypeError):
        layer.weights = velto.util.tensor.Array2Int8(2, 2)


def test_json_state_round_trip_and_errors():
    layer = tk.Layer()
    layer.shift = 3
    layer.weights = [[1, -2]]
    layer.origin = velto.Vec2_unsigned_char(5, 6)
    layer.mode = tk.Mode.Slow
    copy = tk.Layer()
    copy.from_json(layer.to_json())
    assert copy.to_json() == layer.to_json()
    assert (copy.shift, copy.weights, str(copy.origin), copy.mode) == (3, [[1, -2]], "(5,6)", tk.Mode.Slow)
    with pytest.raises(RuntimeError, match=r"^JSON Parsing failed - provided NVP \(shift\) not found$"):
        copy.from_json(velto.Vec2_int(1, 2).to_json())


def test_velto_node_locally(tmp_path):
    node = velto.VeltoNode(f"ipc://{tmp_path}/pub", f"ipc://{tmp_path}/pull", 11)
    assert node.get_oskel2_dev_board_vid_and_pid() == (5407, 299)
    assert node.get_oskel2_stack_vid_and_pid() == (5407, 304)
    assert properties(velto.VeltoNode) == [] and not hasattr(velto.VeltoNode, "to_json")
    with pytest.raises(Exception):
        velto.VeltoNode(f"ipc://{tmp_path}/pub", "not an endpoint", 12)
    with pytest.raises(TypeError):
        velto.VeltoNode("a", "b", -1)
    del node


class ShiftingSequence:
    """A sequence that gives `first` as its length once, then `then`, and yields `then` items."""

    def __init__(self, item, first, then):
        self.item, self.first, self.then, self.asked = item, first, then, False

    def __len__(self):
        length = self.then if self.asked else self.first
        self.asked = True
        return length

    def __getitem__(self, index):
        if index >= self.then:
            raise IndexError(index)
        return self.item


# Fixed-size arrays: a member, a fixed list of records, a constructor's shape.
FIXED_ARRAYS = [
    ("Array1Bool.dimensions", 1, 7, lambda value: setattr(velto.util.tensor.Array1Bool(), "dimensions", value)),
    ("DvsLayerConfig.destinations", 2, None,
     lambda value: setattr(velto.tarn2.configuration.DvsLayerConfig(), "destinations", value)),
    ("Array2Int8(shape)", 2, 3, lambda value: velto.util.tensor.Array2Int8(value)),
]


@pytest.mark.parametrize("name, size, item, assign", FIXED_ARRAYS, ids=[a[0] for a in FIXED_ARRAYS])
def test_fixed_arrays_convert_what_the_sequence_yields(name, size, item, assign):
    if item is None:
        item = velto.tarn2.configuration.DvsLayerDestination()
    with pytest.raises((TypeError, ValueError)) as wrong:
        assign([item] * 64)
    # A length that grows after it was asked is refused as the longer list is.
    with pytest.raises(type(wrong.value)):
        assign(ShiftingSequence(item, size, 64))
    # One that shrinks to the right length converts what it yields.
    assign(ShiftingSequence(item, 64, size))


def test_fixed_arrays_take_the_items_yielded():
    array = velto.util.tensor.Array2Int8(ShiftingSequence(3, 1, 2))
    assert array.dimensions == [3, 3]
    holder = velto.util.tensor.Array1Bool()
    holder.dimensions = ShiftingSequence(5, 9, 1)
    assert holder.dimensions == [5]


class Refused(Exception):
    pass


class LengthFailsOnce:
    """A sequence of `items` whose length fails at its `failing`-th asking (1 for the first)."""

    def __init__(self, items, failing):
        self.items, self.failing, self.asked = items, failing, 0

    def __len__(self):
        self.asked += 1
        if self.asked == self.failing:
            raise Refused("no length")
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


# Vectors: a list member, a method's and a function's vector argument; what each read back.
VECTORS = [
    ("Sample.rates", [1.5, -2.0], lambda value: setattr(tk.Sample(), "rates", value), None),
    ("set_neurons", [3, 1], lambda value: velto.graph.nodes.Oskel1NeuronSelect_oskel1_oskel1_event().set_neurons(value),
     None),
    ("decode_input_interface_events", [], velto.tarn2.event.decode_input_interface_events, []),
]


@pytest.mark.parametrize("name, items, assign, result", VECTORS, ids=[v[0] for v in VECTORS])
@pytest.mark.parametrize("failing", [1, 2, 3])
def test_a_vector_from_a_sequence_whose_length_fails_raises_that_failure(name, items, assign, result, failing):
    sequence = LengthFailsOnce(items, failing)
    try:
        converted = assign(sequence)
    except Refused:
        return
    assert sequence.asked < failing
    assert converted == result


# Text and bytes are no list of items, though Python iterates them: a method's and a
# function's vector argument refuses them, and a list member keeps its items (a value that
# does not convert is read as dict() reads it, which a list member refuses: as no pairs, or
# as what dict() refuses).
@pytest.mark.parametrize("value, member_refusal", [
    ("", TypeError),
    ("ab", ValueError),
    (b"", TypeError),
    (b"\x01\x02", TypeError),
], ids=repr)
def test_text_and_bytes_are_no_vector(value, member_refusal):
    neurons = velto.graph.nodes.Oskel1NeuronSelect_oskel1_oskel1_event()
    for call in (neurons.set_neurons, velto.tarn2.event.decode_input_interface_events):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call(value)
    sample = tk.Sample()
    sample.rates = [7.0]
    with pytest.raises(member_refusal):
        sample.rates = value
    assert sample.rates == [7.0]


def test_a_vector_member_takes_the_items_of_a_sequence_asked_its_length_once():
    sample = tk.Sample()
    sample.rates = LengthFailsOnce([0.5, 4.0], 2)
    assert sample.rates == [0.5, 4.0]


STRINGS = ["AB\x00CD", "\x00", "tail\x00", "\x00\x00x\x00", "é\x00ü", ""]


@pytest.mark.parametrize("text", STRINGS, ids=repr)
def test_strings_come_back_from_json_whole(text):
    info = velto.device.DeviceInfo()
    info.serial_number = text
    saved = info.to_json()
    back = velto.device.DeviceInfo()
    back.from_json(saved)
    assert back.serial_number == text
    assert back.to_json() == saved


def test_string_members_refuse_bytes_that_are_not_utf8(capsys):
    info = velto.device.DeviceInfo()
    info.serial_number = "kept"
    with pytest.raises(Exception) as surrogate:
        info.serial_number = "\ud800"
    surrogate_out = capsys.readouterr().out
    for value in (b"\xff\xfe", bytearray(b"ok\x80"), b"\xed\xa0\x80"):
        with pytest.raises(type(surrogate.value)) as refused:
            info.serial_number = value
        assert str(refused.value) == str(surrogate.value)
        assert capsys.readouterr().out == surrogate_out
        assert info.serial_number == "kept"
    json.loads(info.to_json())
    # Bytes that are UTF-8 are taken as their text.
    info.serial_number = "é".encode()
    assert info.serial_number == "é"
