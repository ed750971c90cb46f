"""What a configuration shows in Python is what reaches the chip, and what is saved loads
back: tensor layouts the translation would misread, enumeration values without a name,
and rates and time units beyond what the chip counts are refused where they are given."""
import json
import re

import pytest

import velto

# family, configuration class, translation function
CNN_FAMILIES = [
    ("tarn", "TarnConfiguration", "tarn_config_to_event"),
    ("mirel", "MirelConfiguration", "mirel_config_to_event"),
    ("tarn2", "TarnConfiguration", "tarn_configuration_to_event"),
]


def cnn_configuration(family, cls):
    """Layer 0 with kernel 2 over a 2 x 2 input: four weights, told apart by value."""
    module = getattr(velto, family)
    config = getattr(module.configuration, cls)()
    layer = config.cnn_layers[0]
    layer.dimensions.kernel_size = 2
    layer.dimensions.input_shape.size.x = layer.dimensions.input_shape.size.y = 2
    layer.weights = [[[[1, 2], [3, 4]]]]
    layer.weights_kill_bit = [[[[True, False], [False, False]]]]
    layer.biases = [-7]
    layer.neurons_initial_value = [[[9]]]
    return module, config


def memory_writes(module, translate, config):
    """(kind, value, kill) of every memory write of layer 0, sorted."""
    fields = {"WriteWeightValue": "weight", "WriteBiasValue": "bias", "WriteNeuronValue": "neuron_state"}
    events = getattr(module.event, translate)(config)
    return sorted((type(e).__name__, getattr(e, fields[type(e).__name__]), e.kill)
                  for e in events if type(e).__name__ in fields and e.layer == 0)


def shown_writes(layer):
    """The memory writes that what Python shows of layer 0 stands for."""
    def flat(values):
        return [x for v in values for x in flat(v)] if isinstance(values, list) else [values]
    return sorted([("WriteWeightValue", w, k) for w, k in zip(flat(layer.weights), flat(layer.weights_kill_bit))] +
                  [("WriteBiasValue", b, k) for b, k in zip(layer.biases, layer.biases_kill_bit)] +
                  [("WriteNeuronValue", n, k)
                   for n, k in zip(flat(layer.neurons_initial_value), flat(layer.neurons_value_kill_bit))])


# member, offsets written, the error (validation's line for them, where C++ code writes them)
LAYOUTS = [
    ("weights", [0, 0, 0, 0], "[0, 0, 0, 0]", "[4, 4, 2, 1]", "[1, 1, 2, 2]"),
    ("weights", [4, 4, 0, 0], "[4, 4, 0, 0]", "[4, 4, 2, 1]", "[1, 1, 2, 2]"),
    ("weights", [4, 4, 2**63, 2**63], "[4, 4, 9223372036854775808, 9223372036854775808]", "[4, 4, 2, 1]",
     "[1, 1, 2, 2]"),
    ("weights_kill_bit", [2, 1, 1, 4], "[2, 1, 1, 4]", "[4, 4, 2, 1]", "[1, 1, 2, 2]"),
    ("biases", [0], "[0]", "[1]", "[1]"),
    ("biases_kill_bit", [3], "[3]", "[1]", "[1]"),
    ("neurons_initial_value", [0, 0, 0], "[0, 0, 0]", "[1, 1, 1]", "[1, 1, 1]"),
    ("neurons_value_kill_bit", [1, 2, 1], "[1, 2, 1]", "[1, 1, 1]", "[1, 1, 1]"),
]


@pytest.mark.parametrize("family, cls, translate", CNN_FAMILIES)
def test_valid_cnn_configurations_send_what_python_shows(family, cls, translate):
    module, config = cnn_configuration(family, cls)
    assert module.validate_configuration(config) == (True, "")
    layer = config.cnn_layers[0]
    assert memory_writes(module, translate, config) == shown_writes(layer)
    assert ("WriteWeightValue", 1, True) in shown_writes(layer)


@pytest.mark.parametrize("family, cls, translate", CNN_FAMILIES)
@pytest.mark.parametrize("member, offsets, given, strides, dimensions", LAYOUTS)
@pytest.mark.parametrize("how", ["dictionary", "from_json"])
def test_tensor_offsets_other_than_row_major_are_refused(family, cls, translate, member, offsets, given, strides,
                                                         dimensions, how):
    module, config = cnn_configuration(family, cls)
    layer = config.cnn_layers[0]
    shown = getattr(layer, member)
    error = re.escape(f"Tensor array offsets {given} are not the row-major strides {strides} "
                      f"of its dimensions {dimensions}.")
    with pytest.raises(ValueError, match="^" + error + "$"):
        if how == "dictionary":
            setattr(layer, member, {"offsets": offsets})
        else:
            document = json.loads(config.to_json())
            document["value0"]["cnn_layers"]["value0"][member]["offsets"] = offsets
            config.from_json(json.dumps(document))
    assert getattr(layer, member) == shown  # refused where given: the layer sends what it shows
    assert module.validate_configuration(config) == (True, "")
    assert memory_writes(module, translate, config) == shown_writes(layer)


@pytest.mark.parametrize("family, cls, translate", CNN_FAMILIES)
def test_tensor_values_that_do_not_fill_their_dimensions_are_refused(family, cls, translate):
    module, config = cnn_configuration(family, cls)
    layer = config.cnn_layers[0]
    with pytest.raises(ValueError, match=r"^Tensor array holds 3 values but its dimensions \[1, 1, 2, 2\] need 4\.$"):
        layer.weights = {"values": [1, 2, 3]}
    assert layer.weights == [[[[1, 2], [3, 4]]]]
    assert module.validate_configuration(config) == (True, "")


def enum_members():
    """(record class, property, enumeration class) of every enumeration-typed member of the
    module's default-constructible records."""
    found, seen = [], set()

    def walk(module):
        for name in sorted(dir(module)):
            item = getattr(module, name)
            if isinstance(item, type(velto)) and item.__name__ not in seen:
                seen.add(item.__name__)
                walk(item)
            elif isinstance(item, type) and not hasattr(item, "__members__"):
                try:
                    record = item()
                except Exception:
                    continue
                for prop in sorted(p for p in dir(item) if isinstance(getattr(item, p, None), property)):
                    value = getattr(record, prop)
                    if hasattr(type(value), "__members__"):
                        found.append((item, prop, type(value)))
    walk(velto)
    return found


ENUM_MEMBERS = enum_members()


def test_every_family_with_enumeration_members_is_covered():
    covered = {(cls.__module__.split(".")[1], cls.__name__, prop) for cls, prop, _ in ENUM_MEMBERS}
    for expected in [("tarn", "DebugConfig", "router0"), ("mirel", "CNNLayerProbePoints", "leak"),
                     ("oskel1", "Oskel1Synapse", "syn_type"), ("oskel2", "Oskel2Synapse", "dendrite"),
                     ("oskel2", "Oskel2DvsInterface", "dvs_mode"), ("oskel2", "Oskel2Parameter", "_initial_type")]:
        assert expected in covered


def unnamed(enum):
    """A value of the enumeration's range that names no enumerator."""
    return max(int(m) for m in enum.__members__.values()) + 1


def json_key(record, prop):
    """The declared name under which the JSON state holds the property."""
    snake = lambda key: "".join("_" + c.lower() if c.isupper() else c for c in key)  # noqa: E731
    (key,) = [k for k in json.loads(record.to_json())["value0"] if snake(k) == prop]
    return key


@pytest.mark.parametrize("cls, prop, enum", ENUM_MEMBERS,
                         ids=[f"{c.__module__}.{c.__name__}.{p}" for c, p, _ in ENUM_MEMBERS])
def test_values_without_a_name_are_refused_where_written(cls, prop, enum):
    record = cls()
    bad = unnamed(enum)
    saved = record.to_json()
    document = json.loads(saved)
    document["value0"][json_key(record, prop)] = bad
    with pytest.raises(RuntimeError) as read:
        cls().from_json(json.dumps(document))
    message = str(read.value)
    assert message.startswith(f"Value {bad} of member ") and " names no enumerator of " in message

    with pytest.raises(ValueError) as written:
        setattr(record, prop, enum(bad))
    assert str(written.value) == message
    with pytest.raises(ValueError) as through_view:
        getattr(record, prop).__setstate__(bad)
    assert str(through_view.value) == message
    assert record.to_json() == saved

    # Named values are written as before, through the view too, and load back.
    first, last = list(enum.__members__.values())[0], list(enum.__members__.values())[-1]
    setattr(record, prop, last)
    getattr(record, prop).__setstate__(int(first))
    assert getattr(record, prop) == first
    copy = cls()
    copy.from_json(record.to_json())
    assert copy.to_json() == record.to_json()


def test_values_without_a_name_are_refused_in_dictionaries():
    config = velto.tarn.configuration.TarnConfiguration()
    saved = config.to_json()
    router = velto.tarn.configuration.ProbePointRouter0
    with pytest.raises(ValueError, match="^Failed reading dictionary member ' router0 ' .*\nValue 32 of member router0 "
                                         "names no enumerator of tarn::configuration::ProbePointRouter0$"):
        config.debug_config = {"router1": velto.tarn.configuration.ProbePointRouter1(3), "router0": router(32)}
    assert config.to_json() == saved  # the members assigned before are put back

    # A value of its own holds any number until it is written somewhere.
    free = velto.oskel2.Dendrite(256)
    free.__setstate__(99)
    assert int(free) == 99
