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
    layer.weights = [[1, 300], [2, 3]]  # not int8 lists, but a dict naming no member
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
