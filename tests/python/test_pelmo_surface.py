"""Python surface of the pelmo family: configuration and event classes, variants, graph
nodes, free functions and JSON state (dictionary assignment: test_dictionary_assignment.py)."""
import json

import pytest

import velto
import velto_sim
from record_surface import properties, state

cfg = velto.pelmo.configuration
ev = velto.pelmo.event
tk = velto_sim.testkit


CONFIGURATION_PROPERTIES = {
    "InputConfig": ["weight_bit_shift", "weights", "syn2_weights"],
    "ReservoirNeuron": ["threshold", "v_mem_decay", "i_syn_decay", "i_syn2_decay", "alias_target"],
    "ReservoirConfig": ["weight_bit_shift", "weights", "syn2_weights", "neurons", "aliasing"],
    "OutputNeuron": ["threshold", "v_mem_decay", "i_syn_decay", "interrupt_enable"],
    "ReadoutConfig": ["weight_bit_shift", "weights", "neurons"],
    "DebugConfig": ["clock_enable", "ram_power_enable", "monitors", "input_write_select", "input_read_select",
                    "input_select_enable"],
    "PelmoConfiguration": ["manual_mode", "synapse2_enable", "time_resolution_wrap", "done_interrupt_enable",
                           "input", "reservoir", "readout", "debug"],
}

EVENT_PROPERTIES = {
    "Spike": ["neuron", "timestamp"],
    "WriteRegisterValue": ["address", "data"],
    "ReadRegisterValue": ["address"],
    "WriteMemoryValue": ["address", "data"],
    "ReadMemoryValue": ["address"],
    "Readout": ["neuron_values", "timestamp"],
    "RegisterValue": ["address", "data"],
    "MemoryValue": ["address", "data"],
    "CurrentMeasurement": ["channel", "value"],
    "PowerMeasurement": ["channel", "value"],
}

NODES = {
    "BasicSinkNode_pelmo_event_input_event": ["get_event_buf", "get_input_node"],
    "BasicSourceNode_pelmo_event_output_event": ["write", "add_destination"],
    "BufferSinkNode_pelmo_event_output_event": ["is_empty", "get_buf", "get_events", "get_events_blocking",
                                                "get_n_events", "get_input_channel"],
}


@pytest.mark.parametrize("name, props", CONFIGURATION_PROPERTIES.items())
def test_configuration_classes(name, props):
    cls = getattr(cfg, name)
    assert properties(cls) == props
    obj = cls()
    assert list(state(obj)) == props
    obj.misspelt = 1
    assert "misspelt" not in obj.to_json()
    with pytest.raises(TypeError):
        cls(1)
    other = cls()
    assert obj != other and obj == obj


@pytest.mark.parametrize("name, props", EVENT_PROPERTIES.items())
def test_event_classes(name, props):
    cls = getattr(ev, name)
    assert properties(cls) == props
    if name == "Readout":
        with pytest.raises(TypeError, match="No constructor defined!$"):
            cls()
        return
    first, second = cls(), cls()
    assert all(getattr(first, p) == 0 for p in props)
    if name.endswith("Measurement"):
        assert first != second and cls.__eq__ is object.__eq__
    else:
        assert first == second
        setattr(second, props[-1], 1)
        assert first != second
        with pytest.raises(TypeError):
            first == (ev.WriteRegisterValue() if name == "Spike" else ev.Spike())
        with pytest.raises(TypeError):
            first == None  # noqa: E711
    with pytest.raises(TypeError):
        cls(1)
    copy = cls()
    copy.from_json(first.to_json())
    assert copy.to_json() == first.to_json()


def test_module_places_and_keys():
    for name in list(EVENT_PROPERTIES) + ["InputEvent", "OutputEvent", "Measurement"]:
        assert isinstance(getattr(ev, name), type)
    for name, methods in NODES.items():
        cls = getattr(velto, name)
        assert issubclass(cls, velto.wendle.NodeInterface)
        assert all(callable(getattr(cls, m)) for m in methods)
    assert callable(velto.pelmo.validate_configuration) and callable(velto.pelmo.pelmo_configuration_to_event)
    assert not hasattr(ev, "pelmo_configuration_to_event")
    keys = set(tk.binding_keys())
    expected = {'trelk_bind_free_function_ "\\"pelmo::validateConfiguration\\""',
                'trelk_bind_free_function_ "\\"pelmo::pelmoConfigurationToEvent\\""',
                "trelk_bind_local_type_event::Measurement", "trelk_bind_remote_type_event::Measurement",
                "trelk_bind_local_type_graph::nodes::BufferSinkNode<event::OutputEvent>"}
    for kind in ("local", "remote"):
        expected |= {f"trelk_bind_{kind}_type_configuration::{c}" for c in CONFIGURATION_PROPERTIES}
        expected |= {f"trelk_bind_{kind}_type_graph::nodes::BasicSinkNode<event::InputEvent>",
                     f"trelk_bind_{kind}_type_graph::nodes::BasicSourceNode<event::OutputEvent>"}
    assert expected <= keys
    assert "trelk_bind_remote_type_graph::nodes::BufferSinkNode<event::OutputEvent>" not in keys


def test_configuration_defaults_and_views():
    config = cfg.PelmoConfiguration()
    assert (config.manual_mode, config.synapse2_enable, config.time_resolution_wrap,
            config.done_interrupt_enable) == (False, False, 0, False)
    assert [config.input.weights, config.input.syn2_weights, config.reservoir.weights,
            config.reservoir.syn2_weights, config.readout.weights] == [[[0]]] * 5
    neuron = config.reservoir.neurons[0]
    assert (len(config.reservoir.neurons), neuron.threshold, neuron.alias_target) == (1, 0, None)
    assert [n.interrupt_enable for n in config.readout.neurons] == [False]
    assert config.debug.monitors == [0, 0, 0, 0] and config.reservoir.aliasing is False

    config.readout.weight_bit_shift = 5  # nested records are views
    assert config.readout.weight_bit_shift == 5
    listed = config.reservoir.neurons
    listed.append(cfg.ReservoirNeuron())
    assert len(config.reservoir.neurons) == 1
    given = cfg.InputConfig()
    config.input = given
    given.weight_bit_shift = 7
    assert config.input.weight_bit_shift == 0

    neuron = cfg.ReservoirNeuron()
    neuron.alias_target = 7
    assert neuron.alias_target == 7
    neuron.alias_target = None
    assert neuron.alias_target is None


def test_neuron_lists_are_views():
    # The list is new on each read; its items are views of the records in the configuration.
    config = cfg.PelmoConfiguration()
    config.reservoir.neurons[0].threshold = -3
    assert config.reservoir.neurons[0].threshold == -3
    first, second = cfg.ReservoirNeuron(), cfg.ReservoirNeuron()
    first.threshold = -4
    config.reservoir.neurons = [first, second]  # a whole list is copied in
    first.threshold = 9
    assert [n.threshold for n in config.reservoir.neurons] == [-4, 0]
    held = config.reservoir.neurons[1]
    config.reservoir.neurons = []
    assert config.reservoir.neurons == []
    with pytest.raises(IndexError):
        held.threshold


def test_weight_matrices():
    config = cfg.InputConfig()
    config.weights = [[1, 2, 3], [4, 5, 6]]
    assert config.weights == [[1, 2, 3], [4, 5, 6]]
    with pytest.raises(ValueError, match="^Input vector dimensions are not consistent.$"):
        config.weights = [[1, 2], [3]]
    assert config.weights == [[1, 2, 3], [4, 5, 6]]
    config.weights = [[], []]
    assert config.weights == [[], []]
    read = config.syn2_weights
    read[0][0] = 5
    assert config.syn2_weights == [[0]]
    with pytest.raises(ValueError, match="1 names no member"):
        config.syn2_weights = [[1, 200], [2, 3]]  # not int8 rows, nor pairs naming members
    assert config.syn2_weights == [[0]]
    with pytest.raises(ValueError):
        config.syn2_weights = [[1, 200, 3]]
    with pytest.raises(TypeError):
        config.syn2_weights = velto.util.tensor.Array2Int8(2, 2)


def test_scalar_writes():
    debug = cfg.DebugConfig()
    with pytest.raises(TypeError):
        debug.monitors = [1, 2, 3]
    debug.monitors = [1, 2, 3, 65535]
    assert debug.monitors == [1, 2, 3, 65535]
    reservoir = cfg.ReservoirConfig()
    with pytest.raises(TypeError, match="has none"):
        reservoir.weight_bit_shift = {}
    with pytest.raises(TypeError):
        reservoir.weight_bit_shift = 300
    assert reservoir.weight_bit_shift == 0
    spike = ev.Spike()
    spike.neuron = 255
    for bad in (256, -1, 1.0):
        with pytest.raises(TypeError):
            spike.neuron = bad
    assert spike.neuron == 255
    for nothing in ({}, []):
        with pytest.raises(TypeError, match="has none"):
            spike.timestamp = nothing
    assert spike.timestamp == 0
    memory = ev.MemoryValue()
    memory.address = 4294967295
    with pytest.raises(TypeError):
        memory.address = 4294967296
    readout = ev.decode_readout if hasattr(ev, "decode_readout") else None
    assert readout is None


def test_json_state():
    spike = ev.Spike()
    spike.neuron, spike.timestamp = 3, 1000
    assert spike.to_json() == '{\n    "value0": {\n        "neuron": 3,\n        "timestamp": 1000\n    }\n}'
    neuron = cfg.ReservoirNeuron()
    neuron.threshold, neuron.v_mem_decay, neuron.i_syn_decay, neuron.i_syn2_decay = -5, 2, 3, 4
    neuron.alias_target = 12
    assert state(neuron)["alias_target"] == {"nullopt": False, "data": 12}
    neuron.alias_target = None
    assert state(neuron)["alias_target"] == {"nullopt": True}
    with pytest.raises(RuntimeError, match="Value 40000 of member threshold is outside the range -32768 to 32767"):
        neuron.from_json('{"value0": {"threshold": 40000, "v_mem_decay": 2, "i_syn_decay": 3, "i_syn2_decay": 4,'
                         ' "alias_target": {"nullopt": true, "data": 7}}}')
    neuron.from_json('{"value0": {"threshold": -32768, "v_mem_decay": 2, "i_syn_decay": 3, "i_syn2_decay": 4,'
                     ' "alias_target": {"nullopt": true, "data": 7}}}')
    assert (neuron.threshold, neuron.alias_target) == (-32768, None)
    with pytest.raises(RuntimeError, match=r"^JSON Parsing failed - provided NVP \(data\) not found$"):
        neuron.from_json('{"value0": {"threshold": 1, "v_mem_decay": 2, "i_syn_decay": 3, "i_syn2_decay": 4,'
                         ' "alias_target": {"nullopt": false}}}')

    config = cfg.InputConfig()
    config.weight_bit_shift = 4
    config.weights = [[1, -1, 0], [2, 127, -128]]
    document = state(config)
    assert document["weights"] == {"dimensions": {"value0": 2, "value1": 3}, "offsets": {"value0": 3, "value1": 1},
                                   "values": [1, -1, 0, 2, 127, -128]}
    debug = cfg.DebugConfig()
    debug.monitors = [0, 1, 2, 3]
    assert state(debug)["monitors"] == {"value0": 0, "value1": 1, "value2": 2, "value3": 3}
    debug.from_json('{"value0": {"clock_enable": true, "ram_power_enable": false, "monitors": [9, 8, 7, 6, 5],'
                    ' "input_write_select": 1, "input_read_select": 0, "input_select_enable": false}}')
    assert debug.monitors == [9, 8, 7, 6] and debug.clock_enable

    whole = cfg.PelmoConfiguration()
    whole.reservoir.neurons = []
    whole.input = config
    other = cfg.PelmoConfiguration()
    other.from_json(whole.to_json())
    assert other.to_json() == whole.to_json() and other.reservoir.neurons == []

    target = ev.Spike()
    with pytest.raises(RuntimeError, match=r"^JSON Parsing failed - provided NVP \(timestamp\) not found$"):
        target.from_json('{"value0": {"neuron": 4}}')
    assert target.neuron == 4
    target.from_json('[{"timestamp": 7, "extra": 0, "neuron": 255}]')
    assert (target.neuron, target.timestamp) == (255, 7)
    with pytest.raises(RuntimeError, match="Value 300 of member neuron is outside the range 0 to 255"):
        target.from_json('[{"timestamp": 7, "extra": 0, "neuron": 300}]')
    for bad, message in [("", "IsObject"), ("{}", "null or empty iterator"), ('{"value0": {"neuron": -1}}', "kUintFlag")]:
        with pytest.raises(RuntimeError, match=message):
            ev.Spike().from_json(bad)

    measurement = ev.PowerMeasurement()
    measurement.from_json('{"value0": {"channel": 1, "value": 2}}')
    assert measurement.value == 2.0 and isinstance(measurement.value, float)


def test_variants_and_free_functions():
    for variant in (ev.InputEvent, ev.OutputEvent, ev.Measurement):
        obj = variant()
        with pytest.raises(AttributeError):
            obj.channel = 1
    config = cfg.PelmoConfiguration()
    assert velto.pelmo.validate_configuration(config) == (True, "")
    events = velto.pelmo.pelmo_configuration_to_event(config)
    kinds = {type(e).__name__ for e in events}
    assert events and kinds <= {"Spike", "WriteRegisterValue", "ReadRegisterValue", "WriteMemoryValue",
                                "ReadMemoryValue"}
    config.input.weight_bit_shift = 9
    config.debug.input_write_select = 5
    verdict, report = velto.pelmo.validate_configuration(config)
    assert verdict is False and report and config.input.weight_bit_shift == 9
    with pytest.raises(TypeError):
        velto.pelmo.validate_configuration(cfg.InputConfig())


def test_nodes_in_one_process(capfd):
    source = velto.BasicSourceNode_pelmo_event_output_event()
    buffer = velto.BufferSinkNode_pelmo_event_output_event()
    other = velto.BufferSinkNode_pelmo_event_output_event()
    sink = velto.BasicSinkNode_pelmo_event_input_event()
    assert source.add_destination(buffer.get_input_channel())
    assert source.add_destination(other.get_input_channel())
    assert not source.add_destination(sink.get_input_node())
    source.write([])
    assert buffer.get_events() == []
    value = ev.RegisterValue()
    value.address, value.data = 3, 9
    source.write([ev.Spike(), value])
    assert buffer.is_empty()
    received = buffer.get_events()
    assert [type(e) for e in received] == [ev.Spike, ev.RegisterValue] and received[1] == value
    assert [type(e) for e in other.get_buf()] == [ev.Spike, ev.RegisterValue]
    assert capfd.readouterr().err == ("Warning: get_buf is deprecated and will be removed in a future release, "
                                      "use get_events instead.\n")
    with pytest.raises(TypeError):
        source.write([ev.WriteRegisterValue()])

    for i in range(5):
        spike = ev.Spike()
        spike.neuron = i
        source.write([spike])
    assert buffer.get_n_events(0, None) == [] and not buffer.is_empty()
    assert [e.neuron for e in buffer.get_n_events(3, 100)] == [0, 1, 2]
    assert [e.neuron for e in buffer.get_events()] == [3, 4]
    assert buffer.get_events_blocking(0) == [] and buffer.get_events_blocking(-5) == []
    assert buffer.get_n_events(2, 30) == []
    other.get_events()
    del other
    source.write([ev.Spike()])
    assert len(buffer.get_events_blocking(None)) == 1

    sink_box = sink.get_input_node()
    assert sink.get_event_buf() == []
    assert sink_box.is_valid() and sink.get_input_node().to_json() == sink_box.to_json()
