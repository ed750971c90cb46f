"""The classes of the filter nodes: their own methods in table order, then the channel
handles, each bound once."""
import pytest

import velto

nodes = velto.graph.nodes
HANDLES = ["get_input_channel", "add_destination", "remove_destination"]
TYPE_FILTER = ["set_desired_type", "get_desired_type", "get_available_types"]
MEMBER_SELECT = ["set_white_list", "reset"]

FILTERS = {
    **{f"EventTypeFilter_{family}_event_output_event": TYPE_FILTER for family in ("tarn", "tarn2", "mirel")},
    **{f"MemberSelect_{family}_event_output_event": MEMBER_SELECT for family in ("tarn", "tarn2", "mirel")},
    "DvsEventCrop": ["set_roi", "reset"],
    "DvsEventDecimate": ["set_decimation_fraction", "reset"],
    "DvsEventRescale": ["set_rescaling_coefficients", "reset"],
    "Oskel1NeuronSelect_oskel1_oskel1_event": ["set_neurons", "reset"],
}


def test_every_filter_class_is_listed():
    filters = {name for name in dir(nodes)
               if isinstance(getattr(nodes, name), type) and "add_destination" in vars(getattr(nodes, name))}
    assert filters == set(FILTERS)


@pytest.mark.parametrize("name", FILTERS)
def test_own_methods_then_channel_handles(name):
    cls = getattr(nodes, name)
    methods = [k for k, v in vars(cls).items() if callable(v) and (k == "__init__" or not k.startswith("__"))]
    assert methods == ["__init__"] + FILTERS[name] + HANDLES
    this = f"self: velto.graph.nodes.{name}"
    assert cls.get_input_channel.__doc__ == f"get_input_channel({this}) -> velto.trelk.BoxedPtr\n"
    for method in HANDLES[1:]:
        assert getattr(cls, method).__doc__ == f"{method}({this}, arg0: velto.trelk.BoxedPtr) -> bool\n"
    assert isinstance(cls().get_input_channel(), velto.trelk.BoxedPtr)
