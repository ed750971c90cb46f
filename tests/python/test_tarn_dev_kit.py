"""The tarn dev kit through a device node: a process of its own on the emulated USB bus
(tarn_kit_node.py) holds a simulated kit and opens it with open_dev_kit; this process, an
interpreter node, configures it through the remote model and drives it through proxies."""
import json

import pytest

import velto
from cnn_register_fields import check_register_fields
from conftest import wait_until
from kit_process import event_states, running_kit

cfg = velto.tarn.configuration
ev = velto.tarn.event


@pytest.fixture
def kit_node(tmp_path):
    yield from running_kit("tarn_kit_node.py", tmp_path, "tarndev")


def packed_words(events):
    """The words of each packet kind that the chip module sends for these events."""
    words = {"input_interface": [], "register_write": [], "memory_write": []}
    for e in events:
        if isinstance(e, ev.WriteRegisterValue):
            words["register_write"].append(e.data | e.index << 16 | e.layer << 22)
        elif isinstance(e, ev.WriteMemoryValue):
            words["memory_write"].append(e.data | e.address << 9 | e.layer << 22)
        else:
            words["input_interface"].append(velto.tarn_encode_input_interface_event(e) & (1 << 48) - 1)
    return words


def configuration():
    config = cfg.TarnConfiguration()
    layer = cfg.CNNLayerConfig()
    layer.dimensions = {"input_shape": {"feature_count": 2, "size": {"x": 4, "y": 4}},
                        "output_shape": {"feature_count": 3, "size": {"x": 4, "y": 4}},
                        "kernel_size": 1}
    layer.weights = [[[[i - j]] for j in range(2)] for i in range(3)]
    layer.weights_kill_bit = [[[[False]] for _ in range(2)] for _ in range(3)]
    layer.biases = [5, -6, 7]
    layer.biases_kill_bit = [False] * 3
    layer.neurons_initial_value = [[[0] * 4 for _ in range(4)] for _ in range(3)]
    layer.neurons_value_kill_bit = [[[False] * 4 for _ in range(4)] for _ in range(3)]
    config.cnn_layers = [layer] + [cfg.CNNLayerConfig() for _ in range(8)]
    config.dvs_layer = {"cut": {"x": 63, "y": 63}, "pass_sensor_events": False, "sensor_timing": 50}
    config.readout = {"threshold": 9}
    return config


def test_dev_kit_opened_configured_and_streaming(kit_node):
    assert kit_node("open") is None
    velto.setup_local_node(kit_node.pull, kit_node.publish, 2)
    velto.open_remote_node(1, "tarndev")
    assert wait_until(lambda: hasattr(velto.tarndev, "TarnDevKit"), 20)
    kit = velto.tarndev.TarnDevKit
    model, module = kit.get_model(), kit.get_io_module()
    assert [type(p).__name__ for p in (kit, model, module, model.get_sink_node(), kit.get_model_source_node(),
                                       kit.get_board_wrapper(), kit.get_reader_writer())] == [
        "__Remote__tarn::TarnDevKit__", "__Remote__tarn::TarnModel__", "__Remote__tarn::PlexoModule__",
        "__Remote__tarn::TarnModelSink__", "__Remote__BasicSourceNode_tarn_event_output_event__",
        "__Remote__tarn::TarnDevKitWrapper__", "__Remote__plexo::PlexoReaderWriter__"]
    # Built stopped: nothing has reached the board yet.
    assert kit_node("routes") == []
    kit.start_reader_writer()
    assert wait_until(lambda: kit_node("routes") == [64], 20)
    assert kit_node("connect") is True

    # A configuration built from dictionaries, applied through the remote model: the chip
    # receives exactly the words of its translation.
    config = configuration()
    assert velto.tarn.validate_configuration(config) == (True, "")
    model.apply_configuration(config)
    expected = packed_words(ev.tarn_config_to_event(config))
    assert expected["register_write"] and expected["input_interface"]
    for kind, words in expected.items():
        assert wait_until(lambda: len(kit_node("words", kind)) >= len(words), 30), kind
        assert kit_node("words", kind) == words, kind

    # An invalid one is refused with the validation text and sends nothing more.
    bad = configuration()
    bad.readout = {"input_address_interpretation": 9}
    valid, text = velto.tarn.validate_configuration(bad)
    assert not valid
    with pytest.raises(RuntimeError) as refused:
        model.apply_configuration(bad)
    assert text in str(refused.value)
    # Factory and debug values wider than their register fields are refused alike.
    check_register_fields(cfg.TarnConfiguration, velto.tarn.validate_configuration, model,
                          lambda: kit_node("words", "register_write"))

    # A register read comes back through the model's source node into the buffer sink.
    read = ev.ReadRegisterValue()
    read.layer, read.index = 12, 2
    module.write([read])
    answer = ev.RegisterValue()
    answer.layer, answer.index, answer.data = 12, 2, kit_node("register", 12, 2)
    assert kit_node("events", 1) == event_states([answer])

    # Events the chip emits reach the buffer sink.
    emitted = [((k % 9) << 24 | k << 14 | 3 << 7 | 4) | k << 32 for k in range(40)]
    kit_node("emit", json.dumps(emitted).replace(" ", ""))
    assert kit_node("events", 40) == event_states([ev.decode_output_event(w) for w in emitted])

    # The chip interface's actions and configuration writes.
    module.assert_reset()
    module.pulse_readout_clk()
    module.deassert_reset()
    module.write_config(2, 15)
    assert wait_until(lambda: kit_node("actions") == [4, 7, 5], 20)
    assert wait_until(lambda: kit_node("configs") == [[2, 15]], 20)
    with pytest.raises(TypeError):
        module.write_config(65536, 0)

    # Remote block counts outside what the endpoint reads are refused before anything is read.
    kit.stop_reader_writer()
    assert len(kit.get_board_wrapper().read_plexo_endpoint(2)) == 2048
    with pytest.raises(IndexError, match="Block count -1"):
        kit.get_board_wrapper().read_plexo_endpoint(-1)


def test_open_dev_kit_without_a_board_says_so(tmp_path, capfd):
    node = velto.VeltoNode(f"ipc://{tmp_path}/publish", f"ipc://{tmp_path}/pull", 7)
    assert node.open_dev_kit() is None
    assert capfd.readouterr().out == "Reopening failed to find device\n"
    del node
