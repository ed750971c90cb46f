"""JSON loading refuses numbers that do not fit their member, naming member and value."""
import json

import pytest

import velto

DeviceInfo = velto.device.DeviceInfo


def with_member(obj, member, value):
    state = json.loads(obj.to_json())
    state["value0"][member] = value
    return json.dumps(state)


@pytest.mark.parametrize("value, message", [
    (300, "Value 300 of member daughter_board_num is outside the range 0 to 255"),
    (256, "Value 256 of member daughter_board_num is outside the range 0 to 255"),
])
def test_narrow_integer_out_of_range(value, message):
    info = DeviceInfo("A0001", 2, 7, 1, "Tarn2DevKit")
    info.daughter_board_num = 5
    with pytest.raises(RuntimeError) as error:
        info.from_json(with_member(info, "daughter_board_num", value))
    assert str(error.value) == message
    assert info.daughter_board_num == 5
    info.from_json(with_member(info, "daughter_board_num", 255))
    assert info.daughter_board_num == 255

