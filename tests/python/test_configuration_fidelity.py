"""What a configuration shows in Python is what reaches the chip, and what is saved loads
back: tensor layouts the translation would misread, enumeration values without a name,
and rates and time units beyond what the chip counts are refused where they are given."""
import json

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


# member, offsets written, the line validation writes
LAYOUTS = [
    ("weights", [0, 0, 0, 0], "Weights array offsets must be: [4][4][2][1]. Actual: [0][0][0][0]"),
    ("weights", [4, 4, 0, 0], "Weights array offsets must be: [4][4][2][1]. Actual: [4][4][0][0]"),
    ("weights", [4, 4, 2**63, 2**63],
     "Weights array offsets must be: [4][4][2][1]. Actual: [4][4][9223372036854775808][9223372036854775808]"),
    ("weights_kill_bit", [2, 1, 1, 4], "Weights kill bit array offsets must be: [4][4][2][1]. Actual: [2][1][1][4]"),
    ("biases", [0], "Biases array offsets must be: [1]. Actual: [0]"),
    ("biases_kill_bit", [3], "Biases kill bit array offsets must be: [1]. Actual: [3]"),
    ("neurons_initial_value", [0, 0, 0], "Neuron values offsets must be: [1][1][1]. Actual: [0][0][0]"),
    ("neurons_value_kill_bit", [1, 2, 1], "Neuron values kill bit offsets must be: [1][1][1]. Actual: [1][2][1]"),
]


@pytest.mark.parametrize("family, cls, translate", CNN_FAMILIES)
def test_valid_cnn_configurations_send_what_python_shows(family, cls, translate):
    module, config = cnn_configuration(family, cls)
    assert module.validate_configuration(config) == (True, "")
    layer = config.cnn_layers[0]
    assert memory_writes(module, translate, config) == shown_writes(layer)
    assert ("WriteWeightValue", 1, True) in shown_writes(layer)


@pytest.mark.parametrize("family, cls, translate", CNN_FAMILIES)
@pytest.mark.parametrize("member, offsets, line", LAYOUTS)
@pytest.mark.parametrize("how", ["dictionary", "from_json"])
def test_tensor_offsets_other_than_row_major_are_refused(family, cls, translate, member, offsets, line, how):
    module, config = cnn_configuration(family, cls)
    layer = config.cnn_layers[0]
    shown = getattr(layer, member)
    if how == "dictionary":
        setattr(layer, member, {"offsets": offsets})
    else:
        document = json.loads(config.to_json())
        document["value0"]["cnn_layers"]["value0"][member]["offsets"] = offsets
        config.from_json(json.dumps(document))
    assert getattr(layer, member) == shown  # Python still shows the row-major values
    valid, text = module.validate_configuration(config)
    assert not valid and text.startswith(line + "\n") and "Layer[0] is configured incorrectly" in text


@pytest.mark.parametrize("family, cls, translate", CNN_FAMILIES)
def test_tensor_values_that_do_not_fill_their_dimensions_are_refused(family, cls, translate):
    module, config = cnn_configuration(family, cls)
    layer = config.cnn_layers[0]
    layer.weights = {"values": [1, 2, 3]}
    with pytest.raises(ValueError, match="holds 3 values but its dimensions"):
        layer.weights
    valid, text = module.validate_configuration(config)
    assert not valid and text.startswith("Weights array holds 3 values but its dimensions [1][1][2][2] need 4\n")
