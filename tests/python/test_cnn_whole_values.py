"""A layer's tensors and the other members of tarn, mirel and tarn2 whose size, names or
shape their object relies on keep their rules whichever way a whole value reaches them:
a dictionary, a property set, from_json of the layer or of the whole configuration, and
a configuration applied through a device node. What would break them is refused with a
clear error and leaves the object as it was; the calls that index them then give what
the object holds."""
import json
import math
import re

import pytest

import velto
from conftest import wait_until
from kit_process import running_kit

# family, configuration class, translation function
FAMILIES = [
    ("tarn", "TarnConfiguration", "tarn_config_to_event"),
    ("mirel", "MirelConfiguration", "mirel_config_to_event"),
    ("tarn2", "TarnConfiguration", "tarn_configuration_to_event"),
]
TENSORS = ["weights", "weights_kill_bit", "biases", "biases_kill_bit", "neurons_initial_value",
           "neurons_value_kill_bit"]


def configuration(family, cls):
    """Layer 0 with kernel 2 over a 2 x 2 input of one feature: four weights, told apart."""
    module = getattr(velto, family)
    config = getattr(module.configuration, cls)()
    layer = config.cnn_layers[0]
    layer.dimensions.kernel_size = 2
    layer.dimensions.input_shape.size.x = layer.dimensions.input_shape.size.y = 2
    layer.weights = [[[[1, 2], [3, 4]]]]
    layer.weights_kill_bit = [[[[True, False], [False, False]]]]
    layer.biases = [-7]
    layer.biases_kill_bit = [False]
    layer.neurons_initial_value = [[[9]]]
    layer.neurons_value_kill_bit = [[[False]]]
    assert module.validate_configuration(config) == (True, "")
    return module, config


def memory_writes(module, translate, config):
    """(kind, layer, address, value, kill) of every memory write, in order."""
    fields = {"WriteWeightValue": "weight", "WriteBiasValue": "bias", "WriteNeuronValue": "neuron_state"}
    return [(type(e).__name__, e.layer, e.address,
             getattr(e, fields[type(e).__name__]), e.kill)
            for e in getattr(module.event, translate)(config) if type(e).__name__ in fields]


def listed(values):
    return "[" + ", ".join(str(v) for v in values) + "]"


def held(count, dimensions):
    return re.escape(f"Tensor array holds {count} values but its dimensions {listed(dimensions)} "
                     f"need {math.prod(dimensions)}.")


def strides(offsets, row_major, dimensions):
    return re.escape(f"Tensor array offsets {listed(offsets)} are not the row-major strides {listed(row_major)} "
                     f"of its dimensions {listed(dimensions)}.")


# member, the tensor's members written, the error (of a layer shaped by configuration())
BROKEN_TENSORS = [
    ("weights", {"dimensions": [2, 2, 2, 2]}, held(4, [2, 2, 2, 2])),
    ("weights", {"dimensions": [1, 1, 1024, 1024], "offsets": [0, 0, 0, 0]}, held(4, [1, 1, 1024, 1024])),
    ("weights", {"values": [1, 2, 3]}, held(3, [1, 1, 2, 2])),
    ("weights", {"values": []}, held(0, [1, 1, 2, 2])),
    ("weights", {"values": [1, 2, 3, 4, 5]}, held(5, [1, 1, 2, 2])),
    ("weights", {"offsets": [0, 0, 0, 0]}, strides([0, 0, 0, 0], [4, 4, 2, 1], [1, 1, 2, 2])),
    ("weights", {"dimensions": [1, 1, 1, 4], "values": [1, 2, 3, 4]}, strides([4, 4, 2, 1], [4, 4, 4, 1], [1, 1, 1, 4])),
    ("weights", {"dimensions": [2**32, 2**32, 1, 1]}, re.escape("Tensor array shape exceeds 4294967295 elements.")),
    ("weights_kill_bit", {"dimensions": [1, 1, 2, 4]}, held(4, [1, 1, 2, 4])),
    ("weights_kill_bit", {"offsets": [2, 1, 1, 4]}, strides([2, 1, 1, 4], [4, 4, 2, 1], [1, 1, 2, 2])),
    ("biases", {"dimensions": [2]}, held(1, [2])),
    ("biases", {"values": []}, held(0, [1])),
    ("biases", {"offsets": [0]}, strides([0], [1], [1])),
    ("biases_kill_bit", {"values": [True, False]}, held(2, [1])),
    ("neurons_initial_value", {"dimensions": [1, 1024, 1024]}, held(1, [1, 1024, 1024])),
    ("neurons_initial_value", {"values": [1, 2]}, held(2, [1, 1, 1])),
    ("neurons_value_kill_bit", {"offsets": [1, 2, 1]}, strides([1, 2, 1], [1, 1, 1], [1, 1, 1])),
    ("neurons_value_kill_bit", {"dimensions": [0, 1, 1], "values": [True]}, held(1, [0, 1, 1])),
]


@pytest.mark.parametrize("family, cls, translate", FAMILIES)
@pytest.mark.parametrize("member, written, error", BROKEN_TENSORS)
@pytest.mark.parametrize("how", ["dictionary", "layer from_json", "configuration from_json"])
def test_a_tensor_set_whole_keeps_its_rules(family, cls, translate, member, written, error, how):
    module, config = configuration(family, cls)
    layer = config.cnn_layers[0]
    shown, saved, sent = getattr(layer, member), config.to_json(), memory_writes(module, translate, config)
    if how == "dictionary":
        with pytest.raises(ValueError, match="^" + error + "$"):
            setattr(layer, member, written)
    else:
        document = json.loads(layer.to_json() if how == "layer from_json" else config.to_json())
        target = document["value0"] if how == "layer from_json" else document["value0"]["cnn_layers"]["value0"]
        for key, value in written.items():
            target[member][key] = {f"value{k}": v for k, v in enumerate(value)} if key != "values" else value
        with pytest.raises(ValueError, match="^" + error + "$"):
            (layer if how == "layer from_json" else config).from_json(json.dumps(document))
    # The layer holds what it held: shown, saved, loaded back, valid and sent alike.
    assert getattr(layer, member) == shown
    assert config.to_json() == saved
    again = getattr(module.configuration, cls)()
    again.from_json(config.to_json())
    assert again.to_json() == saved
    assert module.validate_configuration(config) == (True, "")
    assert memory_writes(module, translate, config) == sent


@pytest.mark.parametrize("family, cls, translate", FAMILIES)
def test_a_tensor_set_whole_and_sound_is_taken(family, cls, translate):
    module, config = configuration(family, cls)
    layer = config.cnn_layers[0]
    layer.weights = {"dimensions": [1, 1, 2, 2], "offsets": [4, 4, 2, 1], "values": [5, 6, 7, 8]}
    assert layer.weights == [[[[5, 6], [7, 8]]]]
    layer.biases = {"values": [3]}
    layer.neurons_initial_value = {"dimensions": [1, 1, 1], "offsets": [1, 1, 1], "values": [-2]}
    assert (layer.biases, layer.neurons_initial_value) == ([3], [[[-2]]])
    document = json.loads(config.to_json())
    document["value0"]["cnn_layers"]["value0"]["weights"]["values"] = [-1, -2, -3, -4]
    config.from_json(json.dumps(document))
    assert layer.weights == [[[[-1, -2], [-3, -4]]]]
    assert module.validate_configuration(config) == (True, "")
    assert sorted(w[3] for w in memory_writes(module, translate, config)
                  if w[0] == "WriteWeightValue" and w[1] == 0) == [-4, -3, -2, -1]


# ---- through a device node ----

# family: the kit's node script and remote name
KITS = {
    "tarn": ("tarn_kit_node.py", "tarndev"),
    "mirel": ("mirel_kit_node.py", "mireldev"),
    "tarn2": ("tarn2_kit_node.py", "tarn2dev"),
}
MIREL_KILLED = 128 * 128  # the sensor pixels a mirel kit kills as it opens


def opened_model(family, node, name):
    """The remote model of the family's kit in node, opened as velto.<name>."""
    if family == "tarn":
        assert node("open") is None
    velto.setup_local_node(node.pull, node.publish, 2)
    velto.open_remote_node(1, name)
    store = getattr(velto, name)
    if family == "tarn":
        assert wait_until(lambda: hasattr(store, "TarnDevKit"), 20)
        store.TarnDevKit.start_reader_writer()
        return store.TarnDevKit.get_model()
    controller = store.DeviceController
    kind = {"mirel": "MirelDevKit", "tarn2": "Tarn2DevKit"}[family]
    infos = [i for i in controller.get_unopened_devices() if i.device_type_name == kind]
    assert len(infos) == 1
    controller.open_device(infos[0], "kit")
    assert wait_until(lambda: hasattr(store, "kit"), 20)
    if family == "tarn2":
        store.kit.start_reader_writer()
        return store.kit.get_daughter_board(0).get_model()
    assert wait_until(lambda: len(node("words", "input_interface")) == MIREL_KILLED, 30)
    return store.kit.get_model()


def sent_words(family, events):
    """The input words of the events, as the family's simulated chip keeps them."""
    if family == "tarn2":
        return [w & 0xFFFFFF for w in velto.tarn2.event.encode_input_interface_events(events)]
    module = getattr(velto, family)
    encode = getattr(velto, f"{family}_encode_input_interface_event")
    return [encode(e) & (1 << 48) - 1 for e in events
            if not isinstance(e, (module.event.WriteRegisterValue, module.event.WriteMemoryValue))]


def kept_words(family, node):
    if family == "tarn2":
        return node("words")
    words = node("words", "input_interface")
    return words[MIREL_KILLED:] if family == "mirel" else words


@pytest.mark.parametrize("family, cls, translate", FAMILIES)
def test_a_tensor_set_whole_keeps_its_rules_through_a_device_node(family, cls, translate, tmp_path):
    script, name = KITS[family]
    for node in running_kit(script, tmp_path, name):
        model = opened_model(family, node, name)
        module, config = configuration(family, cls)
        layer = config.cnn_layers[0]
        for member, written, error in BROKEN_TENSORS[:2] + BROKEN_TENSORS[-4:]:
            with pytest.raises(ValueError, match="^" + error + "$"):
                setattr(layer, member, written)
        # The device gets the words of what the layer shows, each once: four weights.
        model.apply_configuration(config)
        events = getattr(module.event, translate)(config)
        assert sorted(e.weight for e in events if type(e).__name__ == "WriteWeightValue" and e.layer == 0) == [1, 2, 3, 4]
        expected = sent_words(family, events)
        assert wait_until(lambda: len(kept_words(family, node)) >= len(expected), 30)
        assert kept_words(family, node) == expected


# ---- the sweep: every member whose size, names or shape a CNN family's object relies on ----

def fixed_members(family):
    """(member, path of its owner in a configuration, its length, its element class): the
    tables of fixed size the chip's registers and memories are written from."""
    cfg = getattr(velto, family).configuration
    if family == "tarn2":
        return [("cnn_layers", [], 9, cfg.CnnLayerConfig),
                ("destinations", ["cnn_layers", 0], 2, cfg.CnnLayerDestination),
                ("destinations", ["dvs_layer"], 2, cfg.DvsLayerDestination),
                ("cnn_layers", ["factory_config"], 9, cfg.CnnLayerFactoryConfig),
                ("neurons", ["factory_config"], 16, cfg.NeuronConfig),
                ("cnn_layers_config", ["debug_config"], 9, cfg.CnnLayerDebugConfig)]
    return [("cnn_layers", [], 9, cfg.CNNLayerConfig),
            ("destinations", ["cnn_layers", 0], 2, cfg.CNNLayerDestination),
            ("destinations", ["dvs_layer"], 2, cfg.DVSLayerDestination),
            ("cnn_layers_settings", ["factory_settings"], 9, cfg.CNNLayerFactorySettings),
            ("readout", ["factory_settings"], 16, cfg.NeuronSetup),
            ("cnn_layers_config", ["debug_config"], 9, cfg.CNNLayerDebugConfig)]


FIXED = [(family, cls, translate, k) for family, cls, translate in FAMILIES for k in range(6)]


def owner_at(config, path):
    for step in path:
        config = config[step] if isinstance(step, int) else getattr(config, step)
    return config


def json_at(document, path):
    """The object of path within a configuration's JSON document (fixed arrays are objects
    keyed value0, value1, ...)."""
    at = document["value0"]
    for step in path:
        at = at[f"value{step}" if isinstance(step, int) else step]
    return at


@pytest.mark.parametrize("family, cls, translate, k", FIXED)
def test_a_table_of_fixed_size_keeps_its_size(family, cls, translate, k):
    module, config = configuration(family, cls)
    member, path, length, element = fixed_members(family)[k]
    owner = owner_at(config, path)
    saved, sent = config.to_json(), memory_writes(module, translate, config)
    # Shorter, empty, longer, and with entries that are not its elements: refused, or (a
    # sequence dict() takes, the empty one) a dictionary naming none of its members.
    for value in ([element()] * (length - 1), [], [element()] * (length + 1),
                  [element()] * (length - 1) + [None], [element()] * (length - 1) + [float("nan")]):
        try:
            setattr(owner, member, value)
        except (TypeError, ValueError, RuntimeError):
            pass
        assert config.to_json() == saved, (member, len(value))
    # From JSON: an entry short is refused, an entry more is never read.
    document = json.loads(config.to_json())
    at = json_at(document, path)
    entries = at[member]
    short = dict(entries)
    del short[f"value{length - 1}"]
    at[member] = short
    with pytest.raises(RuntimeError, match="JSONInputArchive internal error"):
        getattr(module.configuration, cls)().from_json(json.dumps(document))
    at[member] = dict(entries, **{f"value{length}": entries["value0"]})
    longer = getattr(module.configuration, cls)()
    longer.from_json(json.dumps(document))
    assert longer.to_json() == saved
    # What indexes it sees its whole length and no more.
    items = getattr(owner, member)
    assert len(items) == length
    items[length - 1].to_json()
    with pytest.raises(IndexError):
        items[length]
    assert module.validate_configuration(config) == (True, "")
    assert memory_writes(module, translate, config) == sent


# member, a value of another shape than the layer's dimensions give, the validation line
SHAPES = [
    ("weights", [[[[1]]]], "Weights array must have dimensions [1][1][2][2]"),
    ("weights", [], "Weights array must have dimensions [1][1][2][2]"),
    ("weights", [[[[1, 2, 3], [4, 5, 6], [7, 8, 9]]]], "Weights array must have dimensions [1][1][2][2]"),
    ("weights_kill_bit", [[[[True]], [[False]]]], "Weights kill bit array must have dimensions [1][1][2][2]"),
    ("biases", [], "Biases array must have dimension [1]"),
    ("biases", [1, 2], "Biases array must have dimension [1]"),
    ("biases_kill_bit", [True] * 3, "Biases kill bit array must have dimension [1]"),
    ("neurons_initial_value", [[[1, 2]]], "Neuron values must have dimensions [1][1][1]"),
    ("neurons_initial_value", [], "Neuron values must have dimensions [1][1][1]"),
    ("neurons_value_kill_bit", [[[True]], [[True]]], "Neuron values kill bit must have dimensions [1][1][1]"),
]
# member, a value with an entry outside the element's range
OUT_OF_RANGE = [
    ("weights", [[[[1, 2], [3, 128]]]]),
    ("weights", [[[[1, 2], [3, -129]]]]),
    ("weights", [[[[1, 2], [3, float("nan")]]]]),
    ("biases", [32768]),
    ("biases", [float("nan")]),
    ("neurons_initial_value", [[[-32769]]]),
    ("neurons_initial_value", [[[1.5]]]),
]


@pytest.mark.parametrize("family, cls, translate", FAMILIES)
def test_a_tensor_of_another_shape_is_held_and_refused_where_it_is_sent(family, cls, translate):
    for member, value, line in SHAPES:
        module, config = configuration(family, cls)
        layer = config.cnn_layers[0]
        setattr(layer, member, value)
        # Held as given: shown, saved and loaded back alike.
        assert getattr(layer, member) == value
        again = getattr(module.configuration, cls)()
        again.from_json(config.to_json())
        assert getattr(again.cnn_layers[0], member) == value
        # Refused where it would reach the chip, with the shape the layer needs.
        valid, text = module.validate_configuration(config)
        assert not valid and line in text, (member, value)
        # The translation of what validation refuses reads no value it does not hold: its
        # memory writes stay within what the layer stores.
        try:
            writes = memory_writes(module, translate, config)
        except IndexError:
            continue
        layers = json.loads(config.to_json())["value0"]["cnn_layers"].values()
        assert len(writes) <= sum(len(layer[m]["values"]) for layer in layers
                                  for m in ("weights", "biases", "neurons_initial_value"))


def flat(values):
    return [x for v in values for x in flat(v)] if isinstance(values, list) else [values]


@pytest.mark.parametrize("family, cls, translate", FAMILIES)
@pytest.mark.parametrize("member, value", OUT_OF_RANGE)
def test_a_tensor_entry_out_of_range_is_refused(family, cls, translate, member, value):
    module, config = configuration(family, cls)
    layer = config.cnn_layers[0]
    shown, saved = getattr(layer, member), config.to_json()
    for given in (value, {"values": flat(value)}):
        with pytest.raises((TypeError, ValueError)):
            setattr(layer, member, given)
        assert getattr(layer, member) == shown and config.to_json() == saved


# owner of the destination, the validation line of a layer it cannot reach
DESTINATIONS = [
    (lambda c: c.cnn_layers[0].destinations[1], "Layer[0] Destination[1] is configured incorrectly"),
    (lambda c: c.dvs_layer.destinations[0], "DVS Destination[0] is configured incorrectly"),
]


@pytest.mark.parametrize("family, cls, translate", FAMILIES)
@pytest.mark.parametrize("layer_number", [9, 200, 255])
def test_a_destination_beyond_the_layers_is_refused_where_it_is_sent(family, cls, translate, layer_number):
    for destination_of, line in DESTINATIONS:
        module, config = configuration(family, cls)
        destination = destination_of(config)
        destination.layer, destination.enable = layer_number, True
        valid, text = module.validate_configuration(config)
        assert not valid
        assert f"Destination Layer must be in [0,8]. Actual: {layer_number}" in text and line in text
        getattr(module.event, translate)(config)  # translated as held, without reading past the layers
