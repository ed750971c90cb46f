"""Python surface of the mirel family: the shared chip-family surface under mirel, and
the board's measurement records."""
import json

import pytest

import velto
import velto_sim

from cnn_surface_cases import *  # noqa: F401,F403 (the shared tests run for this family)
from cnn_surface_cases import family_namespace

MEASUREMENTS = ("VoltageMeasurement", "CurrentMeasurement", "PowerMeasurement")


@pytest.fixture
def fam():
    return family_namespace("mirel", "MirelConfiguration")


def test_measurement_classes():
    ev = velto.mirel.event
    for name in MEASUREMENTS:
        cls = getattr(ev, name)
        assert [k for k, v in vars(cls).items() if isinstance(v, property)] == ["channel", "value"]
        assert "__eq__" not in vars(cls)
        m = cls()
        assert (m.channel, m.value) == (0, 0.0)
        assert list(json.loads(m.to_json())["value0"]) == ["channel", "value"]
        with pytest.raises(TypeError):
            cls(1)
    a, b = ev.PowerMeasurement(), ev.PowerMeasurement()
    assert a != b and (a == None) is False  # noqa: E711 (identity comparison only)
    assert not hasattr(ev.Measurement(), "channel")


@pytest.mark.parametrize("value, error", [(256, TypeError), (-1, TypeError), (2.5, TypeError)])
def test_measurement_channel_range(value, error):
    m = velto.mirel.event.VoltageMeasurement()
    m.channel = 255
    with pytest.raises(error):
        m.channel = value
    with pytest.raises(TypeError, match="has none"):
        m.channel = {}
    assert m.channel == 255


def test_measurement_value_and_json():
    m = velto.mirel.event.CurrentMeasurement()
    m.value = 1
    assert m.value == 1.0 and type(m.value) is float
    m.value = 1.5
    with pytest.raises(ValueError):
        m.value = "abc"
    with pytest.raises(TypeError, match="has none"):
        m.value = ""
    assert m.value == 1.5
    m.channel = 4
    copy = velto.mirel.event.CurrentMeasurement()
    copy.from_json(m.to_json())
    assert (copy.channel, copy.value) == (4, 1.5)


def test_mirel_keys():
    keys = set(velto_sim.testkit.binding_keys())
    for key in ("trelk_bind_local_type_mirel::event::Measurement", "trelk_bind_remote_type_mirel::event::Measurement",
                "trelk_bind_remote_type_graph::nodes::BasicSinkNode<mirel::event::InputEvent>",
                "trelk_bind_remote_type_graph::nodes::BasicSourceNode<mirel::event::OutputEvent>",
                "trelk_bind_free_function_mirel::event::mirelConfigToEvent",
                'trelk_bind_free_function_ "\\"mirelEncodeInputInterfaceEvent\\""'):
        assert key in keys
