"""The tarn test board across two processes: the device node (tarn_testboard_node.py, on
the emulated USB bus) opens a simulated board with open_tarn_testboard; this process, an
interpreter node, loads its FPGA, applies a configuration built from dictionaries,
checks the words the simulated chip received and reads the chip's events back."""
import json

import pytest

import velto
from conftest import wait_until
from kit_process import running_kit

cfg = velto.tarn.configuration
ev = velto.tarn.event
BOARD_TYPE = "__Remote__tarn::TestboardDriver__"
METHODS = ["start_dvs_plot", "read", "write", "write_config", "get_adc", "get_dac", "configure", "send_reset",
           "read_write", "set_config", "pulse_readout", "enable_bist", "disable_bist", "start_bist", "pulse_bias",
           "open_davis", "close_davis", "write_bist_config", "write_route", "assert_reset", "deassert_reset",
           "reset_registers"]
INTERFACE = (ev.RouterEvent, ev.KillSensorPixel, ev.ResetSensorPixel, ev.WriteNeuronValue, ev.ReadNeuronValue,
             ev.WriteWeightValue, ev.ReadWeightValue, ev.WriteBiasValue, ev.ReadBiasValue)
SPIKE_WORDS = -1


def chip_word(e):
    """(group, packet kind, word) of an input event as the board's chip interface takes it."""
    if isinstance(e, INTERFACE):
        return 0, 1, velto.tarn_encode_input_interface_event(e) & (1 << 48) - 1
    if isinstance(e, ev.WriteRegisterValue):
        return 1, 3, e.layer << 22 | e.index << 16 | e.data
    if isinstance(e, ev.ReadRegisterValue):
        return 2, 4, e.layer << 6 | e.index
    if isinstance(e, ev.WriteMemoryValue):
        return 3, 5, e.layer << 22 | e.address << 9 | e.data
    if isinstance(e, ev.ReadMemoryValue):
        return 4, 6, e.layer << 13 | e.address
    if isinstance(e, ev.Spike):
        return 5, SPIKE_WORDS, e.timestamp << 32 | e.layer << 24 | e.feature << 14 | e.y << 7 | e.x
    return 6, 10, e.core


def expected_words(events):
    words = sorted((chip_word(e) for e in events), key=lambda w: w[0])  # stable: input order within a group
    return [[kind, word] for _, kind, word in words]


@pytest.fixture
def board_node(tmp_path):
    yield from running_kit("tarn_testboard_node.py", tmp_path, "testboard")


def configuration():
    config = cfg.TarnConfiguration()
    config.dvs_layer = {"mirror": {"y": True}, "merge": True, "pooling": {"x": 2, "y": 2}}
    config.readout = {"threshold": 9, "low_pass_filter_disable": True}
    config.debug_config = {"router2": cfg.ProbePointRouter2.DVSToC4}
    layer = config.cnn_layers[1]  # a view: writes reach the configuration
    layer.threshold_high = 5
    assert config.cnn_layers[1].threshold_high == 5
    return config


def test_test_board_opened_configured_and_streaming(board_node, tmp_path):
    velto.setup_local_node(board_node.pull, board_node.publish, 2)
    velto.open_remote_node(1, "testboard")
    assert wait_until(lambda: hasattr(velto.testboard, "TarnTestBoard"), 20)
    board = velto.testboard.TarnTestBoard
    assert type(board).__name__ == BOARD_TYPE
    cls = type(board)
    assert [k for k, v in vars(cls).items() if callable(v) and not k.startswith("_")] == METHODS + ["get_store_reference"]
    assert type(board.get_adc()).__name__ == "__Remote__plexo::modules::adc::Adc__"
    assert type(board.get_dac()).__name__ == "__Remote__plexo::modules::dac::Dac__"

    # Loading the FPGA pulses the reset and starts the transfers.
    bit_file = tmp_path / "board.bit"
    bit_file.write_bytes(b"header\xff\x01\x02\x03")
    assert board.configure(str(bit_file), True) is True
    assert board_node("configurations") == 1
    assert board_node("wire_ins")[0] == 1

    config = configuration()
    board.set_config(config)
    events = velto.tarn.event.tarn_config_to_event(config)
    expected = expected_words(events)
    assert {kind for kind, _ in expected} == {1, 3}  # interface words and register writes, several packets
    assert wait_until(lambda: len(board_node("words")) >= len(expected), 60)
    assert board_node("words") == expected

    board.write([ev.Spike(), ev.WriteRegisterValue()])
    board.pulse_readout()
    board.write_config(3, 4)
    # The two packets may reach the board in separate transfers: each is waited for.
    assert wait_until(lambda: board_node("actions") == [7], 30)
    assert wait_until(lambda: board_node("configs") == [[3, 4]], 30)
    with pytest.raises(TypeError):
        board.write_config(70000, 0)
    # None is refused as the argument it stands for says: no configuration is an argument
    # mismatch, no board description a RuntimeError with an empty text.
    for call, error in ((lambda: board.set_config(None), TypeError), (lambda: board.open_davis(None), RuntimeError)):
        with pytest.raises(error) as raised:
            call()
        assert type(raised.value) is error and (error is TypeError or str(raised.value) == "")
    bad = ev.WriteRegisterValue()
    bad.index = 64
    with pytest.raises(IndexError, match="index 64 does not fit"):
        board.write([bad])

    # The chip's output comes back as events.
    words = [3 << 24 | 5 << 14 | 7 << 7 | 9 | 1234 << 32, 1 << 14 | 2 << 32]
    board_node("emit", json.dumps(words, separators=(",", ":")))
    received = []
    assert wait_until(lambda: received.extend(board.read()) or len(received) >= 2, 30)
    assert [e.to_json() for e in received] == [ev.decode_output_event(w).to_json() for w in words]


def test_what_the_board_cannot_hold_is_refused_with_nothing_sent(board_node, tmp_path):
    """Configurations validation refuses, DAC values outside their channel's range and ADC
    rates whose divider or rate does not fit 16 bits raise in this process; the board
    receives nothing of them, and what it receives of the sound ones is what the host keeps."""
    velto.setup_local_node(board_node.pull, board_node.publish, 2)
    velto.open_remote_node(1, "testboard")
    assert wait_until(lambda: hasattr(velto.testboard, "TarnTestBoard"), 20)
    board = velto.testboard.TarnTestBoard
    bit_file = tmp_path / "board.bit"
    bit_file.write_bytes(b"header\xff\x01\x02\x03")
    assert board.configure(str(bit_file), True) is True

    # Destination layer 17 would go out as layer 1 in the register's four bits.
    wrong = configuration()
    destination = wrong.cnn_layers[0].destinations[0]
    destination.layer, destination.enable = 17, True
    with pytest.raises(RuntimeError, match=r"Destination Layer must be in \[0,8\]. Actual: 17"):
        board.set_config(wrong)
    # A factory value wider than its register field would go out cut to its low bits.
    wide = configuration()
    wide.factory_settings.cnn_layers_settings[0].kernel.clock_pulse = 128
    with pytest.raises(RuntimeError, match=r"Layer\[0\] kernel clock pulse must be in \[0,127\]. Actual: 128"):
        board.set_config(wide)
    sound = configuration()
    board.set_config(sound)
    expected = expected_words(velto.tarn.event.tarn_config_to_event(sound))
    assert wait_until(lambda: len(board_node("words")) >= len(expected), 60)
    assert board_node("words") == expected

    dac = board.get_dac()  # every channel spans 0 to 2.5 V
    for channel, value in ((0, 2.6), (3, -0.5), (7, float("nan")), (1, 1e40)):
        with pytest.raises(IndexError, match="is outside"):
            dac.set_channel_value(channel, value)
    with pytest.raises(IndexError, match="is outside"):
        dac.set_channel_values([1.0, 3.0])
    assert dac.get_channel_values() == [0.0] * 8
    dac.set_channel_value(2, 2.5)
    dac.update_channel_values()
    assert wait_until(lambda: len(board_node("dac_packets")) == 1, 30)
    assert board_node("dac_packets") == [[0x03000000 | c << 20 | (0xFFFF0 if c == 2 else 0) for c in range(8)]]

    adc = board.get_adc()
    for rate in (65531, 100000, 100000000):  # 100000 Hz would be given back as 34464
        with pytest.raises(IndexError, match="is outside"):
            adc.set_sample_rate(rate)
    assert adc.get_sample_rate() == 10000
    assert adc.set_sample_rate(65530) == 65530
    adc.update_sample_rate()
    assert wait_until(lambda: board_node("adc_divider") == 1526, 30)
