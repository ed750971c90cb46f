"""Tensor array and two-component vector classes."""
import pytest

import velto
import velto_sim
from record_surface import failure_line, named_members

T = velto.util.tensor

ARRAY_CLASSES = [
    ("Array2Int8", 2, 0), ("Array4Int8", 4, 0), ("Array4Bool", 4, False), ("Array1Int16", 1, 0),
    ("Array1Bool", 1, False), ("Array3Int16", 3, 0), ("Array3Bool", 3, False),
]


def state(array):
    return array.dimensions, array.offsets, array.values


@pytest.mark.parametrize("name, rank, zero", ARRAY_CLASSES)
def test_every_array_class(name, rank, zero):
    cls = getattr(T, name)
    assert state(cls()) == ([0] * rank, [0] * rank, [])
    shape = list(range(1, rank + 1))
    by_list, by_args = cls(shape), cls(*shape)
    assert state(by_list) == state(by_args)
    count = 1
    for d in shape:
        count *= d
    assert by_args.values == [zero] * count and by_args.offsets[-1] == 1
    copy = cls()
    copy.from_json(by_args.to_json())
    assert state(copy) == state(by_args)


@pytest.mark.parametrize("make, expected", [
    (lambda: T.Array2Int8(2, 3), ([2, 3], [3, 1], [0] * 6)),
    (lambda: T.Array2Int8([2, 3]), ([2, 3], [3, 1], [0] * 6)),
    (lambda: T.Array2Int8(-1, 2, 3), ([2, 3], [3, 1], [-1] * 6)),
    (lambda: T.Array4Bool(True, 1, 2, 3, 4), ([1, 2, 3, 4], [24, 12, 4, 1], [True] * 24)),
    (lambda: T.Array1Int16(5), ([5], [1], [0] * 5)),
    (lambda: T.Array1Int16(3, 4), ([4], [1], [3] * 4)),
    (lambda: T.Array2Int8(0, 5), ([0, 5], [5, 1], [])),
])
def test_array_constructors(make, expected):
    assert state(make()) == expected


@pytest.mark.parametrize("args", [(128, 1, 1), (-1, 2), (1, 2, 3, 4), ([1, 2, 3],)])
def test_array_constructor_refusals(args):
    with pytest.raises(TypeError):
        T.Array2Int8(*args)


def test_array_properties_replace_alone():
    a = T.Array2Int8(2, 2)
    a.values = [1, 2, 3]
    assert state(a) == ([2, 2], [2, 1], [1, 2, 3])
    a.dimensions = [5, 5]
    assert state(a) == ([5, 5], [2, 1], [1, 2, 3])
    a.values.append(9)
    a.dimensions[0] = 0
    assert state(a) == ([5, 5], [2, 1], [1, 2, 3])
    with pytest.raises(TypeError, match="has none"):
        a.values = {"a": 1}  # a list has no members for a dict to name
    assert a.values == [1, 2, 3]
    with pytest.raises(ValueError):
        a.values = "xyz"


@pytest.mark.parametrize("values, expected, failing", [
    ({"values": [1, 2, 3]}, ([2, 2], [2, 1], [1, 2, 3]), None),
    ({"dimensions": [2, 3], "offsets": [3, 1], "values": [300]}, ([2, 2], [2, 1], [0] * 4),
     ("values", "std::vector<signed char, std::allocator<signed char> >")),
    ({"dimensions": [1, 2, 3]}, ([2, 2], [2, 1], [0] * 4), ("dimensions", "std::array<long unsigned int, 2>")),
    ({"values": [[1, 2], [3, 4]]}, ([2, 2], [2, 1], [0] * 4),
     ("values", "std::vector<signed char, std::allocator<signed char> >")),
    ({"dimensions": {"a": 1}}, ([2, 2], [2, 1], [0] * 4), ("dimensions", "std::array<long unsigned int, 2>")),
])
def test_array_dictionary_assignment(capsys, values, expected, failing):
    holder = velto_sim.testkit.Sample()
    holder.weights = T.Array2Int8(2, 2)
    capsys.readouterr()
    if failing:
        with pytest.raises(TypeError) as raised:
            holder.weights = values
        assert named_members(raised.value) == [failure_line(*failing)]
    else:
        holder.weights = values
    assert state(holder.weights) == expected
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("make, printed", [
    (lambda: velto.Vec2_unsigned_int(), "(0,0)"),
    (lambda: velto.Vec2_int(-5, 7), "(-5,7)"),
    (lambda: velto.Vec2_bool(True, False), "(1,0)"),
    (lambda: velto.Vec2_unsigned_char(65, 66), "(65,66)"),
    (lambda: velto.Vec2_unsigned_char(200, 0), "(200,0)"),
])
def test_vector_text(make, printed):
    assert str(make()) == printed


def test_vector_components():
    with pytest.raises(TypeError):
        velto.Vec2_unsigned_char(256, 0)
    with pytest.raises(TypeError):
        velto.Vec2_unsigned_int(-1, 0)
    v = velto.Vec2_unsigned_char(1, 1)
    with pytest.raises(TypeError):
        v.x = 256
    with pytest.raises(TypeError, match="unsigned char has none"):
        v.x = {"a": 1}
    assert str(v) == "(1,1)"
    assert [k for k, p in vars(velto.Vec2_int).items() if isinstance(p, property)] == ["x", "y"]


ARRAY_JSON = """{
    "value0": {
        "dimensions": {
            "value0": 2,
            "value1": 3
        },
        "offsets": {
            "value0": 3,
            "value1": 1
        },
        "values": [
            1,
            -2,
            3,
            0,
            127,
            -128
        ]
    }
}"""

VEC_JSON = """{
    "value0": {
        "x": 3,
        "y": 4
    }
}"""


def test_json_text_is_exact():
    a = T.Array2Int8(2, 3)
    a.values = [1, -2, 3, 0, 127, -128]
    assert a.to_json() == ARRAY_JSON
    assert velto.Vec2_unsigned_char(3, 4).to_json() == VEC_JSON
    b = T.Array2Int8()
    b.from_json(ARRAY_JSON)
    assert state(b) == state(a)


@pytest.mark.parametrize("text, message", [
    ('{"value0": {"dimensions": [1, 1], "values": [1]}}', r"JSON Parsing failed - provided NVP \(offsets\) not found"),
    ("", r"rapidjson internal assertion failure: IsObject\(\)"),
    ('{"value0": {"dimensions": [1, 1], "offsets": [1, 1], "values": {"a": 1}}}',
     r"rapidjson internal assertion failure: IsArray\(\)"),
])
def test_json_errors(text, message):
    with pytest.raises(RuntimeError, match="^" + message + "$"):
        T.Array2Int8().from_json(text)
