"""The oskel2 dev board through a device node: a process of its own on the emulated USB bus
holds a simulated board and opens it with VeltoNode.open_oskel2_dev_board
(oskel2_board_node.py); this process, an interpreter node, configures it through the remote
model with dictionaries and reads back the configuration words the FPGA received."""
import pytest

import velto
from conftest import wait_until
from kit_process import running_kit

AER_CONTROL = 1 << 36
DVS_CONTROL, SADC_DISABLE_01 = 0, 5


@pytest.fixture
def board_node(tmp_path):
    yield from running_kit("oskel2_board_node.py", tmp_path, "oskel2dev")


def full_chip_words(chip):
    """A chip written in full: CAM, R1 LUT, DVS LUT and filter rows, every parameter, the eight
    AER control registers and the latches of the four cores."""
    maps = [chip.global_parameters, chip.shared_parameters01, chip.shared_parameters23,
            chip.bioamps.common_parameters, *chip.sadc_group_parameters01, *chip.sadc_group_parameters23,
            *(core.parameters for core in chip.cores), *chip.bioamps.channel_parameters]
    return 65536 + 4096 + 4096 + 64 + sum(len(m) for m in maps) + 8 + 4 * 30


def aer_registers(words):
    """The AER control register writes among the words: {register: value} (the last one wins)."""
    return {w & 0xF: (w >> 4) & 0xFFFFFFFF for w in words if w >> 36 == 1}


def test_dev_board_configured_from_dictionaries(board_node, tmp_path):
    board_node("open")
    velto.setup_local_node(board_node.pull, board_node.publish, 2)
    velto.open_remote_node(1, "oskel2dev")
    assert wait_until(lambda: hasattr(velto.oskel2dev, "Oskel2DevBoard"), 20)
    board = velto.oskel2dev.Oskel2DevBoard
    assert board.get_device_type_name() == "OSKEL2 DevBoard" and board.get_number_of_chips() == 1
    bit_file = tmp_path / "oskel2.bit"
    bit_file.write_bytes(bytes([1, 2, 3, 0xFF, 4, 5]))
    assert board.configure_opal_kelly(str(bit_file))

    # The first configuration is written in full.
    model = board.get_model()
    config = model.get_config()
    assert len(config.chips) == 1
    assert model.set_config(config)
    full = full_chip_words(config.chips[0])
    assert wait_until(lambda: board_node("word_count") == full, 60), (board_node("word_count"), full)
    written = aer_registers(board_node("words", 0))
    assert sorted(written) == list(range(8))
    assert written[DVS_CONTROL] & 1 == 0 and written[SADC_DISABLE_01] & (1 | 1 << 31) == 0

    # Changes given as dictionaries reach the FPGA as the two registers they touch.
    chips = config.chips
    chips[0].dvs_if = {"dropEvents": True}
    chips[0].sadc_enables = {"NccfExtinViGroup0Pg0": False, "NccfExtinViGroup2Pg0": False}
    config.chips = chips
    assert config.chips[0].dvs_if.drop_events and not config.chips[0].sadc_enables.nccf_extin_vi_group0_pg0
    assert model.set_config(config)
    assert wait_until(lambda: board_node("word_count") == full + 2, 30), board_node("word_count")
    assert sorted(board_node("words", full)) == sorted([
        AER_CONTROL | (written[DVS_CONTROL] | 1) << 4 | DVS_CONTROL,
        AER_CONTROL | (written[SADC_DISABLE_01] | 1 | 1 << 31) << 4 | SADC_DISABLE_01])
    assert model.get_config().chips[0].dvs_if.drop_events


def test_stack_keeps_its_chip_count_and_whole_parameter_maps(board_node, tmp_path):
    """A two-chip stack in a device node: a parameter map lacking a name cannot be set (on a
    local record, whichever way), a configuration of 0, 1, 3 or 5 chips or with an empty map
    is refused by set_config with nothing sent and nothing kept, and the next full
    configuration with one change on chip 0 sends that one word."""
    board_node("open_stack", 2)
    velto.setup_local_node(board_node.pull, board_node.publish, 2)
    velto.open_remote_node(1, "oskel2dev")
    assert wait_until(lambda: hasattr(velto.oskel2dev, "Oskel2Stack"), 20)
    stack = velto.oskel2dev.Oskel2Stack
    assert stack.get_number_of_chips() == 2
    bit_file = tmp_path / "oskel2.bit"
    bit_file.write_bytes(bytes([1, 2, 3, 0xFF, 4, 5]))
    assert stack.configure_opal_kelly(str(bit_file))
    model = stack.get_model()
    config = model.get_config()
    assert len(config.chips) == 2
    assert model.set_config(config)
    full = [full_chip_words(chip) for chip in config.chips]
    counts = lambda: [board_node("stack_word_count", c) for c in (0, 1)]  # noqa: E731
    assert wait_until(lambda: counts() == full, 60), (counts(), full)

    chips = config.chips
    core = chips[1].cores[0]
    lacking = dict(core.parameters)
    del lacking["DEAM_EGAIN_P"]
    with pytest.raises(ValueError, match="^Oskel2Core parameters must hold no parameters or exactly the 52 "
                                         "parameters of its table; missing: DEAM_EGAIN_P$"):
        core.parameters = lacking
    channels = list(chips[1].bioamps.channel_parameters)
    channels[3] = {**channels[3], "NOT_A_BIAS": next(iter(channels[3].values()))}
    with pytest.raises(ValueError, match=r"^Oskel2Bioamps channelParameters\[3\] must hold .*; unknown: NOT_A_BIAS$"):
        chips[1].bioamps = {"channelParameters": channels, "gain": 2}
    assert chips[1].bioamps.gain == 0 and len(chips[1].bioamps.channel_parameters[3]) == 14
    with pytest.raises(ValueError, match="missing: DEAM_EGAIN_P"):
        core.from_json(core.to_json().replace('"DEAM_EGAIN_P"', '"NOT_A_BIAS"'))
    assert len(core.parameters) == 52 and "DEAM_EGAIN_P" in core.parameters

    sent = counts()
    for count in (0, 1, 3, 5):
        other = model.get_config()
        listed = other.chips
        other.chips = (listed * 3)[:count]
        assert len(other.chips) == count
        assert model.set_config(other) is False, count
    empty = model.get_config()
    emptied = empty.chips
    emptied[1].cores[0].parameters = {}
    empty.chips = emptied
    assert model.set_config(empty) is False
    assert counts() == sent
    kept = model.get_config()
    assert len(kept.chips) == 2 and len(kept.chips[1].cores[0].parameters) == 52

    changed = model.get_config()
    listed = changed.chips
    listed[0].cores[1].parameters["DEAM_EGAIN_P"].fine_value = 77
    changed.chips = listed
    assert model.set_config(changed)
    assert wait_until(lambda: counts() == [sent[0] + 1, sent[1]], 30), counts()
    assert model.get_config().chips[0].cores[1].parameters["DEAM_EGAIN_P"].fine_value == 77
    assert model.get_config().chips[1].cores[0].parameters["DEAM_EGAIN_P"].fine_value == \
        config.chips[1].cores[0].parameters["DEAM_EGAIN_P"].fine_value
