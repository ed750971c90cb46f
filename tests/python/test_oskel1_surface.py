"""The oskel1 Python surface: classes and their places, registration keys, the synapse-type
enumeration, the records' properties, constructors, dictionary writes and JSON state, the
event classes and the graph nodes and builders over oskel1 events."""
import json

import pytest

import velto
import velto_sim

o1 = velto.oskel1
RECORDS = ["Oskel1Synapse", "Oskel1Destination", "Oskel1Neuron", "Oskel1Parameter", "Oskel1ParameterGroup",
           "Oskel1Core", "Oskel1Chip", "Oskel1Configuration", "FpgaSpikeEvent"]


def test_names_and_places():
    for name in RECORDS + ["Spike", "TimestampWrapEvent", "Oskel1Event", "Oskel1SynType"]:
        assert hasattr(o1, name), name
    for name in ["Oskel1Model", "Oskel1Interface", "Oskel1PoissonGen", "Oskel1FpgaSpikeGen"]:
        assert not hasattr(o1, name)
    assert hasattr(velto, "BufferSinkNode_oskel1_oskel1_event")
    assert hasattr(velto.graph.nodes, "Oskel1NeuronSelect_oskel1_oskel1_event")
    assert not hasattr(o1, "AMPA")


def test_binding_keys():
    keys = set(velto_sim.testkit.binding_keys())
    both = ["Oskel1Synapse", "Oskel1Destination", "Oskel1Neuron", "Oskel1Event", "Oskel1Parameter",
            "Oskel1ParameterGroup", "Oskel1Core", "Oskel1Chip", "Oskel1Configuration", "FpgaSpikeEvent",
            "Oskel1SynType"]
    for name in both:
        assert "trelk_bind_local_type_oskel1::" + name in keys, name
        assert "trelk_bind_remote_type_oskel1::" + name in keys, name
    for name in ["Oskel1Model", "Oskel1Interface", "Oskel1PoissonGen", "Oskel1FpgaSpikeGen"]:
        assert "trelk_bind_remote_type_oskel1::" + name in keys
        assert "trelk_bind_local_type_oskel1::" + name not in keys
    for node in ["BufferSinkNode<oskel1::Oskel1Event>", "Oskel1NeuronSelectNode<oskel1::Oskel1Event>"]:
        assert "trelk_bind_local_type_graph::nodes::" + node in keys
        assert "trelk_bind_remote_type_graph::nodes::" + node not in keys


def test_synapse_types():
    T = o1.Oskel1SynType
    assert [(n, int(v)) for n, v in T.__members__.items()] == [("GABA_B", 0), ("GABA_A", 1), ("NMDA", 2), ("AMPA", 3)]
    assert T(2) == T.NMDA
    assert int(T.GABA_B) == 0
    synapse = o1.Oskel1Synapse()
    assert synapse.syn_type == T.NMDA
    synapse.syn_type = T.AMPA
    assert synapse.syn_type == T.AMPA
    with pytest.raises((TypeError, ValueError)):
        synapse.syn_type = 3  # an integer is no synapse type, and no dictionary
    assert synapse.syn_type == T.AMPA
    with pytest.raises(TypeError, match="has none"):
        synapse.syn_type = {}
    assert synapse.syn_type == T.AMPA


def test_events():
    spike = o1.Spike()
    assert (spike.timestamp, spike.neuron_id, spike.core_id, spike.chip_id) == (0, 0, 0, 0)
    spike.neuron_id = 300
    assert spike.neuron_id == 300
    with pytest.raises(TypeError):
        spike.core_id = 256
    with pytest.raises(TypeError, match="has none"):
        spike.chip_id = {}
    assert spike.chip_id == 0
    spike.timestamp, spike.core_id, spike.chip_id = 1000, 2, 1
    text = spike.to_json()
    assert list(json.loads(text)["value0"]) == ["timestamp", "neuronId", "coreId", "chipId"]
    copy = o1.Spike()
    copy.from_json(text)
    assert (copy.timestamp, copy.neuron_id, copy.core_id, copy.chip_id) == (1000, 300, 2, 1)
    spike.neuron_id = 5
    assert spike.to_json() == ('{\n    "value0": {\n        "timestamp": 1000,\n        "neuronId": 5,\n'
                               '        "coreId": 2,\n        "chipId": 1\n    }\n}')
    assert o1.TimestampWrapEvent().timestamp == 0


def test_neuron_defaults_and_views():
    configuration = o1.Oskel1Configuration()
    chips = configuration.chips  # a new list of views into the configuration
    assert len(chips) == 4
    neuron = chips[3].cores[2].neurons[17]
    assert (neuron.chip_id, neuron.core_id, neuron.neuron_id) == (3, 2, 17)
    d = neuron.destinations[0]
    assert (d.target_chip_id, d.in_use, d.virtual_core_id, d.sx, d.dx, d.sy, d.dy) == (16, True, 2, 1, 1, 0, 1)
    assert len(neuron.synapses) == 64 and len(neuron.destinations) == 4
    # Views write through to the owner; replacing list items does not.
    neuron.synapses[5].listen_core_id = 2
    neuron.synapses[6] = o1.Oskel1Synapse()
    neuron.synapses[6].listen_core_id = 3
    assert configuration.chips[3].cores[2].neurons[17].synapses[5].listen_core_id == 2
    assert configuration.chips[3].cores[2].neurons[17].synapses[6].listen_core_id == 3
    configuration.chips = chips  # copied back whole, from views of itself
    assert configuration.chips[3].cores[2].neurons[17].synapses[5].listen_core_id == 2
    with pytest.raises(TypeError):
        neuron.chip_id = 256
    with pytest.raises(TypeError, match="has none"):
        neuron.chip_id = {"chipId": 1}  # a plain integer takes nothing from a dictionary
    assert neuron.chip_id == 3
    core = chips[0].cores[1]
    with pytest.raises(TypeError, match="has none"):
        core.neurons = []  # converts to a dictionary, which an array refuses
    assert len(core.neurons) == 256
    core.parameter_group = {"coreId": 2}
    assert core.parameter_group.core_id == 2
    core.parameter_group = {"core_id": 3}  # property names are no keys
    assert core.parameter_group.core_id == 2


def test_parameters_and_groups():
    assert (o1.Oskel1Parameter().param_name, o1.Oskel1Parameter().type) == ("PULSE_PWLK_P", "P")
    p = o1.Oskel1Parameter("IF_THR_N", 3, 120)
    assert (p.param_name, p.coarse_value, p.fine_value, p.type) == ("IF_THR_N", 3, 120, "N")
    with pytest.raises(RuntimeError, match="Invalid parameter name\uff01"):
        o1.Oskel1Parameter("if_thr_n", 3, 120)
    group = o1.Oskel1ParameterGroup()
    assert list(group.param_map)[0] == "IF_AHTAU_N" and list(group.param_map)[-1] == "R2R_P"
    assert len(group.param_map) == 25
    assert group.get_parameter_by_name("IF_DC_P").coarse_value == 6
    assert group.get_linear_parameter("IF_THR_N") > 0
    with pytest.raises(Exception, match="there is no parameter name called NOPE"):
        group.get_linear_parameter("NOPE")
    entries = group.param_map  # a new dict of views into the group
    entries["IF_DC_P"].fine_value = 7
    assert group.get_parameter_by_name("IF_DC_P").fine_value == 7
    entries["IF_DC_P"] = o1.Oskel1Parameter("IF_DC_P", 1, 2)  # changing the dict changes nothing
    assert group.get_parameter_by_name("IF_DC_P").fine_value == 7
    group.param_map = entries
    assert group.get_parameter_by_name("IF_DC_P").fine_value == 2
    group.param_map = {"X": o1.Oskel1Parameter()}
    assert list(group.param_map) == ["X"] and group.param_map["X"].param_name == "PULSE_PWLK_P"
    group.param_map = {}
    assert group.param_map == {}
    with pytest.raises(TypeError, match="has none"):
        group.param_map = {"A": 1}  # converts to a dictionary, not to the map: refused
    assert group.param_map == {}
    with pytest.raises((TypeError, ValueError)):
        group.param_map = 3


def test_stimulus_events():
    e = o1.FpgaSpikeEvent(1, 300, 2, 10)
    assert (e.core_mask, e.neuron_id, e.target_chip, e.isi) == (1, 300, 2, 10)
    with pytest.raises(TypeError):
        o1.FpgaSpikeEvent(1, 300, 2, 70000)
    assert json.loads(e.to_json())["value0"] == {"coreMask": 1, "neuronId": 300, "targetChip": 2, "isi": 10}


def test_configuration_json_round_trip():
    configuration = o1.Oskel1Configuration()
    chips = configuration.chips
    chips[1].cores[2].neurons[3].destinations[1].core_mask = 200
    chips[1].cores[2].neurons[3].synapses[4].syn_type = o1.Oskel1SynType.AMPA
    configuration.chips = chips
    text = configuration.to_json()
    assert '"synType": 3' in text and '"coreMask": 200' in text
    back = o1.Oskel1Configuration()
    back.from_json(text)
    assert back.chips[1].cores[2].neurons[3].destinations[1].core_mask == 200
    assert back.to_json() == text
    empty = o1.Oskel1Configuration()
    empty.from_json('{"value0": {"chips": []}}')
    assert empty.chips == []
    with pytest.raises(RuntimeError):
        o1.Oskel1Synapse().from_json(o1.Spike().to_json())


def test_nodes_and_builders():
    sink = velto.BufferSinkNode_oskel1_oskel1_event()
    assert sink.is_empty() and sink.get_events() == []
    select = velto.graph.nodes.Oskel1NeuronSelect_oskel1_oskel1_event()
    select.set_neurons([1 * 1024 + 2 * 256 + 5])
    select.reset()
    assert select.add_destination(sink.get_input_channel()) is True
    graph = velto.graph.EventFilterGraph()
    for name in ["Oskel1NeuronSelect", "Oskel1EventToRawConverter", "Oskel1TimestampWrapEventFilter"]:
        graph.add_filter_node(name)


@pytest.mark.parametrize("cls, text, check", [
    (o1.Spike, '{"state": {"chipId": 3, "coreId": 1, "neuronId": 7000, "timestamp": 9}}',
     lambda s: (s.chip_id, s.neuron_id, s.timestamp) == (3, 7000, 9)),
    (o1.Spike, '[{"timestamp": 1, "neuronId": 2, "coreId": 3, "chipId": 4, "other": 5}]',
     lambda s: (s.timestamp, s.neuron_id, s.core_id, s.chip_id) == (1, 2, 3, 4)),
    (o1.Oskel1Synapse, '{"value0": {"listenCoreId": 2, "synType": 1, "listenNeuronId": 1}}',
     lambda s: s.syn_type == o1.Oskel1SynType.GABA_A and s.listen_core_id == 2),
    (o1.Oskel1ParameterGroup, '{"value0": {"paramMap": [{"key": "A", "value": {"paramName": "B", "coarseValue": 1, '
                              '"fineValue": 2, "type": "N"}}, {"key": "A", "value": {"paramName": "C", '
                              '"coarseValue": 3, "fineValue": 4, "type": "P"}}], "coreId": 1, "chipId": 2}}',
     lambda g: list(g.param_map) == ["A"] and g.param_map["A"].param_name == "B"),
])
def test_json_state_loading(cls, text, check):
    value = cls()
    value.from_json(text)
    assert check(value)


@pytest.mark.parametrize("cls, text, message", [
    (o1.Spike, '{"value0": {"timestamp": 1, "neuronId": 2, "coreId": 3, "chipId": -1}}', "kUintFlag"),
    (o1.Spike, '{"value0": {"timestamp": 1, "neuronId": 2, "coreId": 3, "chipId": 1.0}}', "kUintFlag"),
    (o1.Oskel1Destination, '{"value0": {"targetChipId": 1, "inUse": 1, "virtualCoreId": 0, "coreMask": 0, "sx": 0, '
                           '"sy": 0, "dx": 0, "dy": 0}}', "IsBool()"),
    (o1.Oskel1Synapse, '{"value0": {"synType": "AMPA", "listenNeuronId": 1, "listenCoreId": 2}}', "kIntFlag"),
    (o1.Oskel1ParameterGroup, '{"value0": {"paramMap": {}, "coreId": 1, "chipId": 2}}', "IsArray()"),
    (o1.Spike, '{"value0": {"timestamp": 1, "neuronId": 2, "coreId": 3, "chipId": 300}}',
     "Value 300 of member chipId is outside the range 0 to 255"),
    (o1.Oskel1Synapse, '{"value0": {"synType": 7, "listenNeuronId": 1, "listenCoreId": 2}}',
     "Value 7 of member synType names no enumerator of oskel1::Oskel1SynType"),
    (o1.Spike, "{}", "null or empty iterator"),
    (o1.Spike, "", "IsObject()"),
])
def test_json_state_errors(cls, text, message):
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        cls().from_json(text)
