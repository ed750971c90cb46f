"""Python surface of the tarn family: names, defaults, views, tensors, JSON state, events,
free functions and graph nodes (dictionary assignment: test_dictionary_assignment.py)."""
import pytest

import velto
import velto_sim

from cnn_surface_cases import *  # noqa: F401,F403 (the shared tests run for this family)
from cnn_surface_cases import family_namespace


@pytest.fixture
def fam():
    return family_namespace("tarn", "TarnConfiguration")


def test_free_function_keys_spelled_out():
    keys = velto_sim.testkit.binding_keys()
    quoted = 'trelk_bind_free_function_ "\\"tarn::event::decodeInputEvent\\""'
    assert quoted in keys and len(quoted) == 61
    plain = "trelk_bind_free_function_tarn::event::tarnConfigToEvent"
    assert plain in keys and len(plain) == 55
    assert keys.index(quoted) < keys.index(plain)
