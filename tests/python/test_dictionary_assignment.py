"""Dictionary assignment: a property of a record type set from a dict (or a sequence of
pairs naming members) keyed by member names, nested records from nested dicts, a value as
its property takes it or in the form to_json writes it. Only the named members change; a
value that converts neither to the member's type nor to a dict nor from that form, a dict
for a member with no members of its own, and pairs that name no member raise an error
naming each member on the way (and that form), print nothing and leave every member as it
was."""
import json

import pytest

import velto
import velto_sim
from cnn_surface_cases import family_namespace, report
from record_surface import failure_line as line, named_members, state

tarn2_cfg = velto.tarn2.configuration
tarn2_ev = velto.tarn2.event
pelmo_cfg = velto.pelmo.configuration
tk = velto_sim.testkit


@pytest.fixture(params=[("tarn", "TarnConfiguration"), ("mirel", "MirelConfiguration")], ids=["tarn", "mirel"])
def fam(request):
    return family_namespace(*request.param)


# ---- records of the test kit ----

@pytest.mark.parametrize("value, origin, printed", [
    ({"x": 7, "y": 8, "z": 1}, "(7,8)", []),
    ([("x", 3), ("y", 4)], "(3,4)", []),
    ({}, "(1,1)", []),
    ({"x": 7, "y": -1}, "(1,1)", ["y"]),
    ({"x": "seven"}, "(1,1)", ["x"]),
    ({"x": 7, "y": {"a": 1}}, "(1,1)", ["y"]),
    ({"x": 7, "y": {}}, "(1,1)", ["y"]),
])
def test_dictionary_assignment_rolls_back(capsys, value, origin, printed):
    layer = tk.Layer()
    layer.origin = velto.Vec2_unsigned_char(1, 1)
    capsys.readouterr()
    if printed:
        with pytest.raises((TypeError, ValueError)) as raised:
            layer.origin = value
        assert named_members(raised.value) == [line(m, "unsigned char") for m in printed]
    else:
        layer.origin = value
    assert str(layer.origin) == origin
    assert capsys.readouterr().out == ""


def test_nested_dictionary_prints_each_level(capsys):
    layer = tk.Layer()
    layer.shift = 2
    layer.weights = [[1, 2]]
    with pytest.raises(ValueError) as raised:
        # Record from dict: "weights" is filled in place, its "values" fails.
        holder = tk.Sample()
        holder.inner = {"value": 3}
        assert holder.inner.value == 3
        layer.inner = {"value": "x"}
    assert layer.inner.value == 0
    assert named_members(raised.value) == [line("value", "short unsigned int")]
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        layer.inner = 5
    assert layer.shift == 2


# ---- tarn and mirel ----

def test_cnn_dictionary_assignment_sets_named_members_only(fam):
    layer = fam.cfg.CNNLayerConfig()
    layer.dimensions = {"input_shape": {"feature_count": 2}, "unknown": 1}
    assert (layer.dimensions.input_shape.feature_count, layer.dimensions.kernel_size) == (2, 1)
    layer.dimensions = {"input_shape": [("feature_count", 3)]}
    assert layer.dimensions.input_shape.feature_count == 3
    shape = fam.cfg.IOShape()
    layer.dimensions = {"output_shape": shape}
    shape.feature_count = 9
    assert layer.dimensions.output_shape.feature_count == 1
    debug = fam.cfg.CNNLayerDebugConfig()
    debug.probe_points = {"kernel": fam.cfg.KernelSectionProbePoint.ZeroPadding, "other": 1}
    assert debug.probe_points.kernel == fam.cfg.KernelSectionProbePoint.ZeroPadding
    factory = fam.cfg.CNNLayerFactorySettings()
    factory.kernel = {"macro_read": 2}
    assert state(factory.kernel) == {"clock_pulse": 16, "clock_setup": 16, "macro_read": 2}
    config = fam.root()
    config.dvs_layer = {"mirror": {"y": True}, "merge": True}
    assert (config.dvs_layer.mirror.x, config.dvs_layer.mirror.y, config.dvs_layer.merge) == (False, True, True)
    config.factory_settings = {"readout": [fam.cfg.NeuronSetup()] * 16}
    config.readout = {"threshold": True}
    assert config.readout.threshold == 1
    bist = fam.cfg.BIST()
    debug.kernel = {"enable": 2}
    assert debug.kernel.enable is True
    debug.kernel = {"enable": None, "memory_sub_block": 3}
    assert (debug.kernel.enable, debug.kernel.memory_sub_block) == (False, 3)
    layer.weights = {"dimensions": [1, 1, 1, 4], "offsets": [4, 4, 4, 1], "values": [1, 2, 3, 4]}
    assert state(layer)["weights"]["values"] == [1, 2, 3, 4]


def cnn_dict_failure_cases(fam):
    """(target, property, value, error, report lines) for failing assignments."""
    cfg = fam.cfg
    n = fam.name
    root = fam.root
    return [
        (root, "readout", {"threshold": 65536}, TypeError, [report("threshold", "short unsigned int")]),
        (root, "readout", {"input_address_interpretation": 2, "threshold": "no"}, ValueError,
         [report("threshold", "short unsigned int")]),
        (root, "readout", {"threshold": 5, "low_pass_filter_disable": "no"}, ValueError,
         [report("low_pass_filter_disable", "bool")]),
        (root, "dvs_layer", {"pooling": {"x": 300}}, TypeError,
         [report("x", "unsigned char"), report("pooling", "Vec2_unsigned_char")]),
        (root, "dvs_layer", {"mirror": {"y": "yes"}}, ValueError,
         [report("y", "bool"), report("mirror", "Vec2_bool")]),
        (root, "dvs_layer", {"merge": True, "pooling": "no"}, ValueError, [report("pooling", "Vec2_unsigned_char")]),
        (root, "dvs_layer", {"off_channel": False, "cut": 5}, TypeError, [report("cut", "Vec2_unsigned_char")]),
        (root, "debug_config", {"router2": None}, RuntimeError,
         [report("router2", f"{n}::configuration::ProbePointRouter2")]),
        (root, "debug_config", {"router0": 99}, TypeError, [report("router0", f"{n}::configuration::ProbePointRouter0")]),
        (root, "factory_settings", {"readout": [cfg.NeuronSetup()] * 15}, TypeError,
         [report("readout", f"std::array<{n}::configuration::NeuronSetup, 16>")]),
        (cfg.CNNLayerConfig, "dimensions", {"kernel_size": 3, "input_shape": {"size": {"y": -1}}}, TypeError,
         [report("y", "unsigned char"), report("size", "Vec2_unsigned_char"),
          report("input_shape", f"{n}::configuration::IOShape")]),
        (cfg.CNNLayerConfig, "dimensions", {"input_shape": {"feature_count": "a"}}, ValueError,
         [report("feature_count", "short unsigned int"), report("input_shape", f"{n}::configuration::IOShape")]),
        (cfg.CNNLayerConfig, "weights", {"values": 7}, TypeError,
         [report("values", "std::vector<signed char, std::allocator<signed char> >")]),
        (cfg.CNNLayerConfig, "biases_kill_bit", {"dimensions": 7}, TypeError,
         [report("dimensions", "std::array<long unsigned int, 1>")]),
        (cfg.CNNLayerConfig, "neurons_value_kill_bit", {"values": 7}, TypeError,
         [report("values", "std::vector<bool, std::allocator<bool> >")]),
        (cfg.CNNLayerDebugConfig, "probe_points",
         {"kernel": cfg.KernelSectionProbePoint.ZeroPadding, "leak_enable": "no"}, ValueError,
         [report("leak_enable", "bool")]),
        (cfg.CNNLayerDebugConfig, "probe_points", {"leak": None}, RuntimeError,
         [report("leak", f"{n}::configuration::LeakProbePoint")]),
    ]


def test_cnn_failed_dictionary_assignment_reports_and_rolls_back(fam, capsys):
    for make, prop, value, error, lines in cnn_dict_failure_cases(fam):
        target = make()
        before = target.to_json()
        capsys.readouterr()
        with pytest.raises(error) as raised:
            setattr(target, prop, value)
        assert named_members(raised.value) == lines[::-1], (prop, value)
        assert capsys.readouterr().out == ""
        assert target.to_json() == before, (prop, value)
    target = fam.root()
    with pytest.raises(TypeError):
        target.readout = 5  # neither the class nor a dictionary: no member step, no report
    assert capsys.readouterr().out == ""


# ---- tarn2 ----

@pytest.mark.parametrize("obj, prop", [
    (tarn2_cfg.CnnLayerDimensions(), "kernel_size"),
    (tarn2_cfg.ReadoutConfig(), "threshold"),
    (tarn2_cfg.ReadoutConfig(), "bypass_enable"),
    (tarn2_cfg.FactoryConfig(), "neurons"),
    (tarn2_ev.Spike(), "layer"),
    (tarn2_ev.CurrentMeasurement(), "value"),
])
def test_tarn2_dict_for_a_member_without_members_is_refused(capsys, obj, prop):
    before = obj.to_json()
    for value in ({}, [], {"x": 1}):
        with pytest.raises(TypeError, match="A dictionary sets the members of a record; .* has none."):
            setattr(obj, prop, value)
    assert obj.to_json() == before and capsys.readouterr().out == ""


# (owner, property, dict, raised, printed lines, members that must read as before)
TARN2_DICTIONARY_FAILURES = [
    (tarn2_cfg.CnnLayerConfig, "dimensions", {"padding": {"x": 3}, "kernel_size": 300}, TypeError,
     [line("kernel_size", "unsigned char")], ["dimensions"]),
    (tarn2_cfg.TarnConfiguration, "dvs_layer", {"merge": True, "on_channel": "yes"}, ValueError,
     [line("on_channel", "bool")], ["dvs_layer"]),
    (tarn2_cfg.TarnConfiguration, "dvs_layer", {"origin": {"x": 300}}, TypeError,
     [line("x", "unsigned char"), line("origin", "Vec2_unsigned_char")], ["dvs_layer"]),
    (tarn2_cfg.TarnConfiguration, "readout", {"threshold": 7, "p2s_input_selection": 300}, TypeError,
     [line("p2s_input_selection", "unsigned char")], ["readout"]),
    (tarn2_cfg.TarnConfiguration, "readout", {"threshold": 65536}, TypeError,
     [line("threshold", "short unsigned int")], ["readout"]),
    (tarn2_cfg.TarnConfiguration, "readout", {"bypass_enable": "on"}, ValueError, [line("bypass_enable", "bool")],
     ["readout"]),
    (tarn2_cfg.CnnLayerFactoryConfig, "kernel", {"clock_pulse": 9, "clock_setup": 300}, TypeError,
     [line("clock_setup", "unsigned char")], ["kernel"]),
    (tarn2_cfg.FactoryConfig, "dvs", {"current_control_p3": "x"}, ValueError,
     [line("current_control_p3", "unsigned char")], ["dvs"]),
    (tarn2_cfg.TarnConfiguration, "factory_config", {"decoder_delay": 3, "out_num_channels": 300}, TypeError,
     [line("out_num_channels", "unsigned char")], ["factory_config"]),
    (tarn2_cfg.TarnConfiguration, "factory_config", {"decoder_delay": 3, "dvs": {"current_control_p3": "x"}}, ValueError,
     [line("current_control_p3", "unsigned char"), line("dvs", "tarn2::configuration::DvsCoreFactoryConfig")],
     ["factory_config"]),
    (tarn2_cfg.TarnConfiguration, "factory_config", {"decoder_delay": 3, "dvs": None}, TypeError,
     [line("dvs", "tarn2::configuration::DvsCoreFactoryConfig")], ["factory_config"]),
    (tarn2_cfg.TarnConfiguration, "debug_config", {"dvs": {"test_enable": True},
                                             "readout": {"readout_scan_en": "on"}}, ValueError,
     [line("readout_scan_en", "bool"), line("readout", "tarn2::configuration::ReadoutDebugConfig")],
     ["debug_config"]),
    (tarn2_cfg.CnnLayerConfig, "dimensions", {"kernel_size": 2, "input_shape": None}, TypeError,
     [line("input_shape", "tarn2::configuration::IOShape")], ["dimensions"]),
    (tarn2_cfg.CnnLayerConfig, "weights", {"dimensions": [1, 1, 1, 2], "values": [1, 300]}, TypeError,
     [line("values", "std::vector<signed char, std::allocator<signed char> >")], ["weights"]),
]


@pytest.mark.parametrize("owner, prop, value, error, printed, kept", TARN2_DICTIONARY_FAILURES)
def test_tarn2_dictionary_failures_roll_back_and_report(capsys, owner, prop, value, error, printed, kept):
    obj = owner()
    before = {k: json.dumps(state(obj)[k]) for k in kept}
    capsys.readouterr()
    with pytest.raises(error) as raised:
        setattr(obj, prop, value)
    assert named_members(raised.value) == printed[::-1]
    assert capsys.readouterr().out == ""
    assert {k: json.dumps(state(obj)[k]) for k in kept} == before


def test_tarn2_dictionary_assignment_sets_named_members_only(capsys):
    dims = tarn2_cfg.CnnLayerDimensions()
    dims.input_shape = {"feature_count": 4}
    dims.padding = {"y": 2}
    dims.output_shape = {"size": {"x": 7}, "Feature_count": 3, "unknown": 1}
    assert (dims.input_shape.feature_count, str(dims.input_shape.size)) == (4, "(1,1)")
    assert str(dims.padding) == "(0,2)"
    assert (dims.output_shape.feature_count, str(dims.output_shape.size)) == (1, "(7,1)")

    config = tarn2_cfg.TarnConfiguration()
    config.dvs_layer = {"cut": {"x": 10}}
    config.readout = {"threshold": 7}
    config.readout = {"Threshold": 9}
    config.debug_config = {"dvs": {"sensorEnableStartup2": True, "sensor_enable_startup1": False}}
    config.factory_config = {"dvs": {"current_control_p3": 7}, "decoder_delay": 9}
    assert str(config.dvs_layer.cut) == "(10,127)" and config.readout.threshold == 7
    assert config.debug_config.dvs.sensor_enable_startup2 and config.debug_config.dvs.sensor_enable_startup1
    assert (config.factory_config.dvs.current_control_p3, config.factory_config.decoder_delay) == (7, 9)
    readout = tarn2_cfg.ReadoutConfig()
    readout_view = config.readout
    config.readout = [("threshold", True)]  # a sequence of pairs is a dict
    assert readout_view.threshold == 1
    config.factory_config = tarn2_cfg.FactoryConfig()
    assert config.factory_config.decoder_delay == 2 and readout.threshold == 0
    assert capsys.readouterr().out == ""


# ---- pelmo ----

# (owner, property, dict, raised, printed lines)
PELMO_DICTIONARY_FAILURES = [
    ("debug", {"monitors": [1, 2, 3]}, TypeError, [line("monitors", "std::array<short unsigned int, 4>")]),
    ("reservoir", {"weight_bit_shift": 2, "aliasing": "yes"}, ValueError, [line("aliasing", "bool")]),
    ("input", {"weight_bit_shift": 3, "weights": 5}, TypeError, [line("weights", "util::tensor::Array2Int8")]),
    ("input", {"weights": [[1, 200], [3, 4]]}, ValueError, [line("weights", "util::tensor::Array2Int8")]),
    ("input", {"weight_bit_shift": 1, "weights": [[0, 300], [1, 2]]}, ValueError,
     [line("weights", "util::tensor::Array2Int8")]),
    ("debug", {"clock_enable": {"a": 1}}, TypeError, [line("clock_enable", "bool")]),
    ("debug", {"clock_enable": {}}, TypeError, [line("clock_enable", "bool")]),
    ("debug", {"monitors": {"value0": 3}}, TypeError, [line("monitors", "std::array<short unsigned int, 4>")]),
    ("debug", {"monitors": {}}, TypeError, [line("monitors", "std::array<short unsigned int, 4>")]),
    ("reservoir", {"neurons": [{"a": 1, "b": 2}]}, TypeError,
     [line("neurons", "std::vector<pelmo::configuration::ReservoirNeuron, "
                      "std::allocator<pelmo::configuration::ReservoirNeuron> >")]),
    ("input", {"weight_bit_shift": 7, "weights": {"dimensions": [2]}}, TypeError,
     [line("dimensions", "std::array<long unsigned int, 2>"), line("weights", "util::tensor::Array2Int8")]),
    ("reservoir", {"neurons": [{"a": 1}]}, ValueError,
     [line("neurons", "std::vector<pelmo::configuration::ReservoirNeuron, "
                      "std::allocator<pelmo::configuration::ReservoirNeuron> >")]),
]


@pytest.mark.parametrize("prop, value, error, printed", PELMO_DICTIONARY_FAILURES)
def test_pelmo_dictionary_failures_roll_back_and_report(capsys, prop, value, error, printed):
    config = pelmo_cfg.PelmoConfiguration()
    before = config.to_json()
    capsys.readouterr()
    with pytest.raises(error) as raised:
        setattr(config, prop, value)
    assert named_members(raised.value) == printed[::-1]
    assert capsys.readouterr().out == ""
    assert config.to_json() == before


def test_pelmo_dictionary_assignment(capsys):
    config = pelmo_cfg.PelmoConfiguration()
    config.debug = {}
    config.input = {"weight_bit_shift": 3, "unknown": 1, 5: 2, "clock_enable": True}
    assert config.input.weight_bit_shift == 3 and config.debug.clock_enable is False
    config.debug = {"clock_enable": True, "monitors": [4, 5, 6, 7]}
    assert config.debug.clock_enable and config.debug.monitors == [4, 5, 6, 7]
    config.debug = {"clock_enable": None}
    assert config.debug.clock_enable is False
    config.input = {"weight_bit_shift": 1, "weights": [[1, 2], [3, 4]]}  # as the property takes it
    assert config.input.weights == [[1, 2], [3, 4]] and config.input.weight_bit_shift == 1
    config.input = {"weights": {"dimensions": [2, 2], "offsets": [2, 1], "values": [1, 2, 3, 4]}}
    assert config.input.weights == [[1, 2], [3, 4]]
    neurons = [pelmo_cfg.ReservoirNeuron(), pelmo_cfg.ReservoirNeuron()]
    neurons[1].v_mem_decay = 4
    config.reservoir = {"neurons": neurons}
    assert [n.v_mem_decay for n in config.reservoir.neurons] == [0, 4]
    config.input = [("weight_bit_shift", 4)]
    assert config.input.weight_bit_shift == 4
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        config.input = 5
    with pytest.raises(RuntimeError, match="^$"):
        config.input = None
    assert config.input.weight_bit_shift == 4 and capsys.readouterr().out == ""


# ---- what dict() takes but names no member, dictionaries for members without members ----

# (owner, property, value, error, member lines outermost first)
REFUSED = [
    (lambda: velto.tarn.configuration.CNNLayerConfig(), "weights", [[7, 300], [9, 10]], ValueError, []),
    (lambda: velto.tarn.configuration.CNNLayerConfig(), "weights", [[7, 2.5], [9, 10]], ValueError, []),
    (lambda: velto.tarn.configuration.CNNLayerConfig(), "weights", [[7, "x"], [9, 10]], ValueError, []),
    (lambda: velto.mirel.configuration.CNNLayerConfig(), "biases", [[7, 40000]], ValueError, []),
    (lambda: pelmo_cfg.InputConfig(), "weights", [[1, 200], [3, 4]], ValueError, []),
    (lambda: tarn2_cfg.DvsLayerConfig(), "origin", [[0, 300], [1, 2]], ValueError, []),
    (lambda: tk.Layer(), "origin", [("x", 3), ("z", 4)], ValueError, []),
    (lambda: velto.oskel1.Oskel1Core(), "parameter_group", {"chipId": {"x": 5}}, TypeError,
     [line("chipId", "unsigned char")]),
    (lambda: pelmo_cfg.PelmoConfiguration(), "debug", {"monitors": {"value0": 3}}, TypeError,
     [line("monitors", "std::array<short unsigned int, 4>")]),
    (lambda: pelmo_cfg.PelmoConfiguration(), "debug", {"clock_enable": True, "monitors": {}}, TypeError,
     [line("monitors", "std::array<short unsigned int, 4>")]),
    (lambda: pelmo_cfg.PelmoConfiguration(), "debug", {"clock_enable": {"a": 1}}, TypeError,
     [line("clock_enable", "bool")]),
    (lambda: pelmo_cfg.PelmoConfiguration(), "input", {"weight_bit_shift": 1, "weights": [[1, 200], [3, 4]]},
     ValueError, [line("weights", "util::tensor::Array2Int8")]),
    (lambda: tarn2_cfg.TarnConfiguration(), "dvs_layer", {"merge": True, "origin": [[0, 300], [1, 2]]}, ValueError,
     [line("origin", "Vec2_unsigned_char")]),
    (lambda: tarn2_cfg.TarnConfiguration(), "factory_config", {"decoder_delay": 3, "dvs": {"current_control_p3": {}}},
     TypeError, [line("dvs", "tarn2::configuration::DvsCoreFactoryConfig"), line("current_control_p3", "unsigned char")]),
    (lambda: velto.Vec2_unsigned_char(1, 1), "x", {"a": 1}, TypeError, []),
    (lambda: velto.util.tensor.Array2Int8(2, 2), "values", {}, TypeError, []),
    # An empty sequence for a record is of the wrong type, and so is a list of dictionaries for
    # a fixed list of records.
    (lambda: tk.Guarded(), "window", [], TypeError, []),
    (lambda: tk.Guarded(), "window", (), TypeError, []),
    (lambda: tarn2_cfg.TarnConfiguration(), "factory_config", {"decoder_delay": 3, "dvs": []}, TypeError,
     [line("dvs", "tarn2::configuration::DvsCoreFactoryConfig")]),
    (lambda: tarn2_cfg.DvsLayerConfig(), "destinations", [{"layer": 1, "enable": True}] * 2, TypeError, []),
]


@pytest.mark.parametrize("make, prop, value, error, named", REFUSED)
def test_values_that_name_no_member_are_refused(capsys, make, prop, value, error, named):
    obj = make()
    before = obj.to_json()
    capsys.readouterr()
    with pytest.raises(error) as raised:
        setattr(obj, prop, value)
    assert named_members(raised.value) == named
    if not named:
        assert "names no member" in str(raised.value) or "has none" in str(raised.value)
    assert obj.to_json() == before and capsys.readouterr().out == ""


def test_a_tensor_in_a_dictionary_takes_the_forms_of_its_property():
    config = pelmo_cfg.PelmoConfiguration()
    config.input = {"weight_bit_shift": 1, "weights": [[1, 2], [3, 4]]}
    assert (config.input.weight_bit_shift, config.input.weights) == (1, [[1, 2], [3, 4]])
    config.reservoir = {"weight_bit_shift": 2, "weights": [[7]]}
    assert (config.reservoir.weight_bit_shift, config.reservoir.weights) == (2, [[7]])
    # The property's own refusal (rows of other lengths) reaches the caller, nothing changed.
    with pytest.raises(ValueError, match="Input vector dimensions are not consistent."):
        config.input = {"weight_bit_shift": 2, "weights": [[1, 2], [3]]}
    assert (config.input.weight_bit_shift, config.input.weights) == (1, [[1, 2], [3, 4]])


# ---- the forms to_json writes ----

def param_map_entry(core):
    entry = json.loads(core.parameter_group.to_json())["value0"]
    entry["paramMap"][0]["value"]["coarseValue"] = 7
    return entry


# (owner, property, the member's value as to_json writes it, or a function of a new owner
# giving it, and what the member then reads)
JSON_FORMS = [
    (pelmo_cfg.PelmoConfiguration, "debug", {"monitors": {"value0": 4, "value1": 5, "value2": 6, "value3": 7}},
     lambda c: c.debug.monitors == [4, 5, 6, 7]),
    (pelmo_cfg.PelmoConfiguration, "input",
     {"weights": {"dimensions": {"value0": 1, "value1": 2}, "offsets": {"value0": 2, "value1": 1}, "values": [3, 4]}},
     lambda c: c.input.weights == [[3, 4]]),
    (velto.tarn.configuration.TarnConfiguration, "debug_config", {"router0": 3},
     lambda c: c.debug_config.router0 == velto.tarn.configuration.ProbePointRouter0.BufferAfterLSBAndMSBMerge),
    (tarn2_cfg.TarnConfiguration, "dvs_layer",
     {"destinations": {"value0": {"layer": 2, "enable": True}, "value1": {"layer": 5, "enable": False}}},
     lambda c: [(d.layer, d.enable) for d in c.dvs_layer.destinations] == [(2, True), (5, False)]),
    (velto.oskel1.Oskel1Core, "parameter_group", param_map_entry,
     lambda c: c.parameter_group.param_map[param_map_entry(c)["paramMap"][0]["key"]].coarse_value == 7),
    (velto.oskel2.Oskel2Chip, "dvs_if", {"dvsMode": 4}, lambda c: c.dvs_if.dvs_mode == velto.oskel2.DvsMode.Davis346),
]


@pytest.mark.parametrize("owner, prop, value, reads", JSON_FORMS, ids=lambda v: v if isinstance(v, str) else None)
def test_a_dictionary_takes_its_members_in_the_forms_to_json_writes(capsys, owner, prop, value, reads):
    obj = owner()
    setattr(obj, prop, value(obj) if callable(value) else value)
    assert reads(obj)
    # What to_json then writes is taken back whole, and changes nothing.
    before = obj.to_json()
    setattr(obj, prop, json.loads(getattr(obj, prop).to_json())["value0"])
    assert obj.to_json() == before and capsys.readouterr().out == ""


MONITORS_FORM = 'such as {"value0": 0, "value1": 0, "value2": 0, "value3": 0}'
# (owner, property, value near to_json's form, what the error's last line ends with)
NOT_QUITE_JSON_FORMS = [
    (pelmo_cfg.PelmoConfiguration, "debug", {"monitors": {"value0": 3}}, MONITORS_FORM),
    (pelmo_cfg.PelmoConfiguration, "debug",
     {"monitors": {"value0": 1, "value1": 2, "value2": 3, "value3": 4, "value4": 5}}, MONITORS_FORM),
    (pelmo_cfg.PelmoConfiguration, "debug", {"monitors": [1, 2, 3, 4, 5]}, MONITORS_FORM),
    (pelmo_cfg.PelmoConfiguration, "debug", {"monitors": {"value0": 1, "value1": 2, "value2": 3, "value3": 70000}},
     MONITORS_FORM + " (Value 70000 is outside the range 0 to 65535)"),
    (velto.tarn.configuration.TarnConfiguration, "debug_config", {"router0": 99},
     "such as 0 (Value 99 of member router0 names no enumerator of tarn::configuration::ProbePointRouter0)"),
    (tarn2_cfg.TarnConfiguration, "dvs_layer", {"destinations": {"value0": {"layer": 2, "enable": True}}},
     'such as {"value0": {"layer": 0, "enable": false}, "value1": {"layer": 0, "enable": false}}'),
]


@pytest.mark.parametrize("owner, prop, value, said", NOT_QUITE_JSON_FORMS)
def test_a_value_near_the_form_to_json_writes_is_refused_naming_that_form(capsys, owner, prop, value, said):
    obj = owner()
    before = obj.to_json()
    with pytest.raises(TypeError) as raised:
        setattr(obj, prop, value)
    last = str(raised.value).splitlines()[-1]
    assert last.startswith("A dictionary gives it as its property takes it or in the form to_json writes, ")
    assert last.endswith(said)
    assert obj.to_json() == before and capsys.readouterr().out == ""
