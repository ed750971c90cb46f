"""Python surface of the chip families built on the tarn family bodies (tarn, mirel).

The test modules of the families import these tests and define the fixture `fam`: the
family's name, its whole-chip configuration class name and its submodules."""
import gc
import json
import types

import pytest

import velto
import velto_sim

CONFIG_CLASSES = {
    "IOShape": ["feature_count", "size"],
    "CNNLayerDimensions": ["padding", "stride", "kernel_size", "input_shape", "output_shape"],
    "CNNLayerDestination": ["layer", "enable", "feature_shift", "pooling"],
    "CNNLayerConfig": ["destinations", "return_to_zero", "leak_enable", "threshold_high", "threshold_low",
                       "monitor_enable", "dimensions", "weights", "weights_kill_bit", "biases", "biases_kill_bit",
                       "neurons_initial_value", "neurons_value_kill_bit"],
    "DVSLayerDestination": ["layer", "enable"],
    "DVSLayerConfig": ["destinations", "merge", "on_channel", "off_channel", "mirror_diagonal", "pass_sensor_events",
                       "monitor_enable", "monitor_sensor_enable", "sensor_timing", "current_control_p3",
                       "current_control_p4", "current_control_p5", "current_control_p6", "current_control_p7",
                       "pooling", "cut", "origin", "mirror"],
    "ReadoutConfig": ["threshold", "low_pass_filter_disable", "low_pass_filter_32_not_16",
                      "input_address_interpretation"],
    "TimingControlSRAM": ["clock_pulse", "clock_setup", "macro_read"],
    "NeuronSetup": ["clock_delay", "reset_delay"],
    "CNNLayerFactorySettings": ["enable_kernel_skip_memory_cell", "enable_leak_skip_memory_cell",
                                "enable_neuron_skip_memory_defect", "kernel", "leak", "neuron"],
    "FactorySettings": ["aer_hs_timing_for_kill_switches", "cnn_layers_settings", "readout", "io_drive_strength",
                        "monitor_input_enable"],
    "CNNLayerProbePoints": ["kernel", "kernel_enable", "neuron", "neuron_enable", "leak", "leak_enable"],
    "BIST": ["memory_sub_block", "word_part", "read_timing", "enable"],
    "CNNLayerDebugConfig": ["probe_points", "kernel", "leak", "neuron"],
    "DebugConfig": ["cnn_layers_config", "dvs_probe_point", "readout", "router0", "router1", "router2", "router3"],
}
ROOT_MEMBERS = ["cnn_layers", "dvs_layer", "readout", "factory_settings", "debug_config"]

# (enumeration, number of enumerators, {name: value} samples)
ENUMS = [
    ("KernelSectionProbePoint", 16, {"Disabled": 0, "ConvolutionAnker": 2, "CompressBlockB": 15}),
    ("NeuronProbePoint", 16, {"Disabled": 0, "RWBlockA0": 1, "SpikeHeaderB": 15}),
    ("LeakProbePoint", 16, {"Disabled": 0, "ClockToHighSpeed": 5, "LeakEventCompress": 15}),
    ("DVSProbePoint", 16, {"Disabled": 0, "ImageCut_ROI": 3, "EncoderColumn4": 15}),
    ("ReadoutProbePoint", 16, {"ReadoutChannel0": 0, "ReadoutChannel15": 15}),
    ("ProbePointRouter0", 32, {"Disabled": 0, "AERSRAMEventInToMonitorBufferBeforeFIFO": 15, "IIToDVSPre": 27,
                               "DVSToC0": 28, "C1ToC0": 31}),
    ("ProbePointRouter1", 32, {"C2ToC0": 0, "DVSToC1": 6, "C3ToC3": 31}),
    ("ProbePointRouter2", 32, {"C4ToC3": 0, "DVSToC4": 4, "C5ToC6": 31}),
    ("ProbePointRouter3", 32, {"C6ToC6": 0, "DVSToReadout": 12, "C7ToC8": 31}),
]

OUTPUT_EVENTS = [
    ("Spike", ["layer", "feature", "y", "x", "timestamp"]),
    ("DvsEvent", ["p", "y", "x", "layer"]),
    ("InputInterfaceEvent", ["value", "msp"]),
    ("NeuronValue", ["monitor_tag", "kill", "neuron_state"]),
    ("BiasValue", ["monitor_tag", "kill", "bias"]),
    ("WeightValue", ["monitor_tag", "kill", "weight"]),
    ("RegisterValue", ["layer", "index", "data", "timestamp"]),
    ("MemoryValue", ["layer", "address", "data", "timestamp"]),
    ("BistValue", ["layer", "address", "block", "word_part", "type", "data", "expected", "error_code"]),
    ("ProbeValue", ["core", "value"]),
    ("ReadoutValue", ["value"]),
]
INPUT_EVENTS = [
    ("Spike", ["layer", "feature", "y", "x", "timestamp"]),
    ("RouterEvent", ["layer", "feature", "y", "x"]),
    ("KillSensorPixel", ["y", "x"]),
    ("ResetSensorPixel", []),
    ("WriteNeuronValue", ["layer", "address", "kill", "neuron_state"]),
    ("ReadNeuronValue", ["layer", "address", "monitor_tag"]),
    ("WriteWeightValue", ["layer", "address", "kill", "weight"]),
    ("ReadWeightValue", ["layer", "address", "monitor_tag"]),
    ("WriteBiasValue", ["layer", "address", "kill", "bias"]),
    ("ReadBiasValue", ["layer", "address", "monitor_tag"]),
    ("WriteRegisterValue", ["layer", "index", "data"]),
    ("ReadRegisterValue", ["layer", "index"]),
    ("WriteMemoryValue", ["layer", "address", "data"]),
    ("ReadMemoryValue", ["layer", "address"]),
    ("ReadProbe", ["core"]),
]


def family_namespace(name, configuration):
    module = getattr(velto, name)
    return types.SimpleNamespace(name=name, module=module, cfg=module.configuration, ev=module.event,
                                 root=getattr(module.configuration, configuration), configuration=configuration)


def properties(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, property)]


def state(obj):
    return json.loads(obj.to_json())["value0"]


def report(member, type_text):
    return (f"Failed reading dictionary member ' {member} ' Value could not be casted to the expected type "
            f"( {type_text} )  nor to a sub-dictionary.")


# ---- names ----

def test_configuration_classes_and_properties(fam):
    for name, members in list(CONFIG_CLASSES.items()) + [(fam.configuration, ROOT_MEMBERS)]:
        cls = getattr(fam.cfg, name)
        assert cls.__module__.endswith(f"{fam.name}.configuration"), name
        assert properties(cls) == members, name
        assert {"to_json", "from_json"} <= set(vars(cls)), name
        assert "__eq__" not in vars(cls), name
        cls()  # no-argument constructor
        with pytest.raises(TypeError):
            cls(1)
    dims = fam.cfg.CNNLayerDimensions
    for method in ("get_weights_array_dimensions", "get_biases_array_dimensions",
                   "get_neuron_states_array_dimensions"):
        assert callable(getattr(dims, method))


@pytest.mark.parametrize("name, count, samples", ENUMS)
def test_probe_point_enumerations(fam, name, count, samples):
    enum = getattr(fam.cfg, name)
    assert len(enum.__members__) == count
    assert [int(v) for v in enum.__members__.values()] == list(range(count))
    for member, value in samples.items():
        assert int(getattr(enum, member)) == value and enum(value) == getattr(enum, member)
    assert not hasattr(fam.cfg, list(samples)[1])  # not exported into the submodule
    assert enum(0) != 0  # no equality with plain ints
    odd = enum(count)  # a value naming no enumerator
    assert int(odd) == count and odd not in enum.__members__.values()
    with pytest.raises(TypeError):
        enum(0) < enum(1)


def test_event_classes(fam):
    for variant, events in (("OutputEvent", OUTPUT_EVENTS), ("InputEvent", INPUT_EVENTS)):
        assert callable(getattr(fam.ev, variant))
        assert not properties(getattr(fam.ev, variant))
        for name, members in events:
            cls = getattr(fam.ev, name)
            assert properties(cls) == members, name
            assert "__eq__" in vars(cls), name
            assert ("to_json" in vars(cls)) == bool(members), name
            with pytest.raises(TypeError):
                cls(1)


def test_free_functions_live_where_their_names_say(fam):
    assert callable(fam.ev.decode_input_event) and callable(fam.ev.decode_output_event)
    assert callable(fam.module.validate_configuration)
    assert callable(getattr(fam.ev, f"{fam.name}_config_to_event"))
    encode = getattr(velto, f"{fam.name}_encode_input_interface_event")
    assert not hasattr(fam.ev, f"{fam.name}_encode_input_interface_event")
    assert "-> int" in encode.__doc__ and "Union[" in encode.__doc__


def test_graph_node_classes(fam):
    suffix = f"{fam.name}_event"
    base = velto.wendle.NodeInterface
    nodes = {
        getattr(velto, f"BufferSinkNode_{suffix}_output_event"):
            ["is_empty", "get_events", "get_input_channel", "get_buf", "get_events_blocking", "get_n_events"],
        getattr(velto, f"EventCounterSink_{suffix}_output_event"): ["get_count", "get_input_channel"],
        getattr(velto, f"EventCounterSink_{suffix}_input_event"): ["get_count", "get_input_channel"],
        getattr(velto.graph.nodes, f"EventTypeFilter_{suffix}_output_event"):
            ["set_desired_type", "get_desired_type", "get_available_types", "get_input_channel", "add_destination",
             "remove_destination"],
        getattr(velto.graph.nodes, f"MemberSelect_{suffix}_output_event"):
            ["set_white_list", "reset", "get_input_channel", "add_destination", "remove_destination"],
    }
    for cls, methods in nodes.items():
        assert cls.__bases__ == (base,)
        assert not properties(cls) and "to_json" not in vars(cls)
        for method in methods:
            assert callable(vars(cls)[method]), (cls, method)
        node = cls()
        node.extra = 1  # dynamic attributes


def test_binding_keys(fam):
    keys = set(velto_sim.testkit.binding_keys())
    f = fam.name
    free = [f' "\\"{f}::event::decodeInputEvent\\""', f' "\\"{f}::event::decodeOutputEvent\\""',
            f' "\\"{f}::validateConfiguration\\""', f' "\\"{f}EncodeInputInterfaceEvent\\""',
            f"{f}::event::{f}ConfigToEvent"]
    assert {"trelk_bind_free_function_" + k for k in free} <= keys
    config_types = [n for n in CONFIG_CLASSES if n != "IOShape"] + [e[0] for e in ENUMS] + [fam.configuration]
    for kind in ("local", "remote"):
        expected = {f"trelk_bind_{kind}_type_{f}::configuration::{n}" for n in config_types}
        expected |= {f"trelk_bind_{kind}_type_{f}::event::{v}" for v in ("InputEvent", "OutputEvent")}
        expected |= {f"trelk_bind_{kind}_type_graph::nodes::EventCounterSink<{f}::event::{v}>"
                     for v in ("InputEvent", "OutputEvent")}
        assert expected <= keys, expected - keys
    for node in ("BufferSinkNode", "EventTypeFilterNode", "MemberSelectNode"):
        assert f"trelk_bind_local_type_graph::nodes::{node}<{f}::event::OutputEvent>" in keys
        assert f"trelk_bind_remote_type_graph::nodes::{node}<{f}::event::OutputEvent>" not in keys
    assert f"trelk_bind_local_type_{f}::configuration::IOShape" not in keys


# ---- configuration records ----

def test_defaults(fam):
    layer = fam.cfg.CNNLayerConfig()
    assert (layer.weights, layer.weights_kill_bit, layer.biases, layer.biases_kill_bit) == (
        [[[[0]]]], [[[[False]]]], [0], [False])
    assert (layer.neurons_initial_value, layer.neurons_value_kill_bit) == ([[[0]]], [[[False]]])
    assert layer.return_to_zero is True
    assert [(d.layer, d.enable, d.feature_shift, d.pooling) for d in layer.destinations] == [(0, False, 0, 1)] * 2
    dims = fam.cfg.CNNLayerDimensions()
    assert (dims.get_weights_array_dimensions(), dims.get_biases_array_dimensions(),
            dims.get_neuron_states_array_dimensions()) == ([1, 1, 1, 1], [1], [1, 1, 1])
    dims.input_shape.feature_count = 2
    dims.output_shape.feature_count = 8
    dims.kernel_size = 3
    dims.output_shape.size = velto.Vec2_unsigned_char(16, 32)
    assert (dims.get_weights_array_dimensions(), dims.get_biases_array_dimensions(),
            dims.get_neuron_states_array_dimensions()) == ([8, 2, 3, 3], [8], [8, 16, 32])

    dvs = fam.cfg.DVSLayerConfig()
    assert (dvs.on_channel, dvs.off_channel, dvs.pass_sensor_events, dvs.sensor_timing) == (True, True, True, 64)
    assert [str(v) for v in (dvs.pooling, dvs.cut, dvs.origin)] == ["(1,1)", "(127,127)", "(0,0)"]
    assert (dvs.mirror.x, dvs.mirror.y, dvs.merge, dvs.monitor_enable) == (False, False, False, False)
    assert state(fam.cfg.ReadoutConfig()) == {"threshold": 0, "low_pass_filter_disable": False,
                                              "low_pass_filter_32_not_16": True, "input_address_interpretation": 0}
    assert state(fam.cfg.TimingControlSRAM()) == {"clock_pulse": 16, "clock_setup": 16, "macro_read": 1}
    assert state(fam.cfg.NeuronSetup()) == {"clock_delay": 4, "reset_delay": 7}
    factory = fam.cfg.FactorySettings()
    assert (factory.aer_hs_timing_for_kill_switches, factory.io_drive_strength, factory.monitor_input_enable) == (
        0, 4, True)
    assert len(factory.cnn_layers_settings) == 9 and len(factory.readout) == 16
    assert list(state(fam.cfg.BIST())) == ["memory_sub_block", "word_part", "read_timing", "enable"]
    debug = fam.root().debug_config
    assert debug.router1 == fam.cfg.ProbePointRouter1.C2ToC0 and debug.router1.name == "C2ToC0"
    assert all(layer.kernel.read_timing == 1 and layer.probe_points.kernel == fam.cfg.KernelSectionProbePoint.Disabled
               for layer in debug.cnn_layers_config)


def test_views_keep_owners_alive_and_write_through(fam):
    config = fam.root()
    layers = config.cnn_layers
    layers[3].leak_enable = True
    layers[3] = fam.cfg.CNNLayerConfig()  # replacing a list item changes only the list
    assert config.cnn_layers[3].leak_enable is True
    dims = config.cnn_layers[2].dimensions
    second = config.cnn_layers[2].destinations[1]
    size = dims.input_shape.size
    kernel = config.factory_settings.cnn_layers_settings[3].kernel
    probe = config.debug_config.cnn_layers_config[4].probe_points
    router = config.debug_config.router0
    del config, layers
    gc.collect()
    dims.kernel_size = 5
    second.layer = 7
    size.x = 9
    kernel.clock_pulse = 99
    probe.kernel = fam.cfg.KernelSectionProbePoint.CompressBlockA
    owner = dims  # the views still reach their configuration
    assert (owner.kernel_size, owner.input_shape.size.x) == (5, 9)
    assert router == fam.cfg.ProbePointRouter0.Disabled

    config = fam.root()
    router = config.debug_config.router2
    config.debug_config.router2 = fam.cfg.ProbePointRouter2.DVSToC4
    assert router == fam.cfg.ProbePointRouter2.DVSToC4  # an enumeration read is a view too
    weights = config.cnn_layers[0].weights
    weights[0][0][0][0] = 5  # tensors are copies
    assert config.cnn_layers[0].weights == [[[[0]]]]


def test_assigning_copies(fam):
    config = fam.root()
    dvs = fam.cfg.DVSLayerConfig()
    config.dvs_layer = dvs
    dvs.merge = True
    assert config.dvs_layer.merge is False
    layer = fam.cfg.CNNLayerConfig()
    layer.threshold_high = 7
    config.cnn_layers = [layer] * 9
    layer.threshold_high = 8
    assert [l.threshold_high for l in config.cnn_layers] == [7] * 9
    destinations = [fam.cfg.CNNLayerDestination(), fam.cfg.CNNLayerDestination()]
    destinations[1].layer = 4
    layer.destinations = destinations
    destinations[1].layer = 6
    assert layer.destinations[1].layer == 4
    with pytest.raises(TypeError):
        layer.destinations = destinations + [fam.cfg.CNNLayerDestination()]
    with pytest.raises(TypeError):
        config.cnn_layers = [layer] * 8
    with pytest.raises(TypeError, match="has none"):
        config.cnn_layers = {}  # an array has no members for a dict to name
    assert config.cnn_layers[0].threshold_high == 7
    with pytest.raises(RuntimeError, match="^$"):
        config.dvs_layer = None
    config.dvs_layer.thresold = 3  # misspelt: a plain attribute
    assert "thresold" not in config.to_json()


@pytest.mark.parametrize("value, error", [
    (256, TypeError), (-1, TypeError), (1.0, TypeError), (None, TypeError), ("x", ValueError),
])
def test_integer_members_refuse_what_does_not_fit(fam, value, error):
    dvs = fam.cfg.DVSLayerConfig()
    with pytest.raises(error):
        dvs.sensor_timing = value
    assert dvs.sensor_timing == 64
    for nothing in ({}, []):  # a number has no members for a dictionary to name
        with pytest.raises(TypeError, match="has none"):
            dvs.sensor_timing = nothing
    assert dvs.sensor_timing == 64
    dvs.sensor_timing = True
    assert dvs.sensor_timing == 1


def test_tensor_members(fam):
    layer = fam.cfg.CNNLayerConfig()
    weights = [[[[i + 3 * j + 9 * k + 27 * m for i in range(3)] for j in range(3)] for k in range(3)]
               for m in range(2)]
    layer.weights = [[[[v % 100 for v in row] for row in plane] for plane in cube] for cube in weights]
    assert layer.weights == [[[[v % 100 for v in row] for row in plane] for plane in cube] for cube in weights]
    assert state(layer)["weights"]["dimensions"] == {"value0": 2, "value1": 3, "value2": 3, "value3": 3}
    assert state(layer)["weights"]["offsets"] == {"value0": 27, "value1": 9, "value2": 3, "value3": 1}
    before = layer.weights
    with pytest.raises(ValueError, match="^Input vector dimensions are not consistent.$"):
        layer.weights = [[[[1, 2], [3]]]]
    with pytest.raises((TypeError, ValueError)):  # dict() refuses the list
        layer.weights = [[[[200]]]]
    with pytest.raises((TypeError, ValueError)):
        layer.weights = [[[1]]]
    assert layer.weights == before
    layer.biases = []
    assert layer.biases == []
    layer.weights = [[[[1]]], [[[2]]]]  # a shape that disagrees with dimensions is accepted
    assert layer.weights == [[[[1]]], [[[2]]]]


def test_json_state_round_trip(fam):
    config = fam.root()
    assert list(state(config)) == ROOT_MEMBERS
    assert list(state(config)["cnn_layers"]) == [f"value{i}" for i in range(9)]
    assert len(state(fam.cfg.DVSLayerConfig())) == 18
    config.cnn_layers[1].weights = [[[[1, -2], [3, 4]]]]
    config.dvs_layer.cut = velto.Vec2_unsigned_char(5, 6)
    config.debug_config.router3 = fam.cfg.ProbePointRouter3.C7ToC8
    config.factory_settings.readout[15].reset_delay = 2
    assert state(config)["debug_config"]["router3"] == 31
    copy = fam.root()
    copy.from_json(config.to_json())
    assert copy.to_json() == config.to_json()
    assert copy.cnn_layers[1].weights == [[[[1, -2], [3, 4]]]]
    with pytest.raises(RuntimeError, match=r"^JSON Parsing failed - provided NVP \(cnn_layers\) not found$"):
        copy.from_json(fam.cfg.BIST().to_json())


# ---- events ----

def test_event_records(fam):
    ev = fam.ev
    assert ev.DvsEvent().layer == 1 and ev.DvsEvent().p is False
    assert ev.Spike() == ev.Spike()
    for other in (ev.DvsEvent(), 5, None):
        with pytest.raises(TypeError):
            ev.Spike() == other
    assert ev.ResetSensorPixel() == ev.ResetSensorPixel()
    with pytest.raises(AttributeError):
        ev.ResetSensorPixel().to_json()
    a, b = ev.WriteWeightValue(), ev.WriteWeightValue()
    b.kill = True
    assert not (a == b) and a != b
    bist = ev.BistValue()
    bist.word_part, bist.error_code = 2, 3
    assert state(bist)["wordPart"] == 2 and state(bist)["errorCode"] == 3
    with pytest.raises(AttributeError):
        bist.wordPart
    assert list(state(ev.DvsEvent())) == ["p", "y", "x", "layer"]
    assert list(state(ev.KillSensorPixel())) == ["y", "x"]
    neuron = ev.WriteNeuronValue()
    neuron.neuron_state = -5
    copy = ev.WriteNeuronValue()
    copy.from_json(neuron.to_json())
    assert copy == neuron and '"neuron_state": -5' in neuron.to_json()


@pytest.mark.parametrize("cls, member, good, bad", [
    ("Spike", "x", [0, 255], [256, -1]),
    ("WriteNeuronValue", "address", [4294967295], [4294967296]),
    ("RouterEvent", "feature", [65535], [65536]),
    ("WriteNeuronValue", "neuron_state", [-32768, 32767], [32768]),
    ("WriteWeightValue", "weight", [-128, 127], [128]),
    ("ReadoutValue", "value", [0, 4294967295], [-1]),
])
def test_event_member_ranges(fam, cls, member, good, bad):
    event = getattr(fam.ev, cls)()
    for value in good:
        setattr(event, member, value)
        assert getattr(event, member) == value
    for value in bad + [1.0, None]:
        with pytest.raises(TypeError):
            setattr(event, member, value)
        assert getattr(event, member) == good[-1]
    with pytest.raises(ValueError):
        setattr(event, member, "a")
    for value in ({}, [], ""):
        with pytest.raises(TypeError, match="has none"):
            setattr(event, member, value)
    assert getattr(event, member) == good[-1]
    kill = fam.ev.WriteBiasValue()
    kill.kill = 2
    assert kill.kill is True
    kill.kill = None
    assert kill.kill is False


def test_decode_encode_and_translate(fam):
    ev = fam.ev
    encode = getattr(velto, f"{fam.name}_encode_input_interface_event")
    router = ev.RouterEvent()
    router.layer, router.feature, router.y, router.x = 2, 3, 4, 5
    word = encode(router)
    assert word == 5 | 4 << 7 | 3 << 14 | 2 << 24 | 1 << 39 | 1 << 40
    back = ev.decode_input_event(word, False)
    assert type(back) is ev.RouterEvent and back == router
    spike = ev.decode_input_event(word, True)
    assert type(spike) is ev.Spike and (spike.layer, spike.feature, spike.y, spike.x) == (2, 3, 4, 5)
    out = ev.decode_output_event((3 << 24) | (5 << 14) | (7 << 7) | 9 | (1234 << 32))
    assert type(out) is ev.Spike and (out.layer, out.feature, out.y, out.x, out.timestamp) == (3, 5, 7, 9, 1234)
    with pytest.raises(TypeError):
        ev.decode_output_event(-1)
    with pytest.raises(TypeError):
        ev.decode_output_event(1 << 64)
    assert encode(ev.ResetSensorPixel()) == (1 << 14) | (1 << 38) | (1 << 39) | (1 << 40)
    assert encode(ev.ReadProbe()) == 0
    with pytest.raises(TypeError):
        encode(ev.DvsEvent())

    config = fam.root()
    valid, text = fam.module.validate_configuration(config)
    assert (type(valid), type(text)) == (bool, str)
    config.dvs_layer.pooling = velto.Vec2_unsigned_char(3, 1)
    valid, text = fam.module.validate_configuration(config)
    assert valid is False and text
    events = getattr(ev, f"{fam.name}_config_to_event")(fam.root())
    assert type(events) is list and events
    event_classes = tuple(getattr(ev, name) for name, _ in INPUT_EVENTS)
    assert all(isinstance(e, event_classes) for e in events)
    assert any(type(e) is ev.WriteRegisterValue for e in events)


# ---- graph nodes ----

def test_buffer_sink_node(fam, capfd):
    node = getattr(velto, f"BufferSinkNode_{fam.name}_event_output_event")()
    assert node.get_events() == [] and node.is_empty()
    assert node.get_events_blocking(0) == []
    assert node.get_n_events(3, 0) == []
    assert node.get_buf() == []
    assert node.get_buf() == []
    assert capfd.readouterr().err.count(
        "Warning: get_buf is deprecated and will be removed in a future release, use get_events instead.\n") == 2
    channel = node.get_input_channel()
    assert isinstance(channel, velto.trelk.BoxedPtr)


def test_filter_nodes(fam):
    suffix = f"{fam.name}_event_output_event"
    split = getattr(velto.graph.nodes, f"EventTypeFilter_{suffix}")()
    types_ = split.get_available_types()
    assert types_ == [f"{fam.name}::event::OutputEvent"] + [f"{fam.name}::event::{n}" for n, _ in OUTPUT_EVENTS]
    assert split.get_desired_type() == ""
    split.set_desired_type(f"{fam.name}::event::BiasValue")
    assert split.get_desired_type() == f"{fam.name}::event::BiasValue"
    with pytest.raises(RuntimeError, match='^The desired type: "nothing" is unknown!$'):
        split.set_desired_type("nothing")
    assert split.get_desired_type() == f"{fam.name}::event::BiasValue"
    split.set_desired_type(f"{fam.name}::event::OutputEvent")
    assert split.get_desired_type() == ""

    sink = getattr(velto, f"BufferSinkNode_{suffix}")()
    select = getattr(velto.graph.nodes, f"MemberSelect_{suffix}")()
    counter = getattr(velto, f"EventCounterSink_{suffix}")()
    assert split.add_destination(select.get_input_channel())
    assert not split.add_destination(select.get_input_channel())  # listed already
    assert select.add_destination(sink.get_input_channel())
    assert select.add_destination(counter.get_input_channel())
    assert select.remove_destination(counter.get_input_channel())
    select.set_white_list([1, 2], "layer")
    select.reset()
    with pytest.raises(TypeError):
        select.set_white_list([256], "layer")
    assert counter.get_count() == 0
    stale = counter.get_input_channel()
    del counter
    gc.collect()
    assert not select.add_destination(stale)  # a node that is gone is no channel
