"""Factory and debug values of a tarn or mirel configuration against the register fields that
carry them, applied through a remote model: a value wider than its field is refused in the
caller with nothing sent, the widest that fit reach the chip's registers as they are."""
import pytest

from conftest import wait_until

# (member path, a value one past its field, the widest value, (layer, register), the register's
# data with the widest value and every other member at its default)
FIELDS = [
    ("factory_settings.cnn_layers_settings.3.kernel.clock_pulse", 128, 127, (3, 6), 127 << 1),
    ("factory_settings.cnn_layers_settings.3.leak.clock_pulse", 64, 63, (3, 20), 63 << 2 | 1),
    ("factory_settings.cnn_layers_settings.3.neuron.macro_read", 4, 3, (3, 44), 16 << 2 | 3),
    ("factory_settings.readout.5.clock_delay", 8, 7, (12, 3), 0xFC),  # stream bits 30 to 32
    ("debug_config.cnn_layers_config.3.kernel.memory_sub_block", 8, 7, (3, 8), 1 << 6 | 7),
    ("debug_config.cnn_layers_config.3.leak.word_part", 2, 1, (3, 21), 1 << 2 | 1),
    ("debug_config.cnn_layers_config.3.neuron.read_timing", 4, 3, (3, 45), 3 << 6),
]


def put(config, path, value):
    *parents, name = path.split(".")
    for part in parents:
        config = config[int(part)] if part.isdigit() else getattr(config, part)
    setattr(config, name, value)


def register_data(words):
    """{(layer, register): data} of register-write words (data | index << 16 | layer << 22)."""
    return {(w >> 22, w >> 16 & 0x3F): w & 0xFFFF for w in words}


def check_register_fields(configuration, validate, model, register_words):
    """configuration: the family's configuration class; validate: its validate_configuration;
    model: the kit's remote model; register_words(): every register-write word the simulated
    chip has received."""
    before = len(register_words())
    for path, wide, _, _, _ in FIELDS:
        config = configuration()
        put(config, path, wide)
        valid, text = validate(config)
        assert not valid and f"must be in [0,{wide - 1}]. Actual: {wide}\n" in text, (path, text)
        with pytest.raises(RuntimeError) as refused:
            model.apply_configuration(config)
        assert text in str(refused.value), path
    config = configuration()
    for path, _, widest, _, _ in FIELDS:
        put(config, path, widest)
    assert validate(config) == (True, "")
    model.apply_configuration(config)
    # What the chip holds: nothing of the refused ones, the widest values whole.
    expected = 9 * 31 + 16 + 3 + 12
    assert wait_until(lambda: len(register_words()) - before >= expected, 30)
    sent = register_words()[before:]
    assert len(sent) == expected
    held = register_data(sent)
    assert {register: held[register] for _, _, _, register, _ in FIELDS} == \
        {register: data for _, _, _, register, data in FIELDS}
