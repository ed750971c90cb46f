"""Python surface of the tarn2 family: configuration and event classes, variants, free
functions and JSON state (dictionary assignment: test_dictionary_assignment.py)."""
import json

import pytest

import velto
import velto_sim
from record_surface import properties, state

cfg = velto.tarn2.configuration
ev = velto.tarn2.event
tk = velto_sim.testkit


CONFIGURATION_PROPERTIES = {
    "IOShape": ["feature_count", "size"],
    "CnnLayerDimensions": ["padding", "stride", "kernel_size", "input_shape", "output_shape"],
    "CnnLayerDestination": ["layer", "enable", "feature_shift", "pooling"],
    "CnnLayerConfig": ["destinations", "return_to_zero", "leak_enable", "threshold_high", "threshold_low",
                       "monitor_enable", "dimensions", "weights", "weights_kill_bit", "biases", "biases_kill_bit",
                       "neurons_initial_value", "neurons_value_kill_bit"],
    "DvsLayerDestination": ["layer", "enable"],
    "DvsLayerConfig": ["monitor_sensor_enable", "monitor_enable", "destinations", "mirror_diagonal", "merge",
                       "on_channel", "off_channel", "origin", "pooling", "cut", "mirror", "pass_sensor_events"],
    "ReadoutConfig": ["threshold", "low_pass_filter_disable", "low_pass_filter_32_not_16",
                      "input_address_interpretation", "bypass_enable", "p2s_input_selection"],
    "NeuronConfig": ["clock_delay", "reset_delay"],
    "TimingControlSRAM": ["clock_pulse", "clock_setup", "macro_read"],
    "CnnLayerFactoryConfig": ["enable_kernel_skip_memory_cell", "enable_leak_skip_memory_cell",
                              "enable_neuron_skip_memory_defect", "kernel", "leak", "neuron"],
    "DvsCoreFactoryConfig": ["sensor_config_timing", "current_control_p3", "current_control_p4",
                             "current_control_p5", "current_control_p6", "current_control_p7", "current_out1",
                             "current_out2", "current_out3", "current_out4"],
    "FactoryConfig": ["cnn_layers", "neurons", "out_data_request_delay", "monitor_input_enable",
                      "s2p_monitor_enable", "delay_handshake_to_decoder", "decoder_delay", "out_num_channels",
                      "concat_enable", "io_pin_pull_down_enable", "io_test_pin_pull_down_enable", "dvs"],
    "DvsDebugConfig": ["scan_chain_enable", "test_enable", "sensor_enable_startup1", "sensor_enable_startup2"],
    "IIDebugConfig": ["in_interface_scan_chain_enable", "router_scan_chain_enable"],
    "CnnLayerDebugConfig": ["kernel_scan_en", "decoder_scan_en", "leak_scan_en", "neuron_scan_en",
                            "kernel_bist_read_timing", "leak_bist_read_timing", "neuron_bist_read_timing"],
    "ReadoutDebugConfig": ["readout_scan_en"],
    "DebugConfig": ["dvs", "input_interface", "cnn_layers_config", "readout"],
    "TarnConfiguration": ["cnn_layers", "dvs_layer", "readout", "factory_config", "debug_config"],
}

EVENT_PROPERTIES = {
    "RouterEvent": ["layer", "feature", "y", "x"],
    "DvsEvent": ["p", "y", "x", "timestamp"],
    "KillSensorPixel": ["y", "x"],
    "ResetSensorPixel": ["y", "x"],
    "WriteNeuronValue": ["layer", "address", "kill", "neuron_state"],
    "ReadNeuronValue": ["layer", "address", "monitor_tag"],
    "WriteWeightValue": ["layer", "address", "kill", "weight"],
    "ReadWeightValue": ["layer", "address", "monitor_tag"],
    "WriteBiasValue": ["layer", "address", "kill", "bias"],
    "ReadBiasValue": ["layer", "address", "monitor_tag"],
    "WriteRegisterValue": ["layer", "type", "index", "data"],
    "ReadRegisterValue": ["layer", "type", "index"],
    "WriteMemoryValue": ["data_sel", "id", "layer", "type", "address", "data"],
    "ReadMemoryValue": ["data_sel", "id", "layer", "type", "address"],
    "Spike": ["layer", "feature", "y", "x", "timestamp"],
    "InputInterfaceEvent": ["value", "msp"],
    "S2PMonitorEvent": ["value"],
    "NeuronValue": ["monitor_tag", "kill", "neuron_state"],
    "BiasValue": ["monitor_tag", "kill", "bias"],
    "WeightValue": ["monitor_tag", "kill", "weight"],
    "RegisterValue": ["layer", "type", "index", "data"],
    "MemoryValue": ["data_sel", "id", "layer", "address", "data"],
    "ReadoutValue": ["value"],
    "ContextSensitiveEvent": ["value"],
    "CurrentMeasurement": ["channel", "value"],
    "PowerMeasurement": ["channel", "value"],
}

INPUT_EVENTS = ["RouterEvent", "DvsEvent", "KillSensorPixel", "ResetSensorPixel", "WriteNeuronValue",
                "ReadNeuronValue", "WriteWeightValue", "ReadWeightValue", "WriteBiasValue", "ReadBiasValue",
                "WriteRegisterValue", "ReadRegisterValue", "WriteMemoryValue", "ReadMemoryValue"]
OUTPUT_EVENTS = ["Spike", "DvsEvent", "InputInterfaceEvent", "S2PMonitorEvent", "NeuronValue", "BiasValue",
                 "WeightValue", "RegisterValue", "MemoryValue", "ReadoutValue", "ContextSensitiveEvent"]

EVENT_FUNCTIONS = ["decode_context_sensitive_event_as_readout_event", "decode_context_sensitive_event",
                   "decode_output_event", "encode_input_interface_events", "encode_input_interface_event",
                   "decode_input_interface_events", "tarn_configuration_to_event", "tarn_config_to_event",
                   "assemble_request_to_match_events"]


@pytest.mark.parametrize("name, props", CONFIGURATION_PROPERTIES.items())
def test_configuration_classes(name, props):
    cls = getattr(cfg, name)
    assert properties(cls) == props
    obj = cls()
    obj.comment = 1  # instances take further attributes
    assert obj.comment == 1 and "comment" not in obj.to_json()
    assert list(state(obj)) == [p if p[:-1] != "sensor_enable_startup" else "sensorEnableStartup" + p[-1]
                                for p in props]
    with pytest.raises(TypeError):
        cls(1)
    for method in ("to_json", "from_json"):
        assert callable(getattr(cls, method))
    assert not hasattr(cls, "__str__") or cls.__str__ is object.__str__


@pytest.mark.parametrize("name, props", EVENT_PROPERTIES.items())
def test_event_classes(name, props):
    cls = getattr(ev, name)
    assert properties(cls) == props
    first, second = cls(), cls()
    assert all(getattr(first, p) == 0 for p in props)
    if name.endswith("Measurement"):
        assert first != second and cls.__eq__ is object.__eq__ and cls.__str__ is object.__str__
    else:
        assert first == second and not first != second
        setattr(second, props[-1], 1)
        assert first != second
        assert str(first).endswith(" 0")
        with pytest.raises(TypeError):
            first == ev.Spike() if name != "Spike" else first == ev.RouterEvent()
    first.comment = 1
    assert "comment" not in first.to_json()
    with pytest.raises(TypeError):
        cls(1)


def test_module_places():
    for name in INPUT_EVENTS + OUTPUT_EVENTS + ["CurrentMeasurement", "PowerMeasurement", "InputEvent",
                                                "OutputEvent", "Measurement"]:
        assert isinstance(getattr(ev, name), type)
    for name in EVENT_FUNCTIONS:
        assert callable(getattr(ev, name))
    assert callable(velto.tarn2.validate_configuration)
    assert callable(velto.tarn2_encode_input_interface_event)
    assert not hasattr(ev, "validate_configuration")
    assert properties(cfg.CnnLayerDimensions) and callable(cfg.CnnLayerDimensions.get_weights_array_dimensions)


def test_registration_keys():
    keys = set(tk.binding_keys())
    quoted = ["decodeContextSensitiveEventAsReadoutEvent", "decodeContextSensitiveEvent", "decodeOutputEvent",
              "encodeInputInterfaceEvents", "encodeInputInterfaceEvent", "decodeInputInterfaceEvents",
              "tarnConfigurationToEvent", "assembleRequestToMatchEvents"]
    expected = {'trelk_bind_free_function_ "\\"tarn2::event::%s\\""' % f for f in quoted}
    expected |= {"trelk_bind_free_function_tarn2::event::tarnConfigToEvent",
                 'trelk_bind_free_function_ "\\"tarn2EncodeInputInterfaceEvent\\""',
                 'trelk_bind_free_function_ "\\"tarn2::validateConfiguration\\""'}
    for kind in ("local", "remote"):
        expected |= {f"trelk_bind_{kind}_type_tarn2::configuration::{c}" for c in CONFIGURATION_PROPERTIES}
        expected |= {f"trelk_bind_{kind}_type_tarn2::event::{v}" for v in ("InputEvent", "OutputEvent", "Measurement")}
    assert expected <= keys
    assert 'trelk_bind_free_function_ "\\"tarn2::event::decodeOutputEvent\\""' in keys


CONFIGURATION_DEFAULTS = [
    (cfg.IOShape, {"feature_count": 1, "size": "(1,1)"}),
    (cfg.CnnLayerDimensions, {"padding": "(0,0)", "stride": "(1,1)", "kernel_size": 1}),
    (cfg.CnnLayerDestination, {"layer": 0, "enable": False, "feature_shift": 0, "pooling": 1}),
    (cfg.DvsLayerDestination, {"layer": 0, "enable": False}),
    (cfg.DvsLayerConfig, {"monitor_sensor_enable": False, "monitor_enable": False, "mirror_diagonal": False,
                          "merge": False, "on_channel": True, "off_channel": True, "origin": "(0,0)",
                          "pooling": "(1,1)", "cut": "(127,127)", "mirror": "(0,0)", "pass_sensor_events": True}),
    (cfg.ReadoutConfig, {"threshold": 0, "low_pass_filter_disable": False, "low_pass_filter_32_not_16": True,
                         "input_address_interpretation": 0, "bypass_enable": False, "p2s_input_selection": 0}),
    (cfg.ReadoutDebugConfig, {"readout_scan_en": False}),
    (cfg.NeuronConfig, {"clock_delay": 4, "reset_delay": 7}),
    (cfg.TimingControlSRAM, {"clock_pulse": 0, "clock_setup": 0, "macro_read": 0}),
    (cfg.DvsCoreFactoryConfig, {"sensor_config_timing": 0, "current_control_p3": 2, "current_control_p4": 15,
                                "current_control_p5": 15, "current_control_p6": 0, "current_control_p7": 15,
                                "current_out1": 1, "current_out2": 1, "current_out3": 1, "current_out4": 1}),
    (cfg.FactoryConfig, {"out_data_request_delay": 16, "monitor_input_enable": False, "s2p_monitor_enable": False,
                         "delay_handshake_to_decoder": 6, "decoder_delay": 2, "out_num_channels": 1,
                         "concat_enable": True, "io_pin_pull_down_enable": True,
                         "io_test_pin_pull_down_enable": False}),
    (cfg.DvsDebugConfig, {"scan_chain_enable": False, "test_enable": False, "sensor_enable_startup1": True,
                          "sensor_enable_startup2": False}),
    (cfg.CnnLayerDebugConfig, {"kernel_scan_en": False, "decoder_scan_en": False, "leak_scan_en": False,
                               "neuron_scan_en": False, "kernel_bist_read_timing": 1, "leak_bist_read_timing": 1,
                               "neuron_bist_read_timing": 1}),
    (cfg.CnnLayerConfig, {"return_to_zero": False, "leak_enable": False, "threshold_high": 0, "threshold_low": 0,
                          "monitor_enable": False, "weights": [[[[0]]]], "weights_kill_bit": [[[[False]]]],
                          "biases": [0], "biases_kill_bit": [False], "neurons_initial_value": [[[0]]],
                          "neurons_value_kill_bit": [[[False]]]}),
]


@pytest.mark.parametrize("cls, defaults", CONFIGURATION_DEFAULTS)
def test_configuration_defaults(cls, defaults):
    obj = cls()
    read = {k: (str(getattr(obj, k)) if isinstance(v, str) else getattr(obj, k)) for k, v in defaults.items()}
    assert read == defaults


def test_nested_defaults_and_methods():
    timings = cfg.CnnLayerFactoryConfig()
    assert [(t.clock_pulse, t.clock_setup, t.macro_read) for t in (timings.kernel, timings.leak, timings.neuron)] == \
        [(32, 16, 1), (16, 32, 1), (16, 0, 1)]
    config = cfg.TarnConfiguration()
    assert len(config.cnn_layers) == 9 and config.readout.low_pass_filter_32_not_16
    assert config.cnn_layers[4].to_json() == cfg.CnnLayerConfig().to_json()
    assert len(config.factory_config.cnn_layers) == 9 and len(config.factory_config.neurons) == 16
    assert len(config.debug_config.cnn_layers_config) == 9

    dims = cfg.CnnLayerDimensions()
    assert (dims.get_weights_array_dimensions(), dims.get_biases_array_dimensions(),
            dims.get_neuron_states_array_dimensions()) == ([1, 1, 1, 1], [1], [1, 1, 1])
    dims.input_shape.feature_count = 2
    dims.input_shape.size = {"x": 32, "y": 32}
    dims.output_shape = {"feature_count": 16, "size": {"x": 16, "y": 16}}
    dims.kernel_size = 3
    dims.padding.x, dims.stride.y = 4, 5  # enter no result
    assert (dims.get_weights_array_dimensions(), dims.get_biases_array_dimensions(),
            dims.get_neuron_states_array_dimensions()) == ([16, 2, 3, 3], [16], [16, 16, 16])
    dims = cfg.CnnLayerDimensions()
    dims.output_shape.size.x = 5  # nested reads are views
    assert dims.get_neuron_states_array_dimensions() == [1, 5, 1]


def test_views_of_records_and_arrays():
    config = cfg.TarnConfiguration()
    first, second = config.cnn_layers, config.cnn_layers
    assert first is not second
    first[3].threshold_high = 5
    assert config.cnn_layers[3].threshold_high == 5
    first[3] = cfg.CnnLayerConfig()
    assert config.cnn_layers[3].threshold_high == 5
    view = config.cnn_layers[8].dimensions
    del config, first, second
    view.kernel_size = 4  # a view keeps its owner alive
    assert view.kernel_size == 4

    dvs = cfg.DvsLayerConfig()
    cut = dvs.cut
    cut.x = 10
    assert str(dvs.cut) == "(10,127)"
    dvs.destinations[1].layer = 3
    assert dvs.destinations[1].layer == 3
    items = dvs.destinations
    items[1] = cfg.DvsLayerDestination()
    assert dvs.destinations[1].layer == 3

    factory = cfg.FactoryConfig()
    factory.cnn_layers[2].kernel.clock_pulse = 40
    factory.cnn_layers[0].enable_leak_skip_memory_cell = True
    assert (factory.cnn_layers[2].kernel.clock_pulse, factory.cnn_layers[0].enable_leak_skip_memory_cell) == (40, True)
    debug = cfg.DebugConfig()
    debug.cnn_layers_config[4].leak_scan_en = True
    debug.dvs.test_enable = True
    assert debug.cnn_layers_config[4].leak_scan_en and debug.dvs.test_enable

    # Values written whole are copies.
    shape = cfg.IOShape()
    dims = cfg.CnnLayerDimensions()
    dims.input_shape = shape
    shape.feature_count = 9
    assert dims.input_shape.feature_count == 1
    dvs_view = factory.dvs
    replacement = cfg.DvsCoreFactoryConfig()
    replacement.current_out1 = 9
    factory.dvs = replacement
    replacement.current_out1 = 3
    assert dvs_view.current_out1 == 9


def test_array_writes():
    config = cfg.TarnConfiguration()
    layers = [cfg.CnnLayerConfig() for _ in range(9)]
    for i, layer in enumerate(layers):
        layer.threshold_high = i
    config.cnn_layers = tuple(layers)
    layers[0].threshold_high = 100
    assert [layer.threshold_high for layer in config.cnn_layers] == list(range(9))
    for unchanged in ([], {}, {"threshold_high": 7}):  # an array has no members for a dictionary
        with pytest.raises(TypeError, match="has none"):
            config.cnn_layers = unchanged
        assert [layer.threshold_high for layer in config.cnn_layers] == list(range(9))
    for wrong in ([cfg.CnnLayerConfig()] * 8, [cfg.CnnLayerConfig()] * 10, None):
        with pytest.raises(TypeError):  # None is no sequence of records, and dict() refuses it
            config.cnn_layers = wrong
    assert [layer.threshold_high for layer in config.cnn_layers] == list(range(9))

    factory = cfg.FactoryConfig()
    neurons = [cfg.NeuronConfig() for _ in range(16)]
    neurons[15].reset_delay = 1
    factory.neurons = neurons
    assert factory.neurons[15].reset_delay == 1
    for count in (15, 17):
        with pytest.raises(TypeError):
            factory.neurons = [cfg.NeuronConfig()] * count
    dvs = cfg.DvsLayerConfig()
    with pytest.raises(TypeError):
        dvs.destinations = [cfg.DvsLayerDestination()] * 3
    with pytest.raises(TypeError, match="has none"):
        dvs.destinations = {}


@pytest.mark.parametrize("obj, prop, value, stored", [
    (cfg.CnnLayerDimensions(), "kernel_size", 255, 255),
    (cfg.CnnLayerConfig(), "threshold_low", -5, -5),
    (cfg.FactoryConfig(), "decoder_delay", True, 1),
    (cfg.FactoryConfig(), "concat_enable", 0, False),
    (cfg.FactoryConfig(), "concat_enable", None, False),
    (cfg.ReadoutConfig(), "bypass_enable", 3, True),
    (cfg.ReadoutConfig(), "bypass_enable", 0.0, False),
    (ev.Spike(), "layer", 255, 255),
    (ev.Spike(), "timestamp", 4294967295, 4294967295),
    (ev.DvsEvent(), "p", 2, True),
    (ev.CurrentMeasurement(), "value", 3, 3.0),
    (ev.WeightValue(), "weight", -128, -128),
])
def test_scalar_writes(obj, prop, value, stored):
    setattr(obj, prop, value)
    assert getattr(obj, prop) == stored and type(getattr(obj, prop)) is type(stored)


@pytest.mark.parametrize("obj, prop, value, error", [
    (cfg.CnnLayerDimensions(), "kernel_size", 256, TypeError),
    (cfg.CnnLayerConfig(), "threshold_high", 40000, TypeError),
    (cfg.ReadoutConfig(), "threshold", 70000, TypeError),
    (cfg.FactoryConfig(), "decoder_delay", 2.0, TypeError),
    (cfg.FactoryConfig(), "decoder_delay", -1, TypeError),
    (cfg.FactoryConfig(), "concat_enable", "yes", ValueError),
    (cfg.NeuronConfig(), "clock_delay", 1.5, TypeError),
    # None for a record member: the incompatible-arguments TypeError (tarn and mirel raise
    # an empty RuntimeError).
    (cfg.CnnLayerDimensions(), "input_shape", None, TypeError),
    (cfg.FactoryConfig(), "dvs", None, TypeError),
    (cfg.TarnConfiguration(), "readout", None, TypeError),
    (cfg.TarnConfiguration(), "dvs_layer", None, TypeError),
    (cfg.DvsLayerConfig(), "origin", None, TypeError),
    (cfg.DvsLayerConfig(), "pooling", None, TypeError),
    (cfg.DvsLayerConfig(), "cut", None, TypeError),
    (cfg.DvsLayerConfig(), "mirror", None, TypeError),
    (ev.Spike(), "layer", 256, TypeError),
    (ev.Spike(), "timestamp", 4294967296, TypeError),
    (ev.Spike(), "layer", 1.0, TypeError),
    (ev.NeuronValue(), "monitor_tag", -1, TypeError),
    (ev.ReadMemoryValue(), "address", 65536, TypeError),
])
def test_refused_writes_keep_the_value(capsys, obj, prop, value, error):
    before = obj.to_json()
    with pytest.raises(error):
        setattr(obj, prop, value)
    assert obj.to_json() == before
    assert capsys.readouterr().out == ""


def test_tensor_members():
    layer = cfg.CnnLayerConfig()
    with pytest.raises(ValueError, match="^Input vector dimensions are not consistent.$"):
        layer.weights = [[[[1, 2]]], [[[3]]]]
    assert layer.weights == [[[[0]]]]
    layer.weights = [[[[]]]]
    assert layer.weights == [[[[]]]]
    assert state(layer)["weights"]["dimensions"] == {"value0": 1, "value1": 1, "value2": 1, "value3": 0}
    layer.biases = []
    assert layer.biases == []
    layer = cfg.CnnLayerConfig()
    with pytest.raises(ValueError):  # not int8 lists; dict() refuses the rows
        layer.weights = [[[[200]]]]
    assert layer.weights == [[[[0]]]]
    layer.weights = {"values": [5]}
    assert layer.weights == [[[[5]]]]
    with pytest.raises(ValueError, match="1 names no member"):
        layer.biases = [[1, 2]]  # the dict {1: 2} names no array field
    assert layer.biases == [0]
    read = layer.weights
    read[0][0][0][0] = 9
    assert layer.weights == [[[[5]]]]
    layer.neurons_initial_value = [[[1, 2], [3, 4]], [[5, 6], [7, 8]]]
    assert layer.neurons_initial_value == [[[1, 2], [3, 4]], [[5, 6], [7, 8]]]
    with pytest.raises(ValueError):
        layer.neurons_value_kill_bit = [[[True], [False, True]]]
    layer.biases_kill_bit = [1, 0, None]
    assert layer.biases_kill_bit == [True, False, False]


def test_configuration_json():
    dvs = cfg.DvsLayerConfig()
    text = dvs.to_json()
    assert list(json.loads(text)) == ["value0"]
    assert state(dvs)["destinations"] == {"value0": {"layer": 0, "enable": False},
                                          "value1": {"layer": 0, "enable": False}}
    dvs.cut = {"x": 3}
    dvs.destinations[0].layer = 4
    copy = cfg.DvsLayerConfig()
    copy.from_json(dvs.to_json())
    assert copy.to_json() == dvs.to_json()

    config = cfg.TarnConfiguration()
    assert list(state(config)) == ["cnn_layers", "dvs_layer", "readout", "factory_config", "debug_config"]
    assert list(state(config)["cnn_layers"]) == [f"value{i}" for i in range(9)]
    config.cnn_layers[2].weights = [[[[1, -128]]]]
    config.factory_config.neurons[15].clock_delay = 3
    other = cfg.TarnConfiguration()
    other.from_json(config.to_json())
    assert other.to_json() == config.to_json()

    # A text without debug_config: the members before it are read.
    document = json.loads(config.to_json())
    del document["value0"]["debug_config"]
    target = cfg.TarnConfiguration()
    target.debug_config.readout.readout_scan_en = True
    with pytest.raises(RuntimeError, match=r"^JSON Parsing failed - provided NVP \(debug_config\) not found$"):
        target.from_json(json.dumps(document))
    assert target.cnn_layers[2].weights == [[[[1, -128]]]] and target.debug_config.readout.readout_scan_en

    readout = cfg.ReadoutConfig()
    readout.from_json('{"other": {"p2s_input_selection": 5, "bypass_enable": true, "input_address_interpretation": 2,'
                      ' "low_pass_filter_32_not_16": false, "low_pass_filter_disable": true, "threshold": 65535,'
                      ' "extra": 1}}')
    assert (readout.threshold, readout.low_pass_filter_disable, readout.p2s_input_selection) == (65535, True, 5)
    with pytest.raises(RuntimeError, match="Value 70000 of member threshold is outside the range 0 to 65535"):
        readout.from_json('{"value0": {"p2s_input_selection": 5, "bypass_enable": true,'
                          ' "input_address_interpretation": 2, "low_pass_filter_32_not_16": false,'
                          ' "low_pass_filter_disable": true, "threshold": 70000}}')
    for bad, message in [('{"value0": {"threshold": -1}}', "kUintFlag"),
                         ('{"value0": {"low_pass_filter_disable": true}}', r"provided NVP \(threshold\)"),
                         ('{"value0": 5}', "IsObject")]:
        with pytest.raises(RuntimeError, match=message):
            cfg.ReadoutConfig().from_json(bad)
    neuron = cfg.NeuronConfig()
    neuron.from_json('{"value0": {"reset_delay": 5, "clock_delay": 255}}')
    assert (neuron.clock_delay, neuron.reset_delay) == (255, 5)
    with pytest.raises(RuntimeError, match="Value 300 of member clock_delay is outside the range 0 to 255"):
        neuron.from_json('{"value0": {"reset_delay": 5, "clock_delay": 300}}')
    debug = cfg.DvsDebugConfig()
    assert list(state(debug)) == ["scan_chain_enable", "test_enable", "sensorEnableStartup1", "sensorEnableStartup2"]


def test_event_texts():
    spike = ev.Spike()
    spike.layer, spike.feature, spike.y, spike.x, spike.timestamp = 1, 2, 3, 4, 5
    bias = ev.BiasValue()
    bias.monitor_tag, bias.kill, bias.bias = 7, True, -300
    write_bias = ev.WriteBiasValue()
    write_bias.layer, write_bias.address, write_bias.kill, write_bias.bias = 3, 70000, True, -300
    pixel = ev.KillSensorPixel()
    pixel.x, pixel.y = 3, 200
    # Three texts join a label and its number without a blank, or a comma and a label.
    interface = ev.InputInterfaceEvent()
    interface.value, interface.msp = 5, True
    register = ev.RegisterValue()
    register.layer, register.type, register.index, register.data = 2, 1, 7, 300
    write_memory = ev.WriteMemoryValue()
    write_memory.data_sel, write_memory.id, write_memory.layer, write_memory.type = 1, 2, 3, 1
    write_memory.address, write_memory.data = 341, 511
    texts = [
        (spike, "Spike event layer 1, feature 2, x 4, y 3, timestamp 5"),
        (ev.DvsEvent(), "DvsEvent event p 0, x 0, y 0, timestamp 0"),
        (ev.RouterEvent(), "Router event layer 0, feature 0, x 0, y 0"),
        (ev.ContextSensitiveEvent(), "ContextSensitiveEvent event value 0"),
        (interface, "InputInterfaceEvent event value5, msp 1"),
        (ev.S2PMonitorEvent(), "S2PMonitorEvent event value 0"),
        (ev.NeuronValue(), "NeuronValue event monitorTag 0, kill 0, neuronState 0"),
        (bias, "BiasValue event monitorTag 7, kill 1, bias -300"),
        (ev.WeightValue(), "WeightValue event monitorTag 0, kill 0, weight 0"),
        (register, "RegisterValue event layer2, type 1, index 7, data 300"),
        (ev.MemoryValue(), "MemoryValue event dataSel 0, id 0, layer 0, address 0, data 0"),
        (ev.ReadoutValue(), "ReadoutValue event value 0"),
        (ev.WriteNeuronValue(), "WriteNeuronValue event layer 0, address 0, kill 0, neuronState 0"),
        (ev.WriteWeightValue(), "WriteWeightValue event layer 0, address 0, kill 0, weight 0"),
        (write_bias, "WriteBiasValue event layer 3, address 70000, kill 1, bias -300"),
        (ev.WriteRegisterValue(), "WriteRegisterValue event layer 0, type 0, index 0, data 0"),
        (write_memory, "WriteMemoryValue event dataSel 1,id 2,layer 3, type 1, address 341, data 511"),
        (pixel, "KillSensorPixel event x 3, y 200"),
        (ev.ResetSensorPixel(), "ResetSensorPixel event x 0, y 0"),
        (ev.ReadNeuronValue(), "ReadNeuronValue event layer 0, address 0, monitorTag 0"),
        (ev.ReadWeightValue(), "ReadWeightValue event layer 0, address 0, monitorTag 0"),
        (ev.ReadBiasValue(), "ReadBiasValue event layer 0, address 0, monitorTag 0"),
        (ev.ReadRegisterValue(), "ReadRegisterValue event layer 0, type 0, index 0"),
        (ev.ReadMemoryValue(), "ReadMemoryValue event dataSel 0, id 0, layer 0, type 0, address 0"),
    ]
    assert [str(e) for e, _ in texts] == [t for _, t in texts]
    assert list(state(pixel)) == ["y", "x"]


def test_event_json():
    memory = ev.WriteMemoryValue()
    memory.data_sel, memory.id, memory.layer, memory.type, memory.address, memory.data = 1, 2, 3, 4, 65535, 6
    assert state(memory) == {"dataSel": 1, "id": 2, "layer": 3, "type": 4, "address": 65535, "data": 6}
    assert list(state(memory)) == ["dataSel", "id", "layer", "type", "address", "data"]
    copy = ev.WriteMemoryValue()
    copy.from_json(memory.to_json())
    assert copy == memory
    memory.dataSel = 9  # an attribute of its own, not the member
    assert state(memory)["dataSel"] == 1

    spike = ev.Spike()
    spike.layer, spike.timestamp = 3, 4294967295
    other = ev.Spike()
    other.from_json(spike.to_json())
    assert other == spike and state(spike)["timestamp"] == 4294967295
    partial = ev.Spike()
    with pytest.raises(RuntimeError, match="kUintFlag"):
        partial.from_json('{"value0": {"x": 1, "y": 2, "feature": 3, "layer": 4, "timestamp": 4294967296}}')
    assert (partial.layer, partial.feature, partial.y, partial.x) == (4, 3, 2, 1)

    # Numbers outside their member's range are refused, never truncated.
    loads = [(ev.RouterEvent, "feature", 70000, "0 to 65535"), (ev.WeightValue, "weight", 200, "-128 to 127"),
             (ev.NeuronValue, "neuron_state", 40000, "-32768 to 32767"), (ev.NeuronValue, "monitor_tag", 300, "0 to 255")]
    for cls, member, number, bounds in loads:
        obj = cls()
        document = state(obj)
        document[member] = number
        with pytest.raises(RuntimeError, match="Value %d of member %s is outside the range %s" % (number, member, bounds)):
            obj.from_json(json.dumps({"value0": document}))
    with pytest.raises(RuntimeError, match="IsBool"):
        ev.DvsEvent().from_json('{"value0": {"p": 1, "y": 0, "x": 0, "timestamp": 0}}')
    with pytest.raises(RuntimeError, match=r"provided NVP \(dataSel\) not found"):
        ev.MemoryValue().from_json('{"value0": {"data_sel": 1, "id": 0, "layer": 0, "address": 0, "data": 0}}')

    measurement = ev.CurrentMeasurement()
    for value, text in [(2, "2.0"), (-0.0, "-0.0"), (float("nan"), "NaN"), (float("inf"), "Infinity"),
                        (float("-inf"), "-Infinity")]:
        measurement.value = value
        assert f'"value": {text}' in measurement.to_json()
    measurement.from_json('{"value0": {"channel": 4, "value": 0.25}}')
    assert (measurement.channel, measurement.value) == (4, 0.25)


def test_variant_classes_and_conversions():
    for variant in (ev.InputEvent, ev.OutputEvent, ev.Measurement):
        obj = variant()
        assert properties(variant) == [] and not hasattr(obj, "to_json")
        with pytest.raises(AttributeError):
            obj.channel = 1
    mixed = [ev.RouterEvent(), ev.WriteNeuronValue(), ev.DvsEvent(), ev.ReadMemoryValue()]
    words = ev.encode_input_interface_events(mixed)
    assert all(isinstance(w, int) for w in words)
    decoded = ev.decode_input_interface_events(words)
    assert [type(e).__name__ for e in decoded] == ["RouterEvent", "WriteNeuronValue", "DvsEvent", "ReadMemoryValue"]
    for wrong in ([ev.InputEvent()], [ev.Spike()], [ev.RouterEvent(), None]):
        with pytest.raises(TypeError):
            ev.encode_input_interface_events(wrong)
    assert not isinstance(ev.decode_output_event(0), ev.OutputEvent)


def test_free_functions():
    config = cfg.TarnConfiguration()
    events = ev.tarn_configuration_to_event(config)
    assert events and all(type(e).__name__ in INPUT_EVENTS for e in events)
    assert ev.tarn_config_to_event(config) == events
    assert ev.encode_input_interface_events([]) == [] and ev.decode_input_interface_events([]) == []
    with pytest.raises(RuntimeError, match="^Expected top level command in raw event stream\n$"):
        ev.decode_input_interface_events([0])
    with pytest.raises(TypeError):
        ev.decode_output_event(-1)
    with pytest.raises(TypeError):
        ev.decode_output_event(word=1)
    assert ev.assemble_request_to_match_events(False, []) == (False, [])

    verdict, report = velto.tarn2.validate_configuration(config)
    assert (verdict, report) == (True, "")
    config.cnn_layers[1].destinations[0].enable = True
    config.cnn_layers[1].destinations[0].layer = 12
    before = config.to_json()
    verdict, report = velto.tarn2.validate_configuration(config)
    assert verdict is False and "Layer[1]" in report and config.to_json() == before

    answer = ev.ContextSensitiveEvent()
    answer.value = 0x12345678
    readout = ev.decode_context_sensitive_event_as_readout_event(answer)
    assert type(readout) is ev.ReadoutValue and readout.value == 0x12345678 & 0x1FFFFF
    assert type(ev.decode_context_sensitive_event(answer, ev.ReadMemoryValue())) is ev.MemoryValue
    assert type(ev.decode_context_sensitive_event(answer, ev.ReadRegisterValue())) is ev.RegisterValue
    with pytest.raises(RuntimeError, match="^Wrong request type: it was not possible to match "
                                           "ContextSensitiveEvent type to the current request$"):
        ev.decode_context_sensitive_event(answer, ev.ReadNeuronValue())


def test_single_event_encoding_appends_to_a_list():
    router = ev.RouterEvent()
    router.layer, router.feature, router.x, router.y = 1, 2, 3, 4
    for function in (ev.encode_input_interface_event, velto.tarn2_encode_input_interface_event):
        words = [7]
        assert function(router, True, False, True, words) is None
        assert words == [7] + ev.encode_input_interface_events([router])
    with pytest.raises(TypeError):
        ev.encode_input_interface_event(router, True, False, True, (1,))


def test_graph_nodes():
    nodes = velto.graph.nodes
    classes = [velto.BufferSinkNode_tarn2_event_output_event, velto.EventCounterSink_tarn2_event_output_event,
               velto.EventCounterSink_tarn2_event_input_event, nodes.EventTypeFilter_tarn2_event_output_event,
               nodes.MemberSelect_tarn2_event_output_event]
    assert all(issubclass(cls, velto.wendle.NodeInterface) for cls in classes)
    buffer, counter = classes[0](), classes[1]()
    filter_node, select = classes[3](), classes[4]()
    assert buffer.get_events() == [] and buffer.is_empty() and counter.get_count() == 0
    assert filter_node.get_available_types()[0] == "tarn2::event::OutputEvent"
    assert filter_node.get_available_types()[-1] == "tarn2::event::ContextSensitiveEvent"
    filter_node.set_desired_type("tarn2::event::Spike")
    assert filter_node.get_desired_type() == "tarn2::event::Spike"
    with pytest.raises(RuntimeError, match='^The desired type: "Spike" is unknown!$'):
        filter_node.set_desired_type("Spike")
    assert filter_node.add_destination(buffer.get_input_channel())
    assert not filter_node.add_destination(buffer.get_input_channel())
    assert not filter_node.add_destination(classes[2]().get_input_channel())
    assert filter_node.remove_destination(buffer.get_input_channel())
    assert select.add_destination(counter.get_input_channel()) and select.add_destination(counter.get_input_channel())
    assert select.remove_destination(counter.get_input_channel())
    select.set_white_list([0, 1], "layer")
    select.reset()
    with pytest.raises(TypeError):
        select.set_white_list([300], "layer")
    assert buffer.get_n_events(0, None) == [] and buffer.get_events_blocking(0) == []

